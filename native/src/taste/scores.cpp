/*
 * Scores posts by letting the most similar rated links vote. link_vectors reduces each rated link
 * to one vector, nearest picks the closest by dot product, and neighbour_score and strongest turn
 * those into a score and the link that explains it. score_posts chains these steps, and
 * taste_scores surrounds them with the model, the store read and a blocking job. A neighbour is
 * known by its index, which must mean the same link in the links, their vectors and their
 * directions. Comparisons go through total_less and ties have fixed rules, so NaN or equal values
 * do not make the order arbitrary.
 */
#include "taste/scores.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/json_values.hpp"

namespace tolvane::taste {

namespace {

// The total order of floats: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int32_t total_key(float f) {
  // For a negative float the shifted sign gives a mask of 31 ones, so the XOR flips all bits but
  // the sign and larger magnitudes get smaller keys; positive floats are unchanged. Example: -0.0
  // is 0x80000000 and becomes 0xFFFFFFFF, that is -1, just below the key 0 of +0.0.
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

float weight(float similarity) {
  // Clamping must come before squaring, or -0.5 would weigh as much as 0.5. The square favours
  // close matches: 0.8 weighs 0.64, four times the 0.16 of 0.4.
  float w = std::fmax(similarity, 0.0f);  // a NaN similarity gives 0
  return w * w;
}

}  // namespace

float seconds_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Unlike the plain < operator this stays a valid sort order when NaN occurs, which the standard
// sorts require.
bool total_less(float a, float b) { return total_key(a) < total_key(b); }

// A rating of 7 gives 1.5 / 4.5, about 0.33. The clamp holds ratings outside 1..10 at the ends,
// while NaN passes through it.
float direction(float rating) { return std::min(std::max((rating - 5.5f) / 4.5f, -1.0f), 1.0f); }

std::vector<float> directions(const std::vector<RatedLink>& links) {
  std::vector<float> y;
  y.reserve(links.size());
  for (const auto& link : links) y.push_back(direction(link.rating));
  return y;
}

Result<LinkVectors> link_vectors(const TasteState& state, const Embedder& model, const std::vector<RatedLink>& links,
                                 Runtime* pool) {
  std::vector<std::string_view> texts;
  // All texts are laid end to end in link order; the loop below cuts the result apart again by the
  // same text counts.
  for (const auto& link : links) texts.insert(texts.end(), link.texts.begin(), link.texts.end());
  auto vectors = state.embed(model, texts, pool);
  if (!vectors) return fail(vectors.error());

  LinkVectors out;
  out.reserve(links.size());
  std::size_t next = 0;
  for (const auto& link : links) {
    const std::size_t first = next;
    // Links with 2, 0 and 3 texts take vectors 0..1, none and 2..4. This relies on embed returning
    // one vector per text in the order given.
    next += link.texts.size();
    if (link.texts.empty()) {
      // An empty entry, not a skipped one, so that out keeps the same indices as links.
      out.emplace_back();
      continue;
    }
    Vector sum;
    bool started = false;
    for (std::size_t i = first; i < next; ++i) {
      const Vector& v = (*vectors)[i];
      if (!started) {
        // The first vector that is not empty sets the length of the sum; empty ones before it are
        // passed over, and later ones of another length add just their common part.
        if (v.empty()) continue;
        sum.assign(v.size(), 0.0f);
        started = true;
      }
      const std::size_t common = std::min(sum.size(), v.size());
      for (std::size_t k = 0; k < common; ++k) sum[k] += v[k];
    }
    // Reached when every text of the link gave an empty vector; the link then takes no part in any
    // vote.
    if (sum.empty()) {
      out.emplace_back();
      continue;
    }
    float squares = -0.0f;
    for (float x : sum) squares += x * x;
    // An all-zero sum cannot be normalised and stays as it is. Otherwise the link gets unit
    // length, so having many texts does not by itself raise its similarity.
    if (squares > 0) {
      const float norm = std::sqrt(squares);
      for (float& x : sum) x /= norm;
    }
    out.emplace_back(std::move(sum));
  }
  return out;
}

std::vector<Neighbour> nearest(const LinkVectors& links, const Vector& query, std::optional<std::size_t> leave_out) {
  // The five best so far, most similar first; a later candidate goes behind
  // every equal one, as a stable sort of all candidates would place it.
  std::vector<Neighbour> best;
  // One slot more than kept, because offer inserts first and then drops the last.
  best.reserve(kNeighbours + 1);
  auto offer = [&](std::size_t index, float similarity) {
    std::size_t at = best.size();
    while (at > 0 && total_less(best[at - 1].similarity, similarity)) --at;
    // Five candidates at least as similar are already ahead, so this one cannot enter.
    if (at >= kNeighbours) return;
    best.insert(best.begin() + static_cast<std::ptrdiff_t>(at), Neighbour{index, similarity});
    if (best.size() > kNeighbours) best.pop_back();
  };

  // Each dot product adds its products in index order from -0.0; four links
  // at a time only run four such sums side by side.
  std::size_t pending[4];
  std::size_t count = 0;
  auto flush = [&] {
    const std::size_t n = query.size();
    bool same = true;
    // The four-way loop reads n values from each vector without a bounds check, so all four must
    // be at least as long as the query. Otherwise the branch below compares the common length of
    // each one.
    for (std::size_t j = 0; j < count; ++j) same = same && links[pending[j]]->size() >= n;
    if (count == 4 && same) {
      const float* a = links[pending[0]]->data();
      const float* b = links[pending[1]]->data();
      const float* c = links[pending[2]]->data();
      const float* d = links[pending[3]]->data();
      float sa = -0.0f, sb = -0.0f, sc = -0.0f, sd = -0.0f;
      for (std::size_t k = 0; k < n; ++k) {
        const float q = query[k];
        sa += a[k] * q;
        sb += b[k] * q;
        sc += c[k] * q;
        sd += d[k] * q;
      }
      // Offered in ascending link order, since offer puts the later of two equal similarities
      // behind the earlier.
      offer(pending[0], sa);
      offer(pending[1], sb);
      offer(pending[2], sc);
      offer(pending[3], sd);
    } else {
      for (std::size_t j = 0; j < count; ++j) {
        const Vector& v = *links[pending[j]];
        const std::size_t common = std::min(v.size(), n);
        float dot = -0.0f;
        for (std::size_t k = 0; k < common; ++k) dot += v[k] * query[k];
        offer(pending[j], dot);
      }
    }
    count = 0;
  };
  for (std::size_t i = 0; i < links.size(); ++i) {
    // An unset leave_out equals no index, so then nothing is excluded.
    if (!links[i] || leave_out == i) continue;
    pending[count++] = i;
    if (count == 4) flush();
  }
  // Handles the last one to three links; with none pending it does nothing.
  flush();
  return best;
}

float neighbour_score(const std::vector<Neighbour>& neighbours, const std::vector<float>& y) {
  if (neighbours.empty()) return 0;
  float s = 0, t = 0;
  for (const auto& n : neighbours) {
    const float w = weight(n.similarity);
    t += w;
    s += w * y[n.index];
  }
  // The 0.5 pulls weak evidence towards 0. A single neighbour rated 10 gives 1 / 1.5 = 0.67 at
  // similarity 1, but just 0.09 / 0.59 = 0.15 at 0.3.
  return s / (t + 0.5f);
}

std::optional<Because> strongest(const std::vector<RatedLink>& links, const std::vector<float>& y,
                                 const std::vector<Neighbour>& neighbours) {
  if (neighbours.empty()) return std::nullopt;
  // Uses the size of the direction, so a disliked link can explain a low score. A link rated 5.5
  // has no influence even at similarity 0.9, while one rated 8 at 0.5 has about 0.56 * 0.25 = 0.14
  // and is preferred.
  auto influence = [&](const Neighbour& n) { return std::fabs(y[n.index]) * weight(n.similarity); };
  const Neighbour* candidate = &neighbours.front();
  for (std::size_t i = 1; i < neighbours.size(); ++i) {
    // Not greater: the later of equal influences wins.
    if (!total_less(influence(neighbours[i]), influence(*candidate))) candidate = &neighbours[i];
  }
  const RatedLink& link = links[candidate->index];
  return Because{link.url, link.rating, candidate->similarity};
}

Result<std::vector<std::optional<Taste>>> score_posts(const TasteState& state, const Embedder& model,
                                                      const std::vector<RatedLink>& links,
                                                      const std::vector<std::string>& posts, Runtime* pool) {
  const auto start = std::chrono::steady_clock::now();
  auto vectors = link_vectors(state, model, links, pool);
  if (!vectors) return fail(vectors.error());
  std::vector<std::optional<Taste>> out(posts.size());
  // Without any link vector no post can be compared, so all stay empty and the posts are not
  // embedded.
  if (std::none_of(vectors->begin(), vectors->end(), [](const auto& v) { return v.has_value(); })) return out;

  const std::vector<float> y = directions(links);
  std::vector<std::optional<std::string>> texts;
  // The reserve is required, not just faster: to_embed holds views into these strings, and growing
  // the vector would move short strings and leave the views dangling.
  texts.reserve(posts.size());
  std::vector<std::string_view> to_embed;
  for (const auto& post : posts) {
    texts.push_back(usable(post));
    if (texts.back()) to_embed.push_back(*texts.back());
  }
  auto post_vectors = state.embed(model, to_embed, pool);
  if (!post_vectors) return fail(post_vectors.error());

  std::size_t next = 0;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    // A post without usable text keeps its empty result and takes no vector. If posts 0 and 2 are
    // usable and 1 is not, vectors 0 and 1 belong to posts 0 and 2.
    if (!texts[i] || next >= post_vectors->size()) continue;
    auto neighbours = nearest(*vectors, (*post_vectors)[next++]);
    out[i] = Taste{neighbour_score(neighbours, y), strongest(links, y, neighbours)};
  }
  std::printf("[taste] scored %zu posts in %s s\n", posts.size(), fixed(seconds_since(start), 2).c_str());
  std::fflush(stdout);
  return out;
}

