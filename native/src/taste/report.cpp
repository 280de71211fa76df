/*
 * Measures how well the taste scores agree with the user's own ratings. taste_diagnostics reads
 * links and pool posts under the connection lock, then runs diagnose on a blocking thread; that
 * embeds both sets and passes the vectors to build_report. There, pool posts are scored against
 * all rated links and each rated link against the others, through the same nearest and
 * neighbour_score that score posts in the feed, and the statistics come from those scores. Links,
 * vectors and directions are matched by position alone, so none of them may be reordered or
 * filtered on its own. summary and to_json merely format the finished Report.
 */
#include "taste/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <utility>

namespace tolvane::taste {

namespace {

// These lengths count Unicode scalar values, as first_chars does, so a cut does not split a UTF-8
// sequence.
constexpr std::size_t kTextChars = 140;
constexpr std::size_t kSampleChars = 100;
// Applied to post text already cut to kTextChars, so a value above 140 would change nothing.
constexpr std::size_t kLineChars = 70;
constexpr std::size_t kNearestListed = 3;
constexpr std::size_t kSummaryPosts = 5;

// Both limits are inclusive, and ratings between them (5 or 6.5, say) are neither liked nor
// disliked. Such links still vote as neighbours and still count in the prediction error.
bool liked(float rating) { return rating >= kLiked; }
bool disliked(float rating) { return rating <= kDisliked; }

// Share of pairs (a, b) with a above b, ties counting one half.
float share_above(const std::vector<float>& as, const std::vector<float>& bs) {
  // Neither list may be empty, or the division is 0/0; callers check first and leave the figure
  // unset. Example: {3, 5} against {3, 4} gives 0.5 + 0 + 1 + 1 = 2.5 wins over 4 pairs, so 0.625.
  float wins = 0;
  for (float a : as) {
    for (float b : bs) wins += a > b ? 1.0f : a == b ? 0.5f : 0.0f;
  }
  return wins / static_cast<float>(as.size() * bs.size());
}

// The slot of a mean rating in the 1..10 counts: rounded half away from
// zero, 0 (and below, and NaN) counting as 1, above 10 as 10.
std::size_t rating_slot(float rating) {
  const float k = std::round(rating);
  std::uint64_t whole = 0;
  // Converting a float outside the target's range is undefined, so huge values are caught before
  // the cast. The literal becomes 2^64 as a float. NaN fails both comparisons and leaves whole at
  // 0.
  if (k >= 18446744073709551615.0f) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (k > 0) {
    whole = static_cast<std::uint64_t>(k);
  }
  // The counts start at rating 1: a mean of 7.5 rounds to 8 and lands in slot 7, while 0.3 rounds
  // to 0 and is counted in slot 0.
  const std::uint64_t index = whole == 0 ? 1 : std::min<std::uint64_t>(whole, 10);
  return static_cast<std::size_t>(index - 1);
}

// Zero gives 1 with the sign of the zero, not 0, so a rating of exactly 5.5 is treated as positive
// when links are ordered by misfit.
float signum(float y) {
  if (std::isnan(y)) return y;
  return std::copysign(1.0f, y);
}

// The index refers to the list the vectors were built from, so links must be that same list in the
// same order.
Because neighbour_of(const std::vector<RatedLink>& links, const Neighbour& n) {
  return Because{links[n.index].url, links[n.index].rating, n.similarity};
}

// The key stays present with null, so a figure that could not be computed differs from a real 0. A
// value that is not finite becomes null too.
Json optional_json(const std::optional<float>& value) { return value ? float_json(*value) : Json(nullptr); }

Json to_json(const PoolResult& post) {
  Json out = Json::object();
  out["url"] = post.url;
  out["handle"] = post.handle;
  out["score"] = float_json(post.score);
  out["text"] = post.text;
  out["because"] = to_json(post.because);
  return out;
}

Json to_json(const LinkResult& link) {
  Json out = Json::object();
  out["url"] = link.url;
  out["rating"] = float_json(link.rating);
  out["score"] = optional_json(link.score);
  out["predicted"] = optional_json(link.predicted);
  out["posts"] = link.posts;
  out["own_text"] = link.own_text;
  out["sample"] = link.sample;
  Json nearest = Json::array();
  // Wrapping the value selects the overload for an optional reason; it is always filled here, so
  // no null enters the list.
  for (const auto& n : link.nearest) nearest.push_back(to_json(std::optional<Because>(n)));
  out["nearest"] = std::move(nearest);
  return out;
}

std::string optional_text(const std::optional<float>& value) { return value ? fixed(*value, 2) : "n/a"; }

}  // namespace

// Sorts positions instead of values, so each rank can be written back to where its value stood.
// Example: {7, 3, 7} is visited as 3, 7, 7; the 3 gets rank 1, both 7s get (1 + 2) / 2 + 1 = 2.5,
// and the result is {2.5, 1, 2.5}.
std::vector<float> ranks(const std::vector<float>& values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(values[a], values[b]); });
  std::vector<float> out(values.size());
  for (std::size_t p = 0; p < order.size();) {
    // The group p..q holds at least the value at p, so the loop advances even for NaN, which
    // equals nothing and forms a group of its own.
    std::size_t q = p;
    while (q + 1 < order.size() && values[order[q + 1]] == values[order[p]]) ++q;
    const float rank = static_cast<float>(p + q) / 2.0f + 1.0f;
    for (std::size_t k = p; k <= q; ++k) out[order[k]] = rank;
    p = q + 1;
  }
  return out;
}

