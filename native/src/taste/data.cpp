/*
 * Reads ratings and posts from the graph database and turns them into texts grouped by link.
 * own_identifiers lists the names the user posts under, and both loaders take that list to tell
 * the user's rows from other people's. load_rated_links merges the user's ratings into one entry
 * per link and adds other people's posts about it; load_pool gathers posts about links outside the
 * rated URLs it is given. Other people's posts pass through usable() in both, while the user's own
 * texts are kept however short they are.
 */
#include "taste/data.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "database/database.hpp"
#include "database/rating_data.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "semantic/state.hpp"

namespace tolvane::taste {

namespace {

constexpr std::string_view kDidKey = "atp_did";

// The loaders read columns by position, so the order after RETURN must match the row.at() calls.
constexpr std::string_view kOwnRatingsQuery = R"(
        MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK)
        WHERE list_contains($own, p.identifier) AND NOT list_contains(r.tags, 'firehose-auto')
        RETURN l.url, r.enjoyment, r.tags, r.review_text, r.post_text
    )";

constexpr std::string_view kOthersPostsQuery = R"(
        MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK)
        WHERE list_contains($urls, l.url) AND NOT list_contains($own, p.identifier)
        RETURN l.url, r.post_text
    )";

// The row limit is part of the text, written in where {} stands.
constexpr std::string_view kPoolQueryTemplate = R"(
        MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK)
        WHERE NOT list_contains($own, p.identifier) AND NOT list_contains($rated, l.url)
        RETURN l.url, r.post_text, p.handle
        ORDER BY r.time DESC
        LIMIT {}
    )";

// The length of the character at text[i]: a byte that begins no
// well-formed character counts as one character of its own.
std::size_t char_length(std::string_view text, std::size_t i) {
  const std::size_t n = utf8::length(text, i);
  return n == 0 ? 1 : n;
}

bool blank(std::string_view text) { return split_whitespace(text).empty(); }

// A number as the text reads, 0 when it does not read as one.
float read_float(const std::string& text) {
  // The whole text must be a number: "4.5" gives 4.5, while "4.5 stars" and an empty text give 0.
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The pointer goes into the vector's own storage and is valid only until the next push_back or
// other reallocation.
RatedLink* find_link(std::vector<RatedLink>& links, const std::string& url) {
  for (auto& link : links) {
    if (link.url == url) return &link;
  }
  return nullptr;
}

std::vector<std::string> urls_of(const std::vector<RatedLink>& links) {
  std::vector<std::string> urls;
  urls.reserve(links.size());
  for (const auto& link : links) urls.push_back(link.url);
  return urls;
}

}  // namespace

// The words are views into `text`, which must outlive them. `start` is npos between words, so runs
// of white space give no empty words: " a  bc" gives "a" and "bc". The last word has no white
// space after it and is added once the loop ends.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    const std::size_t len = n == 0 ? 1 : n;  // a stray byte is a character of its own
    if (n != 0 && is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Words are counted after the links are stripped, so a post that is little more than a link is
// dropped.
std::optional<std::string> usable(std::string_view text) {
  std::string stripped = semantic::strip_links(text);
  if (split_whitespace(stripped).size() < kMinWords) return std::nullopt;
  return stripped;
}

// Counts characters, not bytes, and so does not cut one in half: two characters of "né!" are three
// bytes. A shorter text comes back whole.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += char_length(text, i);
  return text.substr(0, i);
}

GraphValue strings(const std::vector<std::string>& texts) { return GraphValue::text_list(texts); }

std::string text_of(const GraphValue& value) {
  const std::string& text = value.display();
  // These display forms stand for no text; passed on, they would be joined into a link's texts as
  // if they were words.
  if (text.empty() || text == "NULL" || text == "\"\"") return {};
  return text;
}

Result<GraphRows> query(GraphConnection& conn, std::string_view statement, const GraphParams& params) {
  return database::run(conn, statement, params);
}

// The local owner is listed even when no DID is stored, so the list is never empty.
Result<std::vector<std::string>> own_identifiers(GraphConnection& conn) {
  std::vector<std::string> own{std::string(kLocalOwner)};
  auto did = database::get_config(conn, kDidKey);
  if (!did) return fail(did.error());
  if (!did->empty()) own.push_back(std::move(*did));
  return own;
}

