// The setup hook against a real data directory: what it creates, what it
// registers, what it reports, and where it stops start-up.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "database/database.hpp"
#include "firehose/control.hpp"
#include "shell/deep_link.hpp"
#include "atp/login.hpp"
#include "lib/lib.hpp"
#include "share/share.hpp"
#include "storage/vexa_keys.hpp"
#include "taste/cache.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;

// A fresh data and settings home for each test, through the environment
// that the program reads them from.
class SetupFixture : public ::testing::Test {
 protected:
  // gtest runs this before the test body, so both variables point into this test's own folder
  // before make_app or on_setup is called. The last argument of setenv lets it replace a value
  // already set, such as the one the previous test left.
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
  }
  // Four workers, the program's own minimum: the listener and its writer
  // keep two busy for the whole run.
  AppHandle make_app() { return AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {4}); }
  // The folder name is the identifier given to make_app. The two have to stay equal, or the tests
  // look in a place the setup doesn't use.
  std::filesystem::path app_dir() const { return tmp_.path() / "data" / "io.tolvane"; }

  // The fixture outlives the test body, so an app declared in a test is destroyed before this
  // folder object.
  test::TempDir tmp_;
};

TEST_F(SetupFixture, FirstStartCreatesTheDirectoryAndRegistersTheState) {
  test::TestApp app{make_app()};
  ASSERT_TRUE(on_setup(app).ok());
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "tolvane.db"));
  auto db = app.state<DbState>();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->is_open());
  ASSERT_TRUE(app.state<DbPath>());
  EXPECT_EQ(app.state<DbPath>()->path, (app_dir() / "tolvane.db").string());
  EXPECT_TRUE(app.state<vexa::VexaKeyState>());
  EXPECT_TRUE(app.state<vexa::PendingPush>());
  ASSERT_TRUE(app.state<SharedLink>());
  EXPECT_FALSE(share::take_shared_link(*app.state<SharedLink>()).has_value());
  auto oauth = app.state<OAuthState>();
  ASSERT_TRUE(oauth);
  EXPECT_FALSE(oauth->pending_handle);
  EXPECT_FALSE(oauth->login_result);
  EXPECT_EQ(oauth->oauth_client->store().path(), app_dir() / "oauth" / "session.json");
  auto taste_state = app.state<TasteState>();
  ASSERT_TRUE(taste_state);
  EXPECT_EQ(taste_state->cache_size(), 0u);
  // The link handler's entry lies in the data home's applications folder, beside the program's own
  // directory and not in it.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "data" / "applications" / "tolvane-handler.desktop"));
  // The listener is registered stopped, with the start-up settings.
  auto firehose = app.state<firehose::FirehoseState>();
  ASSERT_TRUE(firehose);
  EXPECT_FALSE(firehose->running->load());
  EXPECT_EQ(firehose->firehose_config->copy(), firehose::FirehoseConfig{});
}

TEST_F(SetupFixture, LaunchLinkAndLaterLinksReachTheLoginHandOver) {
  test::TestApp app{make_app()};
  // The launch link is handled before the setup has run and before the capture starts. Its line in
  // the captured text therefore shows that the link was kept and reported once on_setup was
  // called.
  deep_link::handle_command_line(app, {"tolvane", "io.tolvane:/oauth/callback?code=c&state=s"});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(on_setup(app).ok());
  // A second start's link, announced after the setup, goes the same way.
  deep_link::handle_command_line(app, {"tolvane", "io.tolvane:/other?x=1"});
  (void)app.emit(deep_link::kNewUrlEvent, Json("not a list"));
  (void)app.emit(deep_link::kNewUrlEvent, Json::array({"io.tolvane:/a", 5}));
  // Opening the database writes notes of its own; the login lines are these.
  std::string out;
  std::istringstream lines(testing::internal::GetCapturedStdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[oauth]", 0) == 0) out += line + "\n";
  }
  // Comparing the whole text also proves what is absent: the query with its code and state isn't
  // printed, and the two malformed events add no line. The list of "io.tolvane:/a" and 5 is
  // dropped as a whole, though its first entry is a string.
  EXPECT_EQ(out,
            "[oauth] link received: io.tolvane:/oauth/callback (login redirect, finishing the login)\n"
            "[oauth] link received: io.tolvane:/other (not the login redirect, ignored)\n");
  // The launch link's login is finished (here: refused, as no login was
  // started) and its outcome kept for the page.
  auto oauth = app.state<OAuthState>();
  std::optional<LoginEvent> outcome;
  // The outcome may arrive after on_setup has returned, hence the wait. It is copied out under
  // result_mutex, so the check below needs no lock.
  ASSERT_TRUE(tolvane::test::wait_until([&] {
    std::lock_guard lock(oauth->result_mutex);
    outcome = oauth->login_result;
    return outcome.has_value();
  }));
  EXPECT_EQ(outcome->error, "Couldn't finish the login: no login is waiting for this redirect (unknown state)");
}

