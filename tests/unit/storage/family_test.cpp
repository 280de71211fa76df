#include "storage/family.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/archive.hpp"
#include "storage/cleanup.hpp"
#include "file_faults.hpp"
#include "storage/swap.hpp"
#include "storage_helpers.hpp"
#include "sanitizer_build.hpp"
#include "test_support.hpp"

extern char** environ;

using namespace tolvane;
using namespace tolvane::storage;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Writes each named member of the family at db with a content naming it.
void write_members(const std::string& db, const std::vector<std::string>& suffixes, const std::string& tag) {
  for (const auto& s : suffixes) test::write_file(db + s, tag + s);
}

// Every file in the folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = test::read_file(e.path());
  return out;
}

}  // namespace

TEST(Family, PathsNamesAndSize) {
  const auto paths = db_family_paths("/data/tolvane.db");
  EXPECT_EQ(paths, (std::array<std::string, 5>{"/data/tolvane.db", "/data/tolvane.db.wal",
                                               "/data/tolvane.db.wal.checkpoint", "/data/tolvane.db.shadow",
                                               "/data/tolvane.db.tmp"}));
  EXPECT_EQ(db_family_names("/data/tolvane.db"),
            (std::vector<std::string>{"tolvane.db", "tolvane.db.wal", "tolvane.db.wal.checkpoint",
                                      "tolvane.db.shadow", "tolvane.db.tmp"}));
  EXPECT_EQ(backup_path("/data/tolvane.db.wal"), "/data/tolvane.db.wal.pre-sync");
  EXPECT_EQ(family_folder("tolvane.db").value(), ".");
  EXPECT_EQ(family_folder("/").error(), "invalid database path");

  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  EXPECT_EQ(family_size(db), 0u);
  test::write_file(db, std::string(100, 'x'));
  test::write_file(db + ".shadow", std::string(23, 'x'));
  test::write_file(dir.file("unrelated"), std::string(1000, 'x'));
  EXPECT_EQ(family_size(db), 123u);
}

// Members present or absent: a backup moves exactly the present ones, new
// files put in their place are replaced by a restore, and a new side file
// that has no backup is gone afterwards.
TEST(Family, BackupThenRestoreBringsBackExactlyTheOldMembers) {
  const std::vector<std::vector<std::string>> cases = {
      {""}, {"", ".wal"}, {"", ".wal", ".wal.checkpoint", ".shadow", ".tmp"}, {"", ".shadow"}};
  for (const auto& present : cases) {
    test::TempDir dir;
    const auto db = dir.file("tolvane.db");
    write_members(db, present, "old");
    const auto before = snapshot(dir.path());
    ASSERT_TRUE(backup_family(db).ok());
    for (const auto& s : present) {
      EXPECT_FALSE(fs::exists(db + s)) << s;
      EXPECT_EQ(test::read_file(backup_path(db + s)), "old" + s);
    }
    write_members(db, {"", ".wal", ".tmp"}, "new");
    ASSERT_TRUE(restore_family(db).ok());
    EXPECT_EQ(snapshot(dir.path()), before) << present.size();
  }
}

// A swap cut short while backing up leaves the main file moved and side
// files not yet moved: those are live and must be kept, not deleted.
TEST(Family, RestoreKeepsSideFilesThatWereNeverMoved) {
  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  write_members(db, {"", ".wal", ".shadow"}, "old");
  const auto before = snapshot(dir.path());
  fs::rename(db, backup_path(db));
  fs::rename(db + ".wal", backup_path(db + ".wal"));
  ASSERT_TRUE(restore_family(db).ok());
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(Family, RecoveryRunsOnlyForABackupOfTheMainFile) {
  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  write_members(db, {"", ".wal"}, "new");
  test::write_file(backup_path(db + ".wal"), "stale");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(recover_interrupted_swap(db).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(test::read_file(db + ".wal"), "new.wal");

  test::write_file(backup_path(db), "old");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(recover_interrupted_swap(db).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vexa] found an interrupted sync; restoring the previous database\n");
  EXPECT_EQ(test::read_file(db), "old");
  EXPECT_EQ(test::read_file(db + ".wal"), "stale");  // its backup came back with it
  EXPECT_FALSE(fs::exists(backup_path(db)));
}

TEST(Family, StaleSideBackupGoesBeforeTheBackup) {
  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  write_members(db, {""}, "old");
  test::write_file(backup_path(db + ".wal"), "stale");
  ASSERT_TRUE(backup_family(db).ok());
  EXPECT_FALSE(fs::exists(backup_path(db + ".wal")));
  write_members(db, {""}, "new");
  ASSERT_TRUE(restore_family(db).ok());
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"tolvane.db", "old"}}));
}

