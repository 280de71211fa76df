#include "platform/utf8.hpp"

#include <cstdint>

#include <gtest/gtest.h>

using namespace tolvane;

// Each case is one character (or what stands where one should be) followed
// by "x", so that a decoder reading past its sequence shows.
TEST(Utf8, DecodesWellFormedCharactersAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not a character
    char32_t cp;
  };
  const Case cases[] = {
      {"Ax", 1, U'A'},
      {std::string("\0x", 2), 1, 0},
      {"\xC2\x80x", 2, 0x80},
      {"\xDF\xBFx", 2, 0x7FF},
      {"\xE0\xA0\x80x", 3, 0x800},
      {"\xED\x9F\xBFx", 3, 0xD7FF},
      {"\xEF\xBF\xBFx", 3, 0xFFFF},
      {"\xF0\x90\x80\x80x", 4, 0x10000},
      {"\xF4\x8F\xBF\xBFx", 4, 0x10FFFF},
      // Overlong forms.
      {"\xC0\x80x", 0, 0},
      {"\xC1\xBFx", 0, 0},
      {"\xE0\x9F\xBFx", 0, 0},
      {"\xF0\x8F\xBF\xBFx", 0, 0},
      // Surrogates and code points above U+10FFFF.
      {"\xED\xA0\x80x", 0, 0},
      {"\xED\xBF\xBFx", 0, 0},
      {"\xF4\x90\x80\x80x", 0, 0},
      {"\xF5\x80\x80\x80x", 0, 0},
      // Stray bytes, a continuation missing, a sequence cut by the end.
      {"\x80x", 0, 0},
      {"\xFFx", 0, 0},
      {"\xC3x", 0, 0},
      {"\xE2\x82x", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    const std::size_t length = utf8::decode(c.bytes, 0, cp);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8::length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    if (c.length > 0) EXPECT_EQ(std::uint32_t{cp}, std::uint32_t{c.cp}) << testing::PrintToString(c.bytes);
  }
  // Decoding starts where it is told to.
  char32_t cp = 0;
  EXPECT_EQ(utf8::decode("ab\xC3\xA9", 2, cp), 2u);
  EXPECT_EQ(std::uint32_t{cp}, 0xE9u);
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    utf8::append(text, cp);
    char32_t back = 0;
    EXPECT_EQ(utf8::decode(text, 0, back), text.size()) << std::hex << std::uint32_t{cp};
    EXPECT_EQ(std::uint32_t{back}, std::uint32_t{cp}) << std::hex << std::uint32_t{cp};
  }
  std::string text = "a";
  utf8::append(text, U'€');
  EXPECT_EQ(text, "a\xE2\x82\xAC");
}