TEST_F(SetupFixture, AFailedLinkRegistrationIsReportedAndStartUpGoesOn) {
  std::filesystem::create_directories(tmp_.path() / "data");
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // setup wants a folder of that name.
  std::ofstream(tmp_.path() / "data" / "applications") << "a file in the way";
  test::TestApp app{make_app()};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(on_setup(app).ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[oauth] couldn't register the io.tolvane: link handler: ", 0), 0u) << err;
  EXPECT_TRUE(app.state<DbState>());
}

TEST_F(SetupFixture, StopsWhenTheDirectoryOrTheDatabaseCannotBeMade) {
  std::filesystem::create_directories(tmp_.path() / "data");
  std::ofstream(app_dir()) << "a file where the directory should be";
  test::TestApp blocked{make_app()};
  auto status = on_setup(blocked);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("Couldn't create the directory " + app_dir().string() + ": ", 0), 0u) << status.error();
  EXPECT_FALSE(blocked.state<DbState>());

  // The first obstacle has to go, or the second app would stop at the directory again and not
  // reach the database.
  std::filesystem::remove(app_dir());
  std::filesystem::create_directories(app_dir() / "tolvane.db");  // a folder where the file should be
  test::TestApp broken{make_app()};
  status = on_setup(broken);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("Failed to open DB: ", 0), 0u) << status.error();
  EXPECT_FALSE(broken.state<DbState>());
  EXPECT_FALSE(broken.state<DbPath>());
}

TEST(ContextThread, BuildsTheContextOrGivesTheFailure) {
  std::vector<std::uint8_t> icon(32 * 32 * 4);
  generated::ContextData broken{"{}", icon, 32, 32, {}};
  testing::internal::CaptureStderr();
  auto ctx = build_context_on_own_thread(broken);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(err.find("the generated context is unusable: "), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SetupFixture, AnInterruptedSwapIsRestoredBeforeTheDatabaseOpens) {
  std::filesystem::create_directories(app_dir());
  const auto db_path = (app_dir() / "tolvane.db").string();
  testing::internal::CaptureStdout();
  {
    // The block destroys the connection before the rename, so the file that is moved already holds
    // the marker and is no longer in use here.
    auto old_db = database::open_db(db_path);
    ASSERT_TRUE(old_db.ok());
    ASSERT_TRUE(database::save_config(old_db->conn, "marker", "old").ok());
  }
  // An interrupted swap leaves the good database under the ".pre-sync" name and a broken file
  // under the proper one. The marker is in the former alone, so reading "old" below proves which
  // of the two was opened.
  std::filesystem::rename(db_path, db_path + ".pre-sync");
  std::ofstream(db_path) << "half of a pulled file";
  test::TestApp app{make_app()};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(on_setup(app).ok());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[vexa] found an interrupted sync; restoring the previous database\n"),
            std::string::npos);
  testing::internal::GetCapturedStdout();
  // Two results are nested here, the one of with_conn around the one of get_config, hence the two
  // checks and the double dereference.
  auto marker = app.state<DbState>()->with_conn([](GraphConnection& c) { return database::get_config(c, "marker"); });
  ASSERT_TRUE(marker && marker->ok());
  EXPECT_EQ(**marker, "old");
  // With the copy gone, the next start finds no interrupted sync to restore.
  EXPECT_FALSE(std::filesystem::exists(db_path + ".pre-sync"));
}

}  // namespace
