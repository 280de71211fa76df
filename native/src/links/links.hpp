#pragma once
// The canonical form of links, which the store uses for LINK keys and rating
// ids, and the account and the listener use to name what they save.

#include <string>
#include <string_view>

namespace tolvane::firehose {

// The canonical ("minimal") text of a link. Never fails.
std::string minimize_link(std::string_view link);

}  // namespace tolvane::firehose