// A restore that cannot put a side file back keeps the main backup (the
// mark for the next start) and never leaves the main file half-restored.
TEST(Family, FailedRestoreKeepsTheMainBackup) {
  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  test::write_file(backup_path(db), "old");
  test::write_file(backup_path(db + ".wal"), "old.wal");
  fs::create_directories(db + ".wal/blocker");  // the rename back cannot replace a folder
  testing::internal::CaptureStderr();
  auto restored = restore_family(db);
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(restored.ok());
  EXPECT_THAT(err, HasSubstr("[vexa] failed to restore " + db + ".wal: "));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(test::read_file(backup_path(db)), "old");
  // The start-up recovery then reports the failure rather than letting an
  // empty database be created over the missing main file.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recover_interrupted_swap(db).ok());
  testing::internal::GetCapturedStderr();
}

TEST(Family, DiscardRemovesBackupsAndReportsAMainBackupThatStays) {
  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  write_members(db, {"", ".wal"}, "old");
  ASSERT_TRUE(backup_family(db).ok());
  write_members(db, {""}, "new");
  ASSERT_TRUE(discard_backup(db).ok());
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"tolvane.db", "new"}}));

  fs::create_directories(backup_path(db) + "/blocker");
  auto discarded = discard_backup(db);
  ASSERT_FALSE(discarded.ok());
  EXPECT_THAT(discarded.error(), HasSubstr("failed to remove the backup of the previous database: "));
}

// --- swaps of a live database --------------------------------------------

class Swap : public testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("live/tolvane.db");
    fs::create_directories(dir.path() / "live");
    test::make_db(db, "old", 5);
    test::make_db(dir.file("other/tolvane.db"), "new", 8);
    auto tar = tar_database(dir.file("other/tolvane.db"));
    ASSERT_TRUE(tar.ok()) << tar.error();
    new_tar = *tar;
    state = test::open_state(db);
  }

  test::TempDir dir;
  std::string db;
  std::string new_tar;
  std::unique_ptr<DbState> state;
};

TEST_F(Swap, PulledArchiveReplacesTheDatabaseAndLeavesNoBackup) {
  ASSERT_TRUE(apply_pulled_database(*state, db, new_tar).ok());
  EXPECT_EQ(test::ids_in(*state), test::expected_ids("new", 8));
  for (const auto& member : db_family_paths(db)) EXPECT_FALSE(fs::exists(backup_path(member))) << member;
}

// The pulled gzip goes into the files as it unpacks; damage in it is found
// before the local database is closed.
TEST_F(Swap, PulledGzipIsUnpackedIntoTheFilesAndItsDamageChangesNothing) {
  const std::string gz = gzip(new_tar).value();
  auto cut = apply_pulled_database(*state, db, std::string_view(gz).substr(0, gz.size() - 100));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "synced database is damaged: unexpected end of file");
  ASSERT_TRUE(state->is_open());
  EXPECT_EQ(test::ids_in(*state), test::expected_ids("old", 5));
  for (const auto& member : db_family_paths(db)) EXPECT_FALSE(fs::exists(backup_path(member))) << member;

  ASSERT_TRUE(apply_pulled_database(*state, db, gz).ok());
  EXPECT_EQ(test::ids_in(*state), test::expected_ids("new", 8));
}

TEST_F(Swap, FailedPullKeepsTheLocalDatabase) {
  test::make_db(dir.file("x/other.db"), "x", 2);
  const std::string no_main = *tar_database(dir.file("x/other.db"));  // its one entry is "other.db"
  testing::internal::CaptureStderr();
  auto applied = apply_pulled_database(*state, db, no_main);
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(),
            "Couldn't apply the synced database, your local one was kept: synced archive didn't contain a database");
  EXPECT_THAT(err, HasSubstr("[vexa] ignoring unexpected file in synced archive: other.db\n"));
  EXPECT_THAT(err, HasSubstr("[vexa] applying pulled database failed, rolling back: "));
  EXPECT_EQ(test::ids_in(*state), test::expected_ids("old", 5));
  for (const auto& member : db_family_paths(db)) EXPECT_FALSE(fs::exists(backup_path(member))) << member;
}

// The pulled files are in place and open, but the old main file's backup
// cannot be deleted: left there, it would bring the old database back at
// the next start behind the answer's back. The pull goes back to the old
// database, whole, and says so; the next start then changes nothing.
TEST_F(Swap, PullWhoseBackupCannotBeDiscardedGoesBackToTheLocalDatabase) {
  test::FailUnlinkOnce fault(backup_path(db), EIO);
  testing::internal::CaptureStderr();
  auto applied = apply_pulled_database(*state, db, new_tar);
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(applied.ok());
  const std::string cause = "failed to remove the backup of the previous database: Input/output error";
  EXPECT_EQ(applied.error(), "Couldn't apply the synced database, your local one was kept: " + cause);
  EXPECT_THAT(err, HasSubstr("[vexa] applying pulled database failed, rolling back: " + cause + "\n"));
  ASSERT_TRUE(state->is_open());
  EXPECT_EQ(test::ids_in(*state), test::expected_ids("old", 5));
  for (const auto& member : db_family_paths(db)) EXPECT_FALSE(fs::exists(backup_path(member))) << member;

  state->close();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_swap(db).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(test::rating_ids(db), test::expected_ids("old", 5));
}

