// Files replaced whole: new content, mode, no temporary left behind, and a
// failed write that leaves the old file as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicFile, WritesReplacesAndCreatesTheFolder) {
  tolvane::test::TempDir dir;
  const fs::path target = dir.path() / "oauth" / "deeper" / "session.json";
  ASSERT_TRUE(tolvane::atomic_file::write(target, "first").ok());
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  std::string big(1 << 20, 'z');
  big[12345] = '\0';  // bytes, not a C string
  ASSERT_TRUE(tolvane::atomic_file::write(target, big, 0644).ok());
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // A stale temporary file from a crashed run is simply overwritten.
  std::ofstream(target.string() + ".tmp") << "stale";
  ASSERT_TRUE(tolvane::atomic_file::write(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(AtomicFile, AFailedWriteLeavesTheOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  tolvane::test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(tolvane::atomic_file::write(target, "old").ok());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto st = tolvane::atomic_file::write(target, "new");
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("state.json.tmp"), std::string::npos) << st.error();
  EXPECT_EQ(slurp(target), "old");
}

TEST(AtomicFile, ATargetThatIsAFolderIsRefusedAndTheTemporaryRemoved) {
  // Works for root too: rename(2) of a file over a folder fails.
  tolvane::test::TempDir dir;
  const fs::path target = dir.path() / "taken";
  fs::create_directory(target);
  auto st = tolvane::atomic_file::write(target, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("couldn't replace", 0), 0u) << st.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

}  // namespace
