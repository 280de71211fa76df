#pragma once
// The store's reads: ratings, next hop, chronological window, subscriptions
// and the listener's cohort sets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/graph.hpp"
#include "database/records.hpp"
#include "platform/result.hpp"

namespace tolvane::database {

Result<std::vector<PostEntry>> get_all_posts(GraphConnection& conn, std::uint32_t limit);
Result<std::vector<PostEntry>> get_posts_by_did(GraphConnection& conn, std::string_view did);
Result<std::vector<PostEntry>> get_posts_by_url(GraphConnection& conn, std::string_view url);
Result<std::vector<ReviewSearchResult>> search_reviews(GraphConnection& conn, std::string_view query);
// Every rating id, newest first (the statement of get_all_ratings).
Result<std::vector<std::string>> get_all_rating_ids(GraphConnection& conn);

Result<std::vector<NextHopResult>> get_next_hop(GraphConnection& conn, std::string_view url);
// nullopt when no rating with that id (with its person and link) exists.
Result<std::optional<ChronologicalRatings>> get_chronological_ratings(GraphConnection& conn,
                                                                      std::string_view rating_id,
                                                                      std::uint8_t max_earlier,
                                                                      std::uint8_t max_later);

Status add_subscription(GraphConnection& conn, std::string_view did, std::string_view label);
Status remove_subscription(GraphConnection& conn, std::string_view did);
Result<std::vector<SubscriptionEntry>> get_subscriptions(GraphConnection& conn);

// Failures are printed ("[cohort] ...") and answered with the empty list.
std::vector<std::string> get_cohort_urls(GraphConnection& conn, const std::vector<std::string>& identifiers);
std::vector<std::string> get_people_with_shared_interests(GraphConnection& conn,
                                                          const std::vector<std::string>& identifiers);

}  // namespace tolvane::database
