// The encrypted sync against a stand-in sync service on 127.0.0.1 and the
// real desktop keyring (scripts/test-session.sh): two devices, each with
// its own database, share one account.

#include "storage/vexa.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_http_server.hpp"
#include "platform/keyring.hpp"
#include "storage/archive.hpp"
#include "storage_helpers.hpp"
#include "test_support.hpp"

using namespace tolvane;
using namespace tolvane::vexa;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr const char* kWrong = "wrong passphrase, or the synced data is corrupt";
constexpr const char* kNothingPrepared = "Nothing prepared to push - press Push again.";

// Keeps one blob per accepted API key, as the service does; 401 for a key it
// does not know, 403 for an account whose address is not verified. A forced
// reply answers everything while it is set.
class SyncService {
 public:
  SyncService()
      : server_([this](const test::HttpRequest& r) { return answer(r); }) {}

  std::string url() const { return server_.url(); }
  std::vector<test::HttpRequest> requests() const { return server_.requests(); }
  // An empty optional ends the forced reply and brings the normal answers back.
  void force(std::optional<test::HttpReply> reply) {
    std::lock_guard lock(mutex_);
    forced_ = std::move(reply);
  }
  // Stores directly, without a request or a key check, so a test can plant contents that no device
  // has pushed.
  void put(const std::string& key, std::string blob) {
    std::lock_guard lock(mutex_);
    blobs_[key] = std::move(blob);
  }
  std::string blob(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An account without a blob reads as an empty string, and the lookup creates that empty entry.
    return blobs_[key];
  }

 private:
  // Holds the mutex for the whole answer, because the test body reads and changes the same blobs
  // and forced reply through the methods above.
  test::HttpReply answer(const test::HttpRequest& r) {
    std::lock_guard lock(mutex_);
    // Comes before the key check, so even an unknown key gets the forced reply.
    if (forced_) return *forced_;
    const std::string auth = r.header("authorization").value_or("");
    // A missing header or another scheme leaves the key empty, which ends in the 401 below.
    const std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    test::HttpReply reply;
    if (key == "unverified") {
      reply.status = 403;
    } else if (key != "key-a") {
      reply.status = 401;
      reply.body = "unknown key";
    } else if (r.method == "GET" && r.path() == "/api/sync/pull") {
      // With nothing stored this is an empty body rather than an error status; the client has to
      // recognise an empty server by it.
      reply.body = blobs_[key];
    } else if (r.method == "POST" && r.path() == "/api/sync/push") {
      blobs_[key] = r.body;
      reply.body = "{\"ok\":true}";
    } else {
      reply.status = 404;
    }
    return reply;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> blobs_;
  std::optional<test::HttpReply> forced_;
  // Declared last so that the mutex, blobs and forced reply exist before the server can call
  // answer(), and outlive it on destruction.
  test::LocalHttpServer server_;
};

// One installation: its own database and its own in-memory key state.
struct Device {
  explicit Device(const std::string& prefix, int ratings) {
    // make_db closes the file again before open_state opens it for the device.
    test::make_db(path.path, prefix, ratings);
    state = test::open_state(path.path);
  }
  std::string config(std::string_view key) {
    // The outer dereference needs an open database and the inner one a successful read, so this
    // must not be called after state->close().
    return *state->with_conn([&](GraphConnection& c) { return *database::get_config(c, key); });
  }
  Json status() { return vexa_get_status(*state, keys).value(); }

  // The order matters: path is initialised from dir, and since members are destroyed in reverse,
  // state is gone before the folder object is.
  test::TempDir dir;
  DbPath path{dir.file("tolvane.db")};
  std::unique_ptr<DbState> state;
  VexaKeyState keys;
  PendingPush pending;
};

class Sync : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no keyring outside the test session is touched.
    if (!std::getenv("TOLVANE_IN_TEST_SESSION")) GTEST_SKIP() << "needs scripts/test-session.sh";
    // The keyring is shared by the whole session, so entries left by an earlier test would
    // otherwise make a fresh device look set up.
    for (const char* account : {kSyncKeyAccount, kApiKeyAccount}) {
      ASSERT_TRUE(keyring::remove(kKeyringService, account).ok());
    }
  }
  SyncService service;
};

// The value, or a failure that shows the error text.
template <class T>
T must(Result<T> r) {
  // Records the failure but lets the test go on with an empty value, so the comparison around it
  // fails as well.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : T{};
}

std::string keyring_value(const char* account) {
  auto v = keyring::read(kKeyringService, account);
  // A failed read and an absent entry look the same here.
  return v && *v ? **v : "<none>";
}

}  // namespace

