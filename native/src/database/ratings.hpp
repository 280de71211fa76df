#pragma once
// Rating writes with each person's chain, single deletion with the chain
// bridged, and bulk pruning of old captures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/graph.hpp"
#include "database/rating_data.hpp"
#include "platform/result.hpp"

namespace tolvane::database {

// Saves one rating in one transaction; "Captured rating for {owner}".
Result<std::string> save_rating(GraphConnection& conn, RatingData data);
// The statements inside save_rating's transaction.
Status save_rating_steps(GraphConnection& conn, std::string_view owner, std::string_view link,
                         const RatingData& data);

// Saves the ratings in order with the same effect on the store, and the same
// answer for each, as save_rating called for each in turn: in groups of at
// most kGroupRatings ratings and about kGroupBytes of text, each one
// transaction of a few statements. When a group's transaction fails its
// ratings are saved one by one, so that each still gets its own answer.
inline constexpr std::size_t kGroupRatings = 1000;
inline constexpr std::size_t kGroupBytes = std::size_t{4} << 20;
std::vector<Result<std::string>> save_ratings(GraphConnection& conn, std::vector<RatingData> ratings);

// Removes one rating and bridges its person's chain over it.
Status delete_rating(GraphConnection& conn, std::string_view rating_id);

// Removes captures older than cutoff that nobody showed interest in; the
// number removed.
Result<std::int64_t> prune_captures(GraphConnection& conn, std::int64_t cutoff,
                                    const std::vector<std::string>& own_identifiers);

// now - days * 86400, or nullopt (keep for ever) when that does not fit in
// a signed 64-bit integer.
std::optional<std::int64_t> capture_cutoff(std::int64_t now, std::int64_t days);

}  // namespace tolvane::database
