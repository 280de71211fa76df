#include "database/queries.hpp"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <string>
#include <utility>

namespace tolvane::database {

namespace {

// --- statements -------------------------------------------------------------
// Text values always travel as parameters; only integers (a limit, a depth)
// are ever written into a statement's text.

// Reads of the newest ratings of some selection go in two steps: first the
// time of the N-th newest, found from the rating's time alone, then the
// selection joined with person and link for ratings that new only (a filter
// the engine applies while it scans the ratings). Joined and ordered in one
// statement, the engine held every selected rating with all its texts at
// once: at 600,000 ratings with long reviews more than its whole memory
// bound, and seconds of work for a page of 20.
struct Selection {
  // Newest first, the times of the selected ratings; the window's size follows.
  std::string_view times;
  // The selected ratings no older than $cut, each with its person and link;
  // a rating without either has no row, as in a join of the whole store.
  std::string_view rows;
};

#define TOLVANE_POST_COLUMNS                                                                                  \
  " RETURN r.ratingId, l.url, r.enjoyment, r.time, r.tags, p.handle, r.post_text, r.review_text, "            \
  "r.is_explicit_review, r.is_public, r.at_uri"
#define TOLVANE_SEARCH_COLUMNS \
  " RETURN r.ratingId, l.url, p.handle, r.enjoyment, r.time, r.review_text, r.post_text, r.tags"
#define TOLVANE_MATCHING \
  "(lower(r.review_text) CONTAINS lower($query) OR lower(r.post_text) CONTAINS lower($query))"
// The engine answers `x CONTAINS ''` with false, yet the empty text is
// contained in every text: an empty query keeps every rating whose review or
// post text is a text at all, which is what the filter above would keep.
#define TOLVANE_WITH_TEXT "(r.review_text IS NOT NULL OR r.post_text IS NOT NULL)"
#define TOLVANE_NEWEST " RETURN r.time ORDER BY r.time DESC LIMIT "

constexpr Selection kAllPosts{
    "MATCH (r:RATING)" TOLVANE_NEWEST,
    "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE r.time >= $cut" TOLVANE_POST_COLUMNS};
constexpr Selection kPostsByDid{
    "MATCH (:PERSON {identifier: $did})-[:POSTED]->(r:RATING)" TOLVANE_NEWEST,
    "MATCH (p:PERSON {identifier: $did})-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE r.time >= $cut"
    TOLVANE_POST_COLUMNS};
constexpr Selection kPostsByUrl{
    "MATCH (:LINK {url: $url})<-[:ABOUT]-(r:RATING)" TOLVANE_NEWEST,
    "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK {url: $url}) WHERE r.time >= $cut"
    TOLVANE_POST_COLUMNS};
constexpr Selection kSearchMatching{
    "MATCH (r:RATING) WHERE " TOLVANE_MATCHING TOLVANE_NEWEST,
    "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE r.time >= $cut AND " TOLVANE_MATCHING
    TOLVANE_SEARCH_COLUMNS};
constexpr Selection kSearchWithText{
    "MATCH (r:RATING) WHERE " TOLVANE_WITH_TEXT TOLVANE_NEWEST,
    "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE r.time >= $cut AND " TOLVANE_WITH_TEXT
    TOLVANE_SEARCH_COLUMNS};

#undef TOLVANE_POST_COLUMNS
#undef TOLVANE_SEARCH_COLUMNS
#undef TOLVANE_MATCHING
#undef TOLVANE_WITH_TEXT
#undef TOLVANE_NEWEST

constexpr std::uint32_t kPostsByDidLimit = 50;
constexpr std::uint32_t kPostsByUrlLimit = 100;
constexpr std::uint32_t kSearchLimit = 50;

// Every rating id with its time, ordered here rather than by the engine:
// its sort holds every row in its bounded memory at once, beside the pages
// it reads, which a large store outgrows.
constexpr std::string_view kAllRatingIds = "MATCH (r:RATING) RETURN r.ratingId, r.time";

// The pattern starts from the link so that the engine looks the link up by
// its key and walks out from it; written from the person, it scans every
// rating's ABOUT edge whatever the link.
constexpr std::string_view kNextHop =
    "MATCH (l:LINK {url: $url})<-[:ABOUT]-(r:RATING)<-[:POSTED]-(p:PERSON) MATCH "
    "(r)-[:NEXTRATING]->(next:RATING)-[:ABOUT]->(nl:LINK) RETURN p.identifier, l.url, nl.url, next.ratingId, "
    "next.time ORDER BY next.time DESC LIMIT 30";

constexpr std::string_view kStartRating =
    "MATCH (p:PERSON)-[:POSTED]->(r:RATING {ratingId: $ratingId})-[:ABOUT]->(l:LINK) RETURN r.ratingId, l.url, "
    "r.enjoyment, r.time, r.tags, p.handle, r.post_text, r.review_text, r.is_explicit_review, r.is_public, "
    "r.at_uri";

// A walk along one direction of a person's chain: head, depth, tail.
struct ChainWalk {
  std::string_view head;
  std::string_view tail;
};

constexpr ChainWalk kOlderWalk{
    "MATCH (s:RATING {ratingId: $ratingId})-[:PREVRATING*1..",
    "]->(prev:RATING)-[:ABOUT]->(l:LINK) MATCH (p:PERSON)-[:POSTED]->(prev) RETURN prev.ratingId, l.url, "
    "prev.enjoyment, prev.time, prev.tags, p.handle, prev.post_text, prev.review_text, prev.is_explicit_review, "
    "prev.is_public, prev.at_uri"};

constexpr ChainWalk kNewerWalk{
    "MATCH (s:RATING {ratingId: $ratingId})-[:NEXTRATING*1..",
    "]->(next:RATING)-[:ABOUT]->(l:LINK) MATCH (p:PERSON)-[:POSTED]->(next) RETURN next.ratingId, l.url, "
    "next.enjoyment, next.time, next.tags, p.handle, next.post_text, next.review_text, next.is_explicit_review, "
    "next.is_public, next.at_uri"};

// Deeper windows are served as this depth on each side.
constexpr std::uint8_t kMaxChainDepth = 10;

constexpr std::string_view kAddSubscription = "MERGE (:SUBSCRIPTION {did: $did, label: $label})";
constexpr std::string_view kRemoveSubscription = "MATCH (s:SUBSCRIPTION {did: $did}) DELETE s";
constexpr std::string_view kSubscriptions = "MATCH (s:SUBSCRIPTION) RETURN s.did, s.label";

// An enjoyment of at least this marks a liked link.
constexpr int kLikedEnjoyment = 5;

// --- row readers ------------------------------------------------------------

NextHopResult row_to_next_hop(const GraphRow& row) {
  assert(row.size() >= 5);
  return NextHopResult{cell::text(row[0]), cell::text(row[1]), cell::text(row[2]), cell::text(row[3]),
                       cell::integer(row[4])};
}

ReviewSearchResult row_to_search_result(const GraphRow& row) {
  assert(row.size() >= 8);
  return ReviewSearchResult{cell::text(row[0]),    cell::text(row[1]), cell::text(row[2]),
                            cell::integer(row[3]), cell::integer(row[4]), cell::text(row[5]),
                            cell::text(row[6]),    cell::strings(row[7])};
}

SubscriptionEntry row_to_subscription(const GraphRow& row) {
  assert(row.size() >= 2);
  return SubscriptionEntry{cell::text(row[0]), cell::text(row[1])};
}

std::string first_cell_text(const GraphRow& row) {
  assert(!row.empty());
  return cell::text(row[0]);
}

// Runs one statement (prepared with params, or as a plain query when params
// is null) and converts each row as the engine yields it, so that no more
// than one raw row is held at a time.
template <class Read>
auto collect(GraphConnection& conn, std::string_view statement, const GraphParams* params, Read read)
    -> Result<std::vector<std::invoke_result_t<Read, const GraphRow&>>> {
  std::vector<std::invoke_result_t<Read, const GraphRow&>> out;
  auto on_row = [&](GraphRow& row) { out.push_back(read(row)); };
  Status status = params ? conn.each_row(statement, *params, on_row) : conn.each_row(statement, on_row);
  if (!status) return fail(status.error());
  return out;
}

GraphParams text_param(std::string name, std::string_view value) {
  GraphParams params;
  params.emplace_back(std::move(name), GraphValue::text(std::string(value)));
  return params;
}

// The newest `limit` ratings of a selection, each read by `read` (whose
// entry carries `time`), newest first; ties at the oldest time kept go in the
// engine's order. Ratings without a row (no person or link) leave room for
// older ones: the window grows until it gives `limit` rows or holds the
// whole selection.
template <class Read>
auto newest(GraphConnection& conn, const Selection& selection, const GraphParams& params, std::uint32_t limit,
            Read read) -> Result<std::vector<std::invoke_result_t<Read, const GraphRow&>>> {
  using Entry = std::invoke_result_t<Read, const GraphRow&>;
  std::vector<Entry> out;
  if (limit == 0) return out;
  for (std::uint64_t window = limit;; window *= 4) {
    std::string statement(selection.times);
    statement.append(std::to_string(window));
    // Without parameters the statement runs unprepared: each window size
    // is a text of its own, and the engine keeps what a connection prepares.
    auto times = collect(conn, statement, params.empty() ? nullptr : &params,
                         [](const GraphRow& row) { return cell::integer(row[0]); });
    if (!times) return fail(times.error());
    if (times->empty()) return out;
    const bool whole_selection = times->size() < window;

    GraphParams with_cut = params;
    with_cut.emplace_back("cut", GraphValue::int64(times->back()));
    auto rows = collect(conn, selection.rows, &with_cut, read);
    if (!rows) return fail(rows.error());
    if (rows->size() < limit && !whole_selection) continue;

    std::stable_sort(rows->begin(), rows->end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    if (rows->size() > limit) rows->resize(limit);
    return std::move(*rows);
  }
}

Result<std::vector<PostEntry>> walk_chain(GraphConnection& conn, const ChainWalk& walk, std::uint8_t depth,
                                          const GraphParams& params) {
  if (depth == 0) return std::vector<PostEntry>{};
  std::string statement;
  statement.reserve(walk.head.size() + walk.tail.size() + 3);
  statement.append(walk.head).append(std::to_string(depth)).append(walk.tail);
  return collect(conn, statement, &params, row_to_post_entry);
}

// --- cohort statements --------------------------------------------------------

// Sub-query i binds its identifier as $id{i}; its variables carry i too, so
// that no two sub-queries share a name.
std::string param_name(std::size_t i) { return "id" + std::to_string(i); }

std::string cohort_url_subquery(std::size_t i) {
  const std::string n = std::to_string(i);
  return "MATCH (me" + n + ":PERSON {identifier: $" + param_name(i) + "})-[:POSTED]->(r" + n + ":RATING)-[:ABOUT]->(l" + n +
         ":LINK) WHERE r" + n + ".enjoyment >= " + std::to_string(kLikedEnjoyment) + " RETURN l" + n + ".url AS url";
}

std::string shared_interest_subquery(std::size_t i) {
  const std::string n = std::to_string(i);
  return "MATCH (me" + n + ":PERSON {identifier: $" + param_name(i) + "})-[:POSTED]->(r" + n + ":RATING)-[:ABOUT]->(l" + n +
         ":LINK) WHERE r" + n + ".enjoyment >= " + std::to_string(kLikedEnjoyment) + " MATCH (other" + n +
         ":PERSON)-[:POSTED]->(:RATING)-[:ABOUT]->(l" + n + ") WHERE other" + n + ".identifier <> $" + param_name(i) +
         " RETURN DISTINCT other" + n + ".identifier AS identifier";
}

struct CohortMessages {
  std::string_view prepare_failed;
  std::string_view execute_failed;
};

// One statement for the whole list: a sub-query per identifier joined with
// UNION, which also removes the rows that several identifiers lead to. Each
// identifier is a parameter of its own, never part of the text.
template <class Subquery>
std::vector<std::string> run_cohort(GraphConnection& conn, const std::vector<std::string>& identifiers,
                                    Subquery subquery, const CohortMessages& messages) {
  std::string statement;
  GraphParams params;
  params.reserve(identifiers.size());
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) statement += "\nUNION\n";
    statement += subquery(i);
    params.emplace_back(param_name(i), GraphValue::text(identifiers[i]));
  }
  // The engine refuses an empty statement when preparing it; an empty list
  // of identifiers goes the same way as any other refused statement.
  auto result = collect(conn, statement, &params, first_cell_text);
  if (result) return std::move(result).value();
  // Which step failed is only asked on this path, so that a good run
  // prepares once.
  if (auto prepared = conn.prepare_only(statement); !prepared) {
    std::cerr << messages.prepare_failed << prepared.error() << '\n';
  } else {
    std::cerr << messages.execute_failed << result.error() << '\n';
  }
  return {};
}

}  // namespace