// Two pulls at once: each swap keeps its own backups and the result is one
// of the two databases, whole.
TEST_F(Swap, ConcurrentSwapsAreSerialised) {
  const std::string old_tar = [&] {
    state->close();
    auto t = tar_database(db);
    EXPECT_TRUE(state->reopen(db).ok());
    return *t;
  }();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      if (!apply_pulled_database(*state, db, i % 2 ? new_tar : old_tar).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto ids = test::ids_in(*state);
  EXPECT_TRUE(ids == test::expected_ids("new", 8) || ids == test::expected_ids("old", 5));
  for (const auto& member : db_family_paths(db)) EXPECT_FALSE(fs::exists(backup_path(member))) << member;
}

// --- crash safety ----------------------------------------------------------

// Run only as the child of CrashSafety: swaps two databases back and forth,
// and rebuilds them, until it is killed.
TEST(CrashChild, DISABLED_SwapsForever) {
  const char* dir = std::getenv("TOLVANE_CRASH_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string db = std::string(dir) + "/live/tolvane.db";
  const std::string a = test::read_file(std::string(dir) + "/a.tar");
  const std::string b = test::read_file(std::string(dir) + "/b.tar");
  if (auto recovered = recover_interrupted_swap(db); !recovered) FAIL() << recovered.error();
  auto opened = database::open_db(db);
  ASSERT_TRUE(opened.ok()) << opened.error();
  DbState state(std::move(*opened));
  const std::string progress = std::string(dir) + "/progress";
  for (int i = 0;; ++i) {
    // Pulls alternate with clean-ups, whose rebuild swaps the family too.
    if (i % 2 == 1) {
      auto cleaned = cleanup(state, db);
      if (!cleaned) FAIL() << cleaned.error();
    } else {
      auto applied = apply_pulled_database(state, db, i % 4 == 2 ? a : b);
      if (!applied) FAIL() << applied.error();
    }
    std::ofstream(progress, std::ios::app) << i << "\n";  // one line per finished swap
  }
}

TEST(CrashSafety, KilledSwapsRecoverToOneWholeDatabase) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "live");
  const auto db = dir.file("live/tolvane.db");
  test::make_db(dir.file("a/tolvane.db"), "a", 12);
  test::make_db(dir.file("b/tolvane.db"), "b", 20);
  test::write_file(dir.file("a.tar"), *tar_database(dir.file("a/tolvane.db")));
  test::write_file(dir.file("b.tar"), *tar_database(dir.file("b/tolvane.db")));
  const auto a_ids = test::expected_ids("a", 12);
  const auto b_ids = test::expected_ids("b", 20);

  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=CrashChild.DISABLED_SwapsForever";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string env_dir = "TOLVANE_CRASH_DIR=" + dir.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_dir.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  // Each kill waits for 0 to 2 finished swaps, then lands at a random
  // moment of the next one, however fast this build runs.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> swaps_before(0, 2);
  std::uniform_int_distribution<int> delay_ms(0, 600);
  const auto progress = dir.path() / "progress";
  auto finished_swaps = [&] {
    std::ifstream in(progress);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  int saw_a = 0, saw_b = 0;
  // Each round starts a child and waits for its swaps, which a sanitizer
  // build runs many times slower; its eight rounds still wait for 0, 1 and 2
  // swaps before the kill.
  constexpr int kRounds = test::kSanitizerBuild ? 8 : 24;
  for (int round = 0; round < kRounds; ++round) {
    // Every round starts from database a. Carried over from the round before,
    // a slow build (whose kills rarely reach past the next swap) would stay
    // on b from its first round on and never see a again.
    for (const auto& member : db_family_paths(db)) fs::remove(member);
    fs::copy_file(dir.file("a/tolvane.db"), db);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string child_log = dir.file("child.log");
    posix_spawn_file_actions_addopen(&actions, 2, child_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fs::remove(progress);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const int wait_for = swaps_before(rng);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (finished_swaps() < wait_for && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own in round " << round << ":\n"
                                     << test::read_file(child_log);

    testing::internal::CaptureStderr();
    auto recovered = recover_interrupted_swap(db);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    ASSERT_TRUE(fs::exists(db)) << "round " << round;
    EXPECT_FALSE(fs::exists(backup_path(db)));
    const auto ids = test::rating_ids(db);
    if (ids == a_ids) {
      ++saw_a;
    } else if (ids == b_ids) {
      ++saw_b;
    } else {
      FAIL() << "round " << round << ": a mixed or empty database with " << ids.size() << " ratings";
    }
  }
  // Both outcomes happen, so the kills land inside the swaps.
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
}
