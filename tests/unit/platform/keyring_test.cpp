// The desktop keyring, for real: gnome-keyring's Secret Service in the
// private session bus of scripts/test-session.sh. Entries must be the same
// ones other keyring clients see under (service, username).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/keyring.hpp"

namespace {

namespace keyring = tolvane::keyring;

bool in_test_session() { return std::getenv("TOLVANE_IN_TEST_SESSION") != nullptr; }

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "needs scripts/test-session.sh";
  }
  const std::string service = "io.tolvane.test";
};

TEST_F(Keyring, WriteReadReplaceRemove) {
  ASSERT_TRUE(keyring::remove(service, "token").ok());
  auto none = keyring::read(service, "token");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);

  const std::string secret = "eyJhbGciOi.j\xc3\xa9.sig with spaces";
  ASSERT_TRUE(keyring::write(service, "token", secret).ok());
  EXPECT_EQ(*keyring::read(service, "token"), secret);
  ASSERT_TRUE(keyring::write(service, "token", "second").ok());
  EXPECT_EQ(*keyring::read(service, "token"), "second");

  // Entries are told apart by both attributes.
  ASSERT_TRUE(keyring::write(service, "other", "o").ok());
  ASSERT_TRUE(keyring::write("io.tolvane.elsewhere", "token", "e").ok());
  EXPECT_EQ(*keyring::read(service, "token"), "second");

  ASSERT_TRUE(keyring::remove(service, "token").ok());
  EXPECT_FALSE(*keyring::read(service, "token"));
  EXPECT_EQ(*keyring::read(service, "other"), "o");
  // Removing what is not there is not an error.
  EXPECT_TRUE(keyring::remove(service, "token").ok());
}

TEST_F(Keyring, EntriesAreSharedWithOtherKeyringClients) {
  ASSERT_TRUE(keyring::write(service, "shared", "from-us").ok());
  EXPECT_EQ(run("secret-tool lookup service " + service + " username shared"), "from-us");
  run("printf from-them | secret-tool store --label=x service " + service + " username theirs");
  EXPECT_EQ(*keyring::read(service, "theirs"), "from-them");
}

TEST(KeyringUnavailable, FailsWithATextInsteadOfHanging) {
  // No session bus to reach (and none to start without a display): the call
  // must come back with an error.
  if (!in_test_session()) GTEST_SKIP() << "needs scripts/test-session.sh";
  std::string self = run("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  if (!self.empty() && self.back() == '\n') self.pop_back();
  if (std::getenv("KEYRING_TEST_CHILD")) {
    auto r = keyring::read("io.tolvane.test", "x");
    std::printf("%s\n", r.ok() ? "ok" : r.error().c_str());
    std::exit(0);
  }
  std::string out = run("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY KEYRING_TEST_CHILD=1 " + self +
                        " --gtest_filter=KeyringUnavailable.* 2>/dev/null | grep '^keyring'");
  EXPECT_EQ(out.rfind("keyring read failed: ", 0), 0u) << out;
}

}  // namespace