Result<std::vector<RatedLink>> load_rated_links(GraphConnection& conn, const std::vector<std::string>& own) {
  auto rows = query(conn, kOwnRatingsQuery, {{"own", strings(own)}});
  if (!rows) return fail(rows.error());

  std::vector<RatedLink> links;
  // Runs parallel to `links`: both grow together, and a link's index finds its count.
  std::vector<float> counts;  // ratings merged into each link so far
  for (const auto& row : *rows) {
    std::string url = row.at(0).display();
    float enjoyment = read_float(row.at(1).display());
    std::string tags = row.at(2).is_list() ? join(cell::strings(row.at(2)), ", ") : std::string();
    std::vector<std::string> parts;
    // Taken by value because the elements of a braced list are const and could not be moved from.
    for (std::string text : {tags, text_of(row.at(3)), text_of(row.at(4))}) {
      if (!blank(text)) parts.push_back(std::move(text));
    }
    // With the tags jazz and live, the review "Great set" and no post text, this gives "jazz,
    // live. Great set".
    std::string own_text = join(parts, ". ");

    if (RatedLink* link = find_link(links, url)) {
      float& c = counts[static_cast<std::size_t>(link - links.data())];
      c += 1;
      // A running mean that needs no stored sum: ratings 5, 2, 2 give 5, then 5 + (2 - 5) / 2 =
      // 3.5, then 3.5 + (2 - 3.5) / 3 = 3.
      link->rating = link->rating + (enjoyment - link->rating) / c;
      if (!own_text.empty()) {
        link->texts.push_back(std::move(own_text));
        link->own_text = true;
      }
    } else {
      // A rating without any text still makes an entry, with no texts and own_text false, so its
      // score counts.
      RatedLink fresh{std::move(url), {}, 0, enjoyment, !own_text.empty()};
      if (!own_text.empty()) fresh.texts.push_back(std::move(own_text));
      links.push_back(std::move(fresh));
      counts.push_back(1);
    }
  }
  if (links.empty()) return links;

  auto posts = query(conn, kOthersPostsQuery, {{"urls", strings(urls_of(links))}, {"own", strings(own)}});
  if (!posts) return fail(posts.error());
  for (const auto& row : *posts) {
    auto text = usable(text_of(row.at(1)));
    if (!text) continue;
    RatedLink* link = find_link(links, row.at(0).display());
    // The query sets no order, so which posts fill the kPostsPerLink places is up to the database.
    if (link == nullptr || link->posts >= kPostsPerLink) continue;
    // Others' posts stay in front of the user's own texts, in row order.
    link->texts.insert(link->texts.begin() + static_cast<std::ptrdiff_t>(link->posts), std::move(*text));
    // `posts` is both the count and the next insertion place: with posts at 1, [a, own] becomes
    // [a, b, own].
    ++link->posts;
  }
  return links;
}

// Picks indices spread evenly over the list instead of its first kPoolSize entries. Up to
// kPoolSize entries the step is 1 and all are kept. With 2.5 times as many the step is 2.5, and
// the remainders 0, 1, 2, 0.5, 1.5, 0 keep indices 0, 3 and 5. The size check in the loop holds
// the limit whatever the float rounding does.
std::vector<std::size_t> thinned_indices(std::size_t n) {
  const float step = std::max(static_cast<float>(n) / static_cast<float>(kPoolSize), 1.0f);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n && kept.size() < kPoolSize; ++i) {
    if (std::fmod(static_cast<float>(i), step) < 1.0f) kept.push_back(i);
  }
  return kept;
}

Result<std::vector<PoolPost>> load_pool(GraphConnection& conn, const std::vector<std::string>& own,
                                        const std::vector<std::string>& rated_urls) {
  std::string statement(kPoolQueryTemplate);
  statement.replace(statement.find("{}"), 2, std::to_string(kPoolRows));
  auto rows = query(conn, statement, {{"own", strings(own)}, {"rated", strings(rated_urls)}});
  if (!rows) return fail(rows.error());

  std::vector<PoolPost> taken;
  std::unordered_set<std::string> urls_taken;
  for (const auto& row : *rows) {
    // Checked before the URL is marked as taken, so an unusable newer post does not shut out an
    // older usable one. Rows come newest first, so each link keeps its newest usable post.
    auto text = usable(text_of(row.at(1)));
    if (!text) continue;
    const std::string& url = row.at(0).display();
    if (urls_taken.contains(url)) continue;
    urls_taken.insert(url);
    taken.push_back(PoolPost{url, text_of(row.at(2)), std::move(*text)});
  }

  std::vector<PoolPost> pool;
  // The indices are distinct, so no post is moved from twice, and the pool stays newest first.
  for (std::size_t i : thinned_indices(taken.size())) pool.push_back(std::move(taken[i]));
  return pool;
}

}  // namespace tolvane::taste