// --- ratings ------------------------------------------------------------------

Result<std::vector<PostEntry>> get_all_posts(GraphConnection& conn, std::uint32_t limit) {
  return newest(conn, kAllPosts, {}, limit, row_to_post_entry);
}

Result<std::vector<PostEntry>> get_posts_by_did(GraphConnection& conn, std::string_view did) {
  return newest(conn, kPostsByDid, text_param("did", did), kPostsByDidLimit, row_to_post_entry);
}

Result<std::vector<PostEntry>> get_posts_by_url(GraphConnection& conn, std::string_view url) {
  return newest(conn, kPostsByUrl, text_param("url", url), kPostsByUrlLimit, row_to_post_entry);
}

Result<std::vector<ReviewSearchResult>> search_reviews(GraphConnection& conn, std::string_view query) {
  if (query.empty()) return newest(conn, kSearchWithText, {}, kSearchLimit, row_to_search_result);
  return newest(conn, kSearchMatching, text_param("query", query), kSearchLimit, row_to_search_result);
}

Result<std::vector<std::string>> get_all_rating_ids(GraphConnection& conn) {
  auto rows = collect(conn, kAllRatingIds, nullptr, [](const GraphRow& row) {
    return std::pair<std::int64_t, std::string>(row.size() > 1 ? cell::integer(row[1]) : 0, cell::text(row[0]));
  });
  if (!rows) return fail(rows.error());
  std::stable_sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& [_, id] : *rows) ids.push_back(std::move(id));
  return ids;
}