// vectors must not be longer than links, because a neighbour's index is used on links and y
// without a check. A shorter list is tolerated: links past its end stay unscored.
Report build_report(const std::vector<RatedLink>& links, const LinkVectors& vectors,
                    const std::vector<PoolPost>& pool, const std::vector<Vector>& pool_vectors) {
  Report report;
  const std::size_t n = links.size();
  const std::vector<float> y = directions(links);

  for (const auto& link : links) ++report.rating_counts[rating_slot(link.rating)];

  // Every everyday post against all rated links.
  const std::size_t pool_size = std::min(pool.size(), pool_vectors.size());
  std::vector<PoolResult> posts;
  std::vector<float> pool_scores;
  for (std::size_t p = 0; p < pool_size; ++p) {
    // Nothing is left out here, since the pool holds posts about links the user has not rated.
    auto neighbours = nearest(vectors, pool_vectors[p]);
    const float score = neighbour_score(neighbours, y);
    posts.push_back(PoolResult{pool[p].url, pool[p].handle, score, std::string(first_chars(pool[p].text, kTextChars)),
                               strongest(links, y, neighbours)});
    pool_scores.push_back(score);
  }

  // Every rated link against the others.
  float total = -0.0f;
  for (const auto& link : links) total += link.rating;
  // The 1 merely keeps the divisor from being zero: a single link has no neighbours, gets no
  // prediction, and so the mean of the others is not used.
  const float others = n == 1 ? 1.0f : static_cast<float>(n - 1);
  std::vector<float> liked_scores, disliked_scores, actual, predicted, liked_predictions, disliked_predictions;
  float nearest_error = 0, average_error = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const RatedLink& link = links[j];
    LinkResult row{link.url, link.rating, std::nullopt, std::nullopt, link.posts, link.own_text,
                   link.texts.empty() ? std::string() : std::string(first_chars(link.texts.front(), kSampleChars)),
                   {}};
    if (j < vectors.size() && vectors[j]) {
      // Leaving out j is what makes this a test: otherwise the link would usually be its own
      // nearest neighbour and its own rating would leak into the prediction.
      auto neighbours = nearest(vectors, *vectors[j], j);
      const float score = neighbour_score(neighbours, y);
      row.score = score;
      if (liked(link.rating)) {
        liked_scores.push_back(score);
      } else if (disliked(link.rating)) {
        disliked_scores.push_back(score);
      }
      // The prediction averages the raw ratings without the shrinking that neighbour_score
      // applies, so it stays on the rating scale. Example: neighbours rated 9 at similarity 0.8
      // and 3 at 0.4 weigh 0.64 and 0.16, giving (5.76 + 0.48) / 0.8 = 7.8.
      float w_sum = 0, weighted = 0;
      for (const auto& nb : neighbours) {
        // Clamped before squaring, or an opposite neighbour would weigh as much as a similar one;
        // fmax also turns a NaN similarity into 0.
        float w = std::fmax(nb.similarity, 0.0f);
        w *= w;
        w_sum += w;
        weighted += w * links[nb.index].rating;
      }
      // With no positive similarity there is nothing to average. The link keeps its score but has
      // no prediction and is not counted as evaluated.
      if (w_sum > 0) {
        const float guess = weighted / w_sum;
        row.predicted = guess;
        actual.push_back(link.rating);
        predicted.push_back(guess);
        // The baseline also leaves the link out: with ratings 8, 6 and 4, the guess for the 8 is
        // (18 - 8) / 2 = 5, an error of 3. Both errors are summed over the same links, so they can
        // be compared directly.
        const float mean_others = (total - link.rating) / others;
        nearest_error += std::fabs(guess - link.rating);
        average_error += std::fabs(mean_others - link.rating);
        if (liked(link.rating)) {
          liked_predictions.push_back(guess);
        } else if (disliked(link.rating)) {
          disliked_predictions.push_back(guess);
        }
      }
      // Neighbours arrive most similar first, so the first three are the closest, whatever their
      // weight in the score.
      for (std::size_t k = 0; k < neighbours.size() && k < kNearestListed; ++k) {
        row.nearest.push_back(neighbour_of(links, neighbours[k]));
      }
    }
    report.links.push_back(std::move(row));
  }

  // Links whose score most contradicts their rating first, unscored last.
  auto misfit = [](const LinkResult& row) {
    // Below every finite misfit, which puts links without a score at the end of the descending
    // order.
    if (!row.score) return -std::numeric_limits<float>::infinity();
    // Positive when score and rating disagree: a link rated 9 with score -0.4 gives 0.4 and comes
    // early, while one rated 2 with the same score gives -0.4 and comes late.
    return -*row.score * signum(direction(row.rating));
  };
  // The swapped arguments sort in descending order; the stable sort keeps equal misfits in the
  // order of links.
  std::stable_sort(report.links.begin(), report.links.end(),
                   [&](const LinkResult& a, const LinkResult& b) { return total_less(misfit(b), misfit(a)); });

  std::stable_sort(posts.begin(), posts.end(),
                   [](const PoolResult& a, const PoolResult& b) { return total_less(b.score, a.score); });
  // With fewer than 20 posts the two lists overlap: of 12 posts, each list takes 10 and they share
  // 8.
  const std::size_t listed = std::min(kListedPosts, posts.size());
  report.top_posts.assign(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(listed));
  // Walks from the back, so the lowest score comes first.
  report.bottom_posts.assign(posts.rbegin(), posts.rbegin() + static_cast<std::ptrdiff_t>(listed));

  report.rated_links = n;
  for (const auto& link : links) {
    // Others' posts take precedence: a link with both kinds of text counts as with_posts. Each
    // link falls in exactly one group, so the three counts add up to rated_links.
    if (link.posts > 0) {
      ++report.with_posts;
    } else if (link.own_text) {
      ++report.own_text_only;
    } else {
      ++report.without_text;
    }
    if (liked(link.rating)) ++report.liked;
    if (disliked(link.rating)) ++report.disliked;
  }
  report.pool = pool_size;
  // Counts links that got a prediction, which can be fewer than those with a score.
  report.evaluated = predicted.size();

  if (pool_size > 0 && !liked_scores.empty()) report.liked_above_everyday = share_above(liked_scores, pool_scores);
  if (pool_size > 0 && !disliked_scores.empty()) {
    // The arguments are swapped compared with the liked case, so a high share is good in both
    // figures.
    report.disliked_below_everyday = share_above(pool_scores, disliked_scores);
  }
  if (report.evaluated > 0) {
    report.error_nearest = nearest_error / static_cast<float>(report.evaluated);
    report.error_average = average_error / static_cast<float>(report.evaluated);
  }
  // Two untied points would correlate at exactly 1 or -1 whatever the model does, so at least
  // three are required.
  if (report.evaluated >= 3) {
    const auto a = ranks(actual);
    const auto b = ranks(predicted);
    // The mean of the ranks 1..n, 2.5 for four links. Shared ranks keep the same sum, so ties do
    // not move it.
    const float c = static_cast<float>(1 + report.evaluated) * 0.5f;
    float sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      sxx += (a[i] - c) * (a[i] - c);
      syy += (b[i] - c) * (b[i] - c);
      sxy += (a[i] - c) * (b[i] - c);
    }
    // When all ratings or all predictions are equal there is no spread, and the correlation stays
    // unset instead of dividing by zero.
    if (sxx > 0 && syy > 0) report.rank_correlation = sxy / std::sqrt(syy * sxx);
  }
  if (!liked_predictions.empty() && !disliked_predictions.empty()) {
    report.liked_above_disliked = share_above(liked_predictions, disliked_predictions);
  }
  return report;
}

