#pragma once
// The listener's captures as automatic ratings: saved as the store's batch
// write saves ratings, except where a capture must not change what is there.

#include <vector>

#include "database/graph.hpp"
#include "database/rating_data.hpp"

namespace tolvane::database {

enum class CaptureOutcome { saved, left_alone, failed };

// Saves the captures in order, as save_ratings does, and says what became
// of each. A capture never changes a rating that exists as public (it would
// lose its published record's link) nor one of the user's own (the local
// owner's, or the signed-in account's): when the user posts a link they
// rated, the capture's id is that rating's. A capture that exists only
// because an earlier one in the list made it counts as existing too.
std::vector<CaptureOutcome> save_capture_ratings(GraphConnection& conn, std::vector<RatingData> captures);

}  // namespace tolvane::database