std::string fixed(float value, int decimals, bool sign) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : (sign ? "+inf" : "inf");
  // The largest float has 39 digits before the point, so sign, point and up to 22 decimals fit;
  // snprintf would cut off anything longer.
  char buf[64];
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, static_cast<double>(value));
  return buf;
}

Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text of the float, read as a double, which the JSON writer
  // then writes back as that same short text.
  char buf[32];
  // Widening 0.1f directly would give 0.10000000149011612 in the JSON; going through the text
  // "0.1" gives the double that prints as 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double shortest = value;
  if (ec == std::errc()) std::from_chars(buf, end, shortest);
  return shortest;
}

Json to_json(const std::optional<Because>& because) {
  if (!because) return nullptr;
  Json out = Json::object();
  out["url"] = because->url;
  out["rating"] = float_json(because->rating);
  out["similarity"] = float_json(because->similarity);
  return out;
}

Json to_json(const std::vector<std::optional<Taste>>& tastes) {
  Json out = Json::array();
  for (const auto& taste : tastes) {
    if (!taste) {
      // Holds the place of an unscored post, so entry i still belongs to post i.
      out.push_back(nullptr);
      continue;
    }
    Json item = Json::object();
    item["score"] = float_json(taste->score);
    item["because"] = to_json(taste->because);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<std::string>> read_posts(const nlohmann::json& value) {
  if (!value.is_array()) return fail(json_values::invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& post : value) {
    // The first malformed entry fails the whole list; fields other than "text" are ignored.
    if (!post.is_object()) return fail(json_values::invalid_type(post, "struct TastePost"));
    auto text = post.find("text");
    if (text == post.end()) return fail("missing field `text`");
    if (!text->is_string()) return fail(json_values::invalid_type(*text, "a string"));
    texts.push_back(text->get<std::string>());
  }
  return texts;
}

Result<Json> taste_scores(Runtime& runtime, const TasteState& state, const ModelSource& model_source, DbState& db,
                          std::vector<std::string> posts) {
  // Without a model the feed simply goes unscored.
  auto model = state.embedder(model_source);
  if (!model) return Json(nullptr);

  // The connection is held just for these reads; embedding and scoring run after it is released.
  auto loaded = db.with_conn([](GraphConnection& conn) -> Result<std::vector<RatedLink>> {
    auto own = own_identifiers(conn);
    if (!own) return fail(own.error());
    return load_rated_links(conn, *own);
  });
  // The outer failure is the connection, answered with the busy message; the inner one is an error
  // from reading the ratings.
  if (!loaded) return fail(std::string(kBusySyncing));
  if (!*loaded) return fail(loaded->error());

  // Links and posts are moved into the job and must not be used here afterwards. The runtime is
  // held by reference and outlives the job because of the join below.
  auto job = runtime.spawn_blocking(
      [state, model = *model, links = std::move(**loaded), posts = std::move(posts), &runtime] {
        return score_posts(state, *model, links, posts, &runtime);
      });
  auto joined = job.join();
  if (!joined) return fail(joined.error());
  if (!*joined) return fail(joined->error());
  return to_json(**joined);
}

}  // namespace tolvane::taste
