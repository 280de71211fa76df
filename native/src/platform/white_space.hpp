#pragma once

#include <string_view>

namespace tolvane {

// The text without white space at either end, by Unicode's White_Space
// property (so a pasted no-break or ideographic space goes too). Bytes that
// are not UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text);
// Whether the code point has Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace tolvane
