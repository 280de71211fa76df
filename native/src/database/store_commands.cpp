#include "database/store_commands.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "links/links.hpp"
#include "database/queries.hpp"
#include "database/ratings.hpp"

namespace tolvane::commands {

namespace {

// APP_CONFIG keys of the page's own settings.
constexpr std::string_view kFeedAlgoKey = "feed_algo";
constexpr std::string_view kBlacklistKey = "blacklist";
constexpr std::string_view kWatchlistKey = "watchlist";

// The page's newest-ratings list when it names no limit.
constexpr std::uint32_t kDefaultPostsLimit = 50;

// The frame of every store command: one store call under the connection
// lock, or the busy text at once while the database is closed. Whatever
// the command prepares from its arguments is done before, and the JSON
// conversion after, so the lock covers the store call alone.
template <class Call>
auto under_lock(DbState& state, Call&& call) -> std::invoke_result_t<Call, GraphConnection&> {
  auto answer = state.with_conn(std::forward<Call>(call));
  if (!answer) return fail(std::string(kBusySyncing));
  return std::move(*answer);
}

Result<Json> to_answer(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

template <class T>
Result<Json> to_answer(Result<T> result) {
  if (!result) return fail(result.error());
  return Json(std::move(result).value());
}

// A window that was not found is the one null a read answers.
Result<Json> to_answer(Result<std::optional<ChronologicalRatings>> result) {
  if (!result) return fail(result.error());
  if (!result->has_value()) return Json(nullptr);
  return Json(**result);
}

// The owner stays as sent and the link part takes its canonical form, so
// that one link rated with and without its scheme is one rating. An id that
// does not split is left for the save to refuse with its own text.
std::string canonical_rating_id(const std::string& id) {
  auto parts = database::split_rating_id(id);
  if (!parts) return id;
  std::string rebuilt(parts->first);
  rebuilt += ':';
  rebuilt += firehose::minimize_link(parts->second);
  return rebuilt;
}

Result<Json> read_setting(DbState& state, std::string_view key) {
  return to_answer(under_lock(state, [&](GraphConnection& conn) { return database::get_config(conn, key); }));
}

Status store_setting(DbState& state, std::string_view key, const std::string& value) {
  return under_lock(state, [&](GraphConnection& conn) { return database::save_config(conn, key, value); });
}

}  // namespace

// --- ratings and subscriptions ------------------------------------------------

Result<Json> post_rating(DbState& state, RatingData data) {
  data.id = canonical_rating_id(data.id);
  return to_answer(
      under_lock(state, [&](GraphConnection& conn) { return database::save_rating(conn, std::move(data)); }));
}

Result<Json> get_all_ratings(DbState& state) {
  return to_answer(under_lock(state, [](GraphConnection& conn) { return database::get_all_rating_ids(conn); }));
}

Result<Json> get_all_posts(DbState& state, std::optional<std::uint32_t> limit) {
  const std::uint32_t n = limit.value_or(kDefaultPostsLimit);
  return to_answer(under_lock(state, [n](GraphConnection& conn) { return database::get_all_posts(conn, n); }));
}

Result<Json> subscribe_to_did(DbState& state, const std::string& did, const std::string& label) {
  return to_answer(
      under_lock(state, [&](GraphConnection& conn) { return database::add_subscription(conn, did, label); }));
}

Result<Json> unsubscribe_did(DbState& state, const std::string& did) {
  return to_answer(under_lock(state, [&](GraphConnection& conn) { return database::remove_subscription(conn, did); }));
}

Result<Json> get_subscriptions(DbState& state) {
  return to_answer(under_lock(state, [](GraphConnection& conn) { return database::get_subscriptions(conn); }));
}

Result<Json> get_posts_by_did(DbState& state, const std::string& did) {
  return to_answer(under_lock(state, [&](GraphConnection& conn) { return database::get_posts_by_did(conn, did); }));
}

Result<Json> get_next_hop(DbState& state, const std::string& url) {
  const std::string link = firehose::minimize_link(url);
  return to_answer(under_lock(state, [&](GraphConnection& conn) { return database::get_next_hop(conn, link); }));
}

Result<Json> get_posts_by_url(DbState& state, const std::string& url) {
  const std::string link = firehose::minimize_link(url);
  return to_answer(under_lock(state, [&](GraphConnection& conn) { return database::get_posts_by_url(conn, link); }));
}

Result<Json> get_chronological_ratings(DbState& state, const std::string& rating_id, std::uint8_t max_earlier,
                                       std::uint8_t max_later) {
  return to_answer(under_lock(state, [&](GraphConnection& conn) {
    return database::get_chronological_ratings(conn, rating_id, max_earlier, max_later);
  }));
}

Result<Json> search_reviews(DbState& state, const std::string& query) {
  return to_answer(under_lock(state, [&](GraphConnection& conn) { return database::search_reviews(conn, query); }));
}

Result<Json> delete_rating(DbState& state, const std::string& rating_id) {
  return to_answer(
      under_lock(state, [&](GraphConnection& conn) { return database::delete_rating(conn, rating_id); }));
}

// --- settings ---------------------------------------------------------------------

Result<Json> get_algo(DbState& state) { return read_setting(state, kFeedAlgoKey); }

Result<Json> save_algo(DbState& state, const std::string& code) {
  return to_answer(store_setting(state, kFeedAlgoKey, code));
}

Result<Json> get_blacklist(DbState& state) { return read_setting(state, kBlacklistKey); }

Result<Json> save_blacklist(DbState& state, const std::string& words) {
  return to_answer(store_setting(state, kBlacklistKey, words));
}

Result<Json> get_watchlist(DbState& state) { return read_setting(state, kWatchlistKey); }

Result<Json> save_watchlist(DbState& state, const std::string& words,
                            const std::function<void(const std::string&)>& on_saved) {
  // The re-embedding starts only after a good save and outside the lock:
  // model work must never hold up the one connection.
  Status saved = store_setting(state, kWatchlistKey, words);
  if (!saved) return fail(saved.error());
  if (on_saved) on_saved(words);
  return Json(nullptr);
}

}  // namespace tolvane::commands