// --- chains ---------------------------------------------------------------------

Result<std::vector<NextHopResult>> get_next_hop(GraphConnection& conn, std::string_view url) {
  const auto params = text_param("url", url);
  return collect(conn, kNextHop, &params, row_to_next_hop);
}

Result<std::optional<ChronologicalRatings>> get_chronological_ratings(GraphConnection& conn,
                                                                      std::string_view rating_id,
                                                                      std::uint8_t max_earlier,
                                                                      std::uint8_t max_later) {
  const std::uint8_t earlier = std::min(max_earlier, kMaxChainDepth);
  const std::uint8_t later = std::min(max_later, kMaxChainDepth);
  const auto params = text_param("ratingId", rating_id);

  auto start_rows = conn.execute(kStartRating, params);
  if (!start_rows) return fail(start_rows.error());
  if (start_rows->empty()) return std::optional<ChronologicalRatings>();

  ChronologicalRatings window;
  window.start = row_to_post_entry(start_rows->front());
  auto older = walk_chain(conn, kOlderWalk, earlier, params);
  if (!older) return fail(older.error());
  auto newer = walk_chain(conn, kNewerWalk, later, params);
  if (!newer) return fail(newer.error());
  window.previous_ratings = std::move(older).value();
  window.next_ratings = std::move(newer).value();
  return std::optional<ChronologicalRatings>(std::move(window));
}