TEST(SyncMessages, ErrorAnswersGiveTheUsersText) {
  // For 401 and 403 the text is fixed and the body is ignored; for other statuses a non-empty body
  // is shown as it is, and an empty one falls back to the status number.
  EXPECT_EQ(vexa_error_message(401, "whatever"),
            "Your Tolvane Vexa API key is invalid, or was regenerated on the website - paste in the current one.");
  EXPECT_EQ(vexa_error_message(403, ""),
            "Please verify your Tolvane Vexa account's email address on the website before syncing.");
  EXPECT_EQ(vexa_error_message(500, ""), "Sync failed (HTTP 500).");
  EXPECT_EQ(vexa_error_message(502, "the service is down"), "the service is down");
}

TEST_F(Sync, RequestsCarryTheBearerKeyAndABareBody) {
  // 3 << 20 is 3,145,728 bytes, well below the upload limit but large enough to show how big
  // bodies are sent.
  ASSERT_TRUE(http_push(service.url(), "key-a", std::string(3 << 20, 'z')).ok());
  EXPECT_EQ(http_pull(service.url(), "key-a").value().size(), 3u << 20);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer key-a");
  EXPECT_EQ(requests[0].target, "/api/sync/push");
  EXPECT_FALSE(requests[0].header("content-type").has_value());
  // Some HTTP clients add an Expect header to large bodies on their own; the 3 MiB push would
  // reveal that.
  EXPECT_FALSE(requests[0].header("expect").has_value());
  EXPECT_EQ(requests[1].target, "/api/sync/pull");
}

TEST_F(Sync, ServiceAnswersAndBrokenExchanges) {
  EXPECT_EQ(http_pull(service.url(), "key-a").value(), "");  // nothing stored
  EXPECT_EQ(http_pull(service.url(), "other").error(),
            "Your Tolvane Vexa API key is invalid, or was regenerated on the website - paste in the current one.");
  EXPECT_EQ(http_pull(service.url(), "unverified").error(),
            "Please verify your Tolvane Vexa account's email address on the website before syncing.");
  test::HttpReply reply;
  reply.status = 500;
  service.force(reply);
  EXPECT_EQ(http_pull(service.url(), "key-a").error(), "Sync failed (HTTP 500).");
  EXPECT_EQ(http_push(service.url(), "key-a", "x").error(), "Sync failed (HTTP 500).");
  reply.status = 429;
  // With a body present, the service's own words replace the "Sync failed" text seen above.
  reply.body = "Too many syncs today";
  service.force(reply);
  EXPECT_EQ(http_pull(service.url(), "key-a").error(), "Too many syncs today");

  // A copy longer than anything a device may upload is refused while it is
  // read, before it fills memory.
  test::HttpReply huge;
  // One byte over the limit; the exact limit further down must still be accepted, which fixes the
  // boundary between the two.
  huge.filler_bytes = kUploadLimit + 1;
  service.force(huge);
  auto too_long = http_pull(service.url(), "key-a");
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error(), HasSubstr("larger than 25000000 bytes"));

  test::HttpReply exact;
  exact.filler_bytes = kUploadLimit;
  service.force(exact);
  EXPECT_EQ(http_pull(service.url(), "key-a").value().size(), kUploadLimit);

  // Relies on nothing listening on port 1, so the connection itself fails and no HTTP status
  // exists to report.
  EXPECT_THAT(http_pull("http://127.0.0.1:1", "key-a").error(), StartsWith("Network error: "));
}