std::string summary(const Report& r) {
  std::string out;
  auto line = [&](const std::string& text) { out += "[taste] " + text + "\n"; };
  line(std::to_string(r.rated_links) + " rated links (" + std::to_string(r.liked) + " liked, " +
       std::to_string(r.disliked) + " disliked): " + std::to_string(r.with_posts) + " with posts by others, " +
       std::to_string(r.own_text_only) + " with only your tags/review, " + std::to_string(r.without_text) +
       " without any text");
  std::string counts = "[";
  for (std::size_t k = 0; k < r.rating_counts.size(); ++k) {
    if (k > 0) counts += ", ";
    counts += std::to_string(r.rating_counts[k]);
  }
  // The closing bracket of counts is added here.
  line("your ratings 1..10: " + counts + "]");
  line("against " + std::to_string(r.pool) + " everyday posts: liked links score higher " +
       optional_text(r.liked_above_everyday) + " of the time, disliked links lower " +
       optional_text(r.disliked_below_everyday) + " of the time (0.5 = coin flip)");
  auto post_lines = [&](const std::vector<PoolResult>& posts, const std::string& label) {
    for (std::size_t i = 0; i < posts.size() && i < kSummaryPosts; ++i) {
      // The forced sign keeps positive and negative scores aligned in the column.
      line("  " + label + fixed(posts[i].score, 2, true) + " " + posts[i].url + " | " +
           std::string(first_chars(posts[i].text, kLineChars)));
    }
  };
  post_lines(r.top_posts, "top    ");
  post_lines(r.bottom_posts, "bottom ");
  line("rating prediction (" + std::to_string(r.evaluated) + " links): error " + optional_text(r.error_nearest) +
       " vs " + optional_text(r.error_average) + " for always guessing your average; rank correlation " +
       optional_text(r.rank_correlation) + "; liked above disliked " + optional_text(r.liked_above_disliked));
  return out;
}