// --- subscriptions ----------------------------------------------------------------

Status add_subscription(GraphConnection& conn, std::string_view did, std::string_view label) {
  GraphParams params;
  params.emplace_back("did", GraphValue::text(std::string(did)));
  params.emplace_back("label", GraphValue::text(std::string(label)));
  auto result = conn.execute(kAddSubscription, params);
  if (!result) return fail(result.error());
  return {};
}

Status remove_subscription(GraphConnection& conn, std::string_view did) {
  auto result = conn.execute(kRemoveSubscription, text_param("did", did));
  if (!result) return fail(result.error());
  return {};
}

Result<std::vector<SubscriptionEntry>> get_subscriptions(GraphConnection& conn) {
  return collect(conn, kSubscriptions, nullptr, row_to_subscription);
}

// --- cohorts ------------------------------------------------------------------------

std::vector<std::string> get_cohort_urls(GraphConnection& conn, const std::vector<std::string>& identifiers) {
  return run_cohort(conn, identifiers, cohort_url_subquery,
                    {"[cohort] url query prepare failed: ", "[cohort] url query execute failed: "});
}

std::vector<std::string> get_people_with_shared_interests(GraphConnection& conn,
                                                          const std::vector<std::string>& identifiers) {
  return run_cohort(conn, identifiers, shared_interest_subquery,
                    {"[cohort] query prepare failed: ", "[cohort] query execute failed: "});
}

}  // namespace tolvane::database