// Device A sets up the account and pushes; device B unlocks with the same
// passphrase and pulls A's database.
TEST_F(Sync, TwoDevicesShareOneDatabase) {
  // Different prefixes and counts, so the ids show at any point whose data a device holds.
  Device a("a", 6), b("b", 2);
  EXPECT_EQ(vexa_unlock(*a.state, a.keys, service.url(), "pass").error(), "Paste your Tolvane Vexa API key first.");
  // The surrounding blanks and the newline are trimmed before the key is stored, as the next check
  // shows.
  ASSERT_TRUE(vexa_set_api_key(*a.state, "  key-a \n").ok());
  EXPECT_EQ(keyring_value(kApiKeyAccount), "key-a");
  EXPECT_EQ(a.status().dump(), "{\"has_api_key\":true,\"unlocked\":false}");
  EXPECT_EQ(vexa_prepare_push(*a.state, a.path, a.keys, a.pending).error(), "Enter your Vexa passphrase first.");
  EXPECT_EQ(vexa_unlock(*a.state, a.keys, service.url(), "").error(), "Enter a passphrase.");

  // Two spaces are a valid passphrase: unlike the API key it is not trimmed, and only the empty
  // one is refused.
  EXPECT_EQ(must(vexa_unlock(*a.state, a.keys, service.url(), "  ")),
            "Passphrase set. Nothing on the server yet - press \"Push\" to upload this device's data.");
  const std::string first_salt = a.config(kSaltConfig);
  // Unlocking again with another passphrase works because the server holds no blob yet that it
  // would have to open.
  ASSERT_TRUE(vexa_unlock(*a.state, a.keys, service.url(), "correct horse").ok());
  const std::string salt = a.config(kSaltConfig);
  EXPECT_THAT(salt, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(salt, first_salt);  // a new salt each time while the server is empty
  EXPECT_EQ(a.status().dump(), "{\"has_api_key\":true,\"unlocked\":true}");

  auto preview = vexa_prepare_push(*a.state, a.path, a.keys, a.pending);
  ASSERT_TRUE(preview.ok()) << preview.error();
  std::vector<std::string> keys;
  for (auto it = preview->begin(); it != preview->end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names: the fields must come out in this order, not sorted
  // alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"upload_bytes", "limit_bytes", "too_large", "deleted", "db_bytes_before",
                                            "db_bytes_after"}));
  EXPECT_EQ((*preview)["limit_bytes"], 25000000);
  EXPECT_EQ((*preview)["too_large"], false);
  EXPECT_EQ(test::ids_in(*a.state), test::expected_ids("a", 6));  // open again after archiving
  EXPECT_EQ(must(vexa_push(*a.state, a.pending, service.url())), "Pushed. The server now has this device's data.");
  // The successful push used up the prepared upload, so a second press must not send it again.
  EXPECT_EQ(vexa_push(*a.state, a.pending, service.url()).error(), kNothingPrepared);
  const std::string blob = service.blob("key-a");
  // The previewed size is that of the sealed blob which is really sent, not that of the database.
  EXPECT_EQ(blob.size(), (*preview)["upload_bytes"].get<std::size_t>());
  // The blob starts with the raw 16 bytes that the settings keep as 32 hex digits; this is where
  // device B will find the salt.
  EXPECT_EQ(crypto::to_hex(reinterpret_cast<const std::uint8_t*>(blob.data()), 16), salt);

  // B: a wrong passphrase changes nothing; the right one takes the salt.
  // Both devices share this session's keyring: B starts without A's key.
  ASSERT_TRUE(keyring::remove(kKeyringService, kSyncKeyAccount).ok());
  ASSERT_TRUE(vexa_set_api_key(*b.state, "key-a").ok());
  EXPECT_EQ(vexa_pull(*b.state, b.path, b.keys, service.url()).error(), "Enter your Vexa passphrase first.");
  // The trailing space makes it a different passphrase, so the key derived from it cannot open A's
  // blob.
  EXPECT_EQ(vexa_unlock(*b.state, b.keys, service.url(), "correct horse ").error(), kWrong);
  // The salt is saved only once the blob has opened; a failed attempt leaves neither a salt nor a
  // key behind.
  EXPECT_EQ(b.config(kSaltConfig), "");
  EXPECT_EQ(b.status()["unlocked"], false);
  EXPECT_EQ(must(vexa_unlock(*b.state, b.keys, service.url(), "correct horse")),
            "Unlocked. Press \"Pull\" to replace this device's data with the synced copy, or \"Push\" to upload this "
            "device's data.");
  // B takes over the salt from the blob instead of making a new one, so both devices end up with
  // the same key.
  EXPECT_EQ(b.config(kSaltConfig), salt);
  EXPECT_EQ(must(vexa_pull(*b.state, b.path, b.keys, service.url())), "Pulled. This device now has the synced data.");
  EXPECT_EQ(test::ids_in(*b.state), test::expected_ids("a", 6));

  // A blob that is not ours changes nothing on B.
  service.put("key-a", std::string(100, 'x'));
  // 100 bytes are enough to pass the length check, so the refusal comes from the failed
  // decryption.
  EXPECT_EQ(vexa_pull(*b.state, b.path, b.keys, service.url()).error(), kWrong);
  EXPECT_EQ(test::ids_in(*b.state), test::expected_ids("a", 6));
  service.put("key-a", "");
  EXPECT_EQ(vexa_pull(*b.state, b.path, b.keys, service.url()).error(),
            "There's nothing on the server yet. Push from a device first.");

  // Removes the API key, the sync key and the salt together; the keyring part affects every device
  // object in this session.
  ASSERT_TRUE(vexa_disconnect(*b.state, b.keys).ok());
  EXPECT_EQ(b.status().dump(), "{\"has_api_key\":false,\"unlocked\":false}");
  EXPECT_EQ(keyring_value(kSyncKeyAccount), "<none>");
  EXPECT_EQ(b.config(kSaltConfig), "");
}