void print_summary(const Report& report) {
  std::fputs(summary(report).c_str(), stdout);
  // Shows the lines at once even when standard output is buffered, as it is for a pipe.
  std::fflush(stdout);
}

Json to_json(const Report& r) {
  Json out = Json::object();
  out["rated_links"] = r.rated_links;
  out["with_posts"] = r.with_posts;
  out["own_text_only"] = r.own_text_only;
  out["without_text"] = r.without_text;
  // Becomes an array of ten numbers, the first for rating 1 and the last for rating 10.
  out["rating_counts"] = r.rating_counts;
  out["liked"] = r.liked;
  out["disliked"] = r.disliked;
  out["pool"] = r.pool;
  out["liked_above_everyday"] = optional_json(r.liked_above_everyday);
  out["disliked_below_everyday"] = optional_json(r.disliked_below_everyday);
  Json top = Json::array(), bottom = Json::array(), links = Json::array();
  for (const auto& p : r.top_posts) top.push_back(to_json(p));
  for (const auto& p : r.bottom_posts) bottom.push_back(to_json(p));
  out["top_posts"] = std::move(top);
  out["bottom_posts"] = std::move(bottom);
  out["evaluated"] = r.evaluated;
  out["error_nearest"] = optional_json(r.error_nearest);
  out["error_average"] = optional_json(r.error_average);
  out["rank_correlation"] = optional_json(r.rank_correlation);
  out["liked_above_disliked"] = optional_json(r.liked_above_disliked);
  // Keeps the order set by build_report, largest contradiction first.
  for (const auto& l : r.links) links.push_back(to_json(l));
  out["links"] = std::move(links);
  return out;
}

