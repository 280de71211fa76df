#include "platform/white_space.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0\u3000key\u2003\u0085", "key"},
      {" in side ", "in side"},
      {"\u200Bkey", "\u200Bkey"},    // zero-width space is not white space
      {"\xC2 key \xC2", "\xC2 key \xC2"},  // a broken sequence is kept as it is
      {"\xE3\x80", "\xE3\x80"},      // half an ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane
