#pragma once
// Bodies of the store's eighteen page commands. The command layer decodes the
// arguments (with its own error texts) and calls these; each takes the
// connection lock around its one store call and answers its value as JSON, or
// "database is busy (syncing)" while the database is closed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "database/rating_data.hpp"
#include "database/records.hpp"
#include "platform/result.hpp"

namespace tolvane::commands {

Result<Json> post_rating(DbState& state, RatingData data);
Result<Json> get_all_ratings(DbState& state);
Result<Json> get_all_posts(DbState& state, std::optional<std::uint32_t> limit);
Result<Json> subscribe_to_did(DbState& state, const std::string& did, const std::string& label);
Result<Json> unsubscribe_did(DbState& state, const std::string& did);
Result<Json> get_subscriptions(DbState& state);
Result<Json> get_posts_by_did(DbState& state, const std::string& did);
Result<Json> get_next_hop(DbState& state, const std::string& url);
Result<Json> get_posts_by_url(DbState& state, const std::string& url);
Result<Json> get_chronological_ratings(DbState& state, const std::string& rating_id,
                                       std::uint8_t max_earlier, std::uint8_t max_later);
Result<Json> search_reviews(DbState& state, const std::string& query);
Result<Json> delete_rating(DbState& state, const std::string& rating_id);

Result<Json> get_algo(DbState& state);
Result<Json> save_algo(DbState& state, const std::string& code);
Result<Json> get_blacklist(DbState& state);
Result<Json> save_blacklist(DbState& state, const std::string& words);
Result<Json> get_watchlist(DbState& state);
// After a successful save, on_saved (the re-embedding starter) runs with the
// text, after the connection lock is released.
Result<Json> save_watchlist(DbState& state, const std::string& words,
                            const std::function<void(const std::string&)>& on_saved);

}  // namespace tolvane::commands
