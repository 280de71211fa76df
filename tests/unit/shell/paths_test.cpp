// The application data directory: XDG_DATA_HOME when absolute, otherwise
// .local/share in the home directory, with the identifier joined to it.

#include <gtest/gtest.h>

#include <fstream>

#include "shell/paths.hpp"
#include "test_support.hpp"

namespace {

using tolvane::paths::DataHomeInputs;

// Checks how the data directory is chosen from given inputs, without reading the real environment,
// and how it is then created on disk. The choice is a pure table of inputs and paths, while
// creation works in a temporary directory and covers new, existing and blocked paths.
TEST(AppDataDir, Rule) {
  struct Case {
    DataHomeInputs in;
    std::string expected;  // empty: no directory
  };
  // The third input is a home directory used when the second is missing or empty. A relative first
  // value is skipped, not joined to the working directory, so with no home left it ends in an
  // error.
  const std::vector<Case> cases = {
      {{"/xdg/data", "/home/u", std::nullopt}, "/xdg/data/io.tolvane"},
      {{"relative/data", "/home/u", std::nullopt}, "/home/u/.local/share/io.tolvane"},
      {{std::nullopt, "/home/u", std::nullopt}, "/home/u/.local/share/io.tolvane"},
      {{"", "/home/u", std::nullopt}, "/home/u/.local/share/io.tolvane"},
      {{std::nullopt, std::nullopt, "/var/lib/u"}, "/var/lib/u/.local/share/io.tolvane"},
      {{std::nullopt, "", "/var/lib/u"}, "/var/lib/u/.local/share/io.tolvane"},
      {{"/xdg", std::nullopt, std::nullopt}, "/xdg/io.tolvane"},
      {{std::nullopt, std::nullopt, std::nullopt}, ""},
      {{"relative", std::nullopt, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    auto dir = tolvane::paths::app_data_dir("io.tolvane", c.in);
    if (c.expected.empty()) {
      EXPECT_FALSE(dir.ok());
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(AppDataDir, CreatedWithItsParentsOrAnError) {
  tolvane::test::TempDir tmp;
  auto deep = tmp.path() / "a" / "b" / "io.tolvane";
  ASSERT_TRUE(tolvane::paths::create_dir_all(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(tolvane::paths::create_dir_all(deep).ok());  // existing is fine

  std::ofstream(tmp.file("file")) << "x";
  auto blocked = tolvane::paths::create_dir_all(tmp.path() / "file" / "io.tolvane");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("file/io.tolvane"), std::string::npos) << blocked.error();
  // Something already existing at the path is fine only if it is a directory.
  auto is_file = tolvane::paths::create_dir_all(tmp.path() / "file");
  EXPECT_FALSE(is_file.ok());
}

}  // namespace