// A sealed copy of damaged or hostile contents, under the right key, is
// refused and leaves the local database open and as it was.
TEST_F(Sync, DamagedPulledContentsLeaveTheLocalDatabase) {
  Device d("local", 3);
  ASSERT_TRUE(vexa_set_api_key(*d.state, "key-a").ok());
  ASSERT_TRUE(vexa_unlock(*d.state, d.keys, service.url(), "pw").ok());
  // Sealing with the device's own key and salt gets the contents past decryption, so the later
  // steps of the pull have to refuse them.
  const auto key = *d.keys.get();
  const std::string salt = *crypto::from_hex(d.config(kSaltConfig));
  const std::string good_gzip = *storage::gzip(std::string(4096, 'q'));
  // A gzip stream that lacks its last 20 bytes, the gzip signature followed by junk, and bytes
  // without the signature that are no tar either.
  for (const std::string& payload :
       {good_gzip.substr(0, good_gzip.size() - 20), std::string("\x1f\x8b") + "bomb?", std::string("not a tar")}) {
    service.put("key-a", *crypto::encrypt_with_key(key, salt, payload));
    testing::internal::CaptureStderr();
    auto pulled = vexa_pull(*d.state, d.path, d.keys, service.url());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pulled.ok());
    EXPECT_FALSE(pulled.error().empty());
    // Reading the ids also proves that the database is open again after each refused pull.
    EXPECT_EQ(test::ids_in(*d.state), test::expected_ids("local", 3));
  }
}

