#pragma once
// The post capture listener. For now: the canonical form of links, which the
// store uses for LINK keys and rating ids.

#include <string>
#include <string_view>

namespace tolvane::firehose {

// The canonical ("minimal") text of a link. Never fails.
std::string minimize_link(std::string_view link);

}  // namespace tolvane::firehose