Result<Report> diagnose(const TasteState& state, const Embedder& model, const std::vector<RatedLink>& links,
                        const std::vector<PoolPost>& pool, Runtime* runtime) {
  const auto start = std::chrono::steady_clock::now();
  auto vectors = link_vectors(state, model, links, runtime);
  if (!vectors) return fail(vectors.error());
  // These are views into pool, which must stay alive and unchanged until embed returns.
  std::vector<std::string_view> texts;
  texts.reserve(pool.size());
  for (const auto& post : pool) texts.push_back(post.text);
  auto pool_vectors = state.embed(model, texts, runtime);
  if (!pool_vectors) return fail(pool_vectors.error());
  // Counts every text passed to embed, for the links and the pool together, so it exceeds the
  // number of posts listed in the report.
  std::size_t handed = pool.size();
  for (const auto& link : links) handed += link.texts.size();
  std::printf("[taste] embedded %zu texts in %s s\n", handed, fixed(seconds_since(start), 1).c_str());
  std::fflush(stdout);
  return build_report(links, *vectors, pool, *pool_vectors);
}

Result<Json> taste_diagnostics(Runtime& runtime, const TasteState& state, const ModelSource& model_source,
                               DbState& db) {
  // Carries everything needed out of the lock, so that the slow embedding runs without holding the
  // connection.
  struct Material {
    std::vector<RatedLink> links;
    std::vector<PoolPost> pool;
  };
  auto read = db.with_conn([](GraphConnection& conn) -> Result<Material> {
    auto own = own_identifiers(conn);
    if (!own) return fail(own.error());
    auto links = load_rated_links(conn, *own);
    if (!links) return fail(links.error());
    std::vector<std::string> urls;
    urls.reserve(links->size());
    // Tells load_pool which links are already rated and must stay out of the everyday posts.
    for (const auto& link : *links) urls.push_back(link.url);
    auto pool = load_pool(conn, *own, urls);
    if (!pool) return fail(pool.error());
    return Material{std::move(*links), std::move(*pool)};
  });
  // Two layers of failure: the outer one means the connection was not to be had and is answered
  // with the busy message, the inner one is an error of the reads themselves.
  if (!read) return fail(std::string(kBusySyncing));
  if (!*read) return fail(read->error());

  auto model = state.embedder(model_source);
  if (!model) return fail(model.error());

  // The job owns copies of the state and model and takes over the material. The runtime is
  // captured by reference, which holds because the job is joined before this function returns.
  auto job = runtime.spawn_blocking([state, model = *model, material = std::move(**read), &runtime] {
    return diagnose(state, *model, material.links, material.pool, &runtime);
  });
  auto joined = job.join();
  // The outer result tells whether the job itself ran through, the inner one whether diagnose
  // succeeded.
  if (!joined) return fail(joined.error());
  if (!*joined) return fail(joined->error());
  print_summary(**joined);
  return to_json(**joined);
}

}  // namespace tolvane::taste