TEST_F(Sync, PreparedUploadsAreConsumedAndBounded) {
  Device d("d", 2);
  ASSERT_TRUE(vexa_set_api_key(*d.state, "key-a").ok());
  ASSERT_TRUE(vexa_unlock(*d.state, d.keys, service.url(), "pw").ok());

  // The last argument replaces the default upload limit, so a small database is already too large
  // at 1000 bytes.
  auto too_large = vexa_prepare_push(*d.state, d.path, d.keys, d.pending, 1000);
  ASSERT_TRUE(too_large.ok()) << too_large.error();
  // Being too large is reported in the preview and not as an error, but nothing is kept to push,
  // as the push below shows.
  EXPECT_EQ((*too_large)["too_large"], true);
  EXPECT_GT((*too_large)["upload_bytes"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(vexa_push(*d.state, d.pending, service.url()).error(), kNothingPrepared);

  ASSERT_TRUE(vexa_prepare_push(*d.state, d.path, d.keys, d.pending).ok());
  test::HttpReply down;
  down.status = 503;
  service.force(down);
  EXPECT_EQ(vexa_push(*d.state, d.pending, service.url()).error(), "Sync failed (HTTP 503).");
  service.force(std::nullopt);
  // The failed push consumed the upload too, so trying again needs a new preparation.
  EXPECT_EQ(vexa_push(*d.state, d.pending, service.url()).error(), kNothingPrepared);

  // A push without an API key keeps what was prepared.
  ASSERT_TRUE(vexa_prepare_push(*d.state, d.path, d.keys, d.pending).ok());
  ASSERT_TRUE(keyring::remove(kKeyringService, kApiKeyAccount).ok());
  // The missing key is noticed before the prepared upload is taken, which is why the last push
  // succeeds without preparing again.
  EXPECT_EQ(vexa_push(*d.state, d.pending, service.url()).error(), "Paste your Tolvane Vexa API key first.");
  ASSERT_TRUE(vexa_set_api_key(*d.state, "key-a").ok());
  EXPECT_TRUE(vexa_push(*d.state, d.pending, service.url()).ok());
}

TEST_F(Sync, StoredSaltMustBeSixteenHexBytes) {
  Device d("d", 1);
  ASSERT_TRUE(vexa_set_api_key(*d.state, "key-a").ok());
  // Unlocking first makes sure a key is present, so that the salt is the only thing left to fail.
  ASSERT_TRUE(vexa_unlock(*d.state, d.keys, service.url(), "pw").ok());
  // Empty, an odd number of digits, the right length with non-hex letters, 15 bytes and 17 bytes.
  for (const char* salt : {"", "abc", "zz112233445566778899aabbccddeeff", "00112233445566778899aabbccddee",
                           "00112233445566778899aabbccddeeff00"}) {
    // save_salt stores the text unchecked; the check happens when a push is prepared.
    ASSERT_TRUE(save_salt(*d.state, salt).ok());
    EXPECT_EQ(vexa_prepare_push(*d.state, d.path, d.keys, d.pending).error(),
              "corrupt local salt - try disconnecting and unlocking again")
        << salt;
  }
}

TEST_F(Sync, KeyringEntriesOfTheSyncKey) {
  // 64 hex digits stand for a 32-byte key.
  const std::string valid(64, 'a');
  ASSERT_TRUE(keyring::write(kKeyringService, kSyncKeyAccount, valid).ok());
  // A new key state behaves like a program start: it holds no key yet, and the first get() looks
  // in the keyring.
  VexaKeyState at_start;
  auto key = at_start.get();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(crypto::to_hex(key->data(), key->size()), valid);

  // One byte short, the right length without hex digits, and plain text: each counts as no key
  // instead of raising an error.
  for (const std::string& bad : {std::string(62, 'a'), std::string(64, 'g'), std::string("not hex")}) {
    ASSERT_TRUE(keyring::write(kKeyringService, kSyncKeyAccount, bad).ok());
    VexaKeyState keys;
    EXPECT_FALSE(keys.get().has_value()) << bad;
    // The keyring is asked once per run: a valid entry written later is not seen.
    ASSERT_TRUE(keyring::write(kKeyringService, kSyncKeyAccount, valid).ok());
    EXPECT_FALSE(keys.get().has_value()) << bad;
  }
  // Clearing drops the key held in memory as well as the keyring entry that the loop wrote last.
  ASSERT_TRUE(at_start.clear().ok());
  EXPECT_FALSE(at_start.get().has_value());
  EXPECT_EQ(keyring_value(kSyncKeyAccount), "<none>");
}

// An older database kept the API key in its settings: the first read moves
// it into the keyring.
TEST_F(Sync, AnOldSettingsApiKeyMovesIntoTheKeyring) {
  Device d("d", 0);
  // Written straight into the settings, because vexa_set_api_key would put the key into the
  // keyring.
  d.state->with_conn([](GraphConnection& c) { return database::save_config(c, kApiKeyConfig, "key-old").ok(); });
  EXPECT_EQ(d.status()["has_api_key"], true);
  EXPECT_EQ(read_api_key(*d.state).value(), "key-old");
  EXPECT_EQ(keyring_value(kApiKeyAccount), "key-old");
  // The old setting is emptied once the key has moved, so the key is not left in the database
  // file.
  EXPECT_EQ(d.config(kApiKeyConfig), "");
  EXPECT_EQ(d.status()["has_api_key"], true);

  d.state->close();
  // The key is in the keyring by now, yet reading it still needs the open database, because the
  // old setting is consulted as well.
  EXPECT_EQ(read_api_key(*d.state).error(), "database is busy");
  EXPECT_EQ(vexa_set_api_key(*d.state, "k").error(), "database is busy");
  EXPECT_EQ(vexa_get_status(*d.state, d.keys).error(), "database is busy");
  EXPECT_EQ(vexa_disconnect(*d.state, d.keys).error(), "database is busy");
}

// Run only by DisconnectReportsAKeyringThatKeepsTheKeys, in a process whose
// session bus cannot be reached, so every keyring call fails.
TEST(SyncWithoutKeyring, DISABLED_DisconnectReportsTheKeyring) {
  Device d("d", 0);
  ASSERT_TRUE(save_salt(*d.state, "00112233445566778899aabbccddeeff").ok());
  auto done = vexa_disconnect(*d.state, d.keys);
  ASSERT_FALSE(done.ok());
  // The keyring error is reported only after the remaining steps have run, so one failure does not
  // leave the salt behind.
  EXPECT_THAT(done.error(), StartsWith("couldn't remove the API key from the keyring: "));
  EXPECT_EQ(d.config(kSaltConfig), "");  // the rest was still done
  EXPECT_FALSE(d.keys.get().has_value());
}

TEST(SyncWithoutKeyring, DisconnectReportsAKeyringThatKeepsTheKeys) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The bus address is set for the child process only, so this process and its other tests keep
  // their keyring. The filter must match the disabled test's full name and change along with it.
  const std::string command = "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '" + self +
                              "' --gtest_also_run_disabled_tests "
                              "--gtest_filter=SyncWithoutKeyring.DISABLED_DisconnectReportsTheKeyring >/dev/null 2>&1";
  // gtest exits with a non-zero status when a test fails, which is how the child's result gets
  // here while its output is discarded.
  EXPECT_EQ(std::system(command.c_str()), 0);
}
