// The account commands against the reference AT Protocol server (started on
// 127.0.0.1 by the harness, with its own identity directory) and the real
// desktop keyring: app-password login through identity resolution, publish,
// delete, a pull of more than two pages, refresh after an expired token,
// logout.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "atp/commands.hpp"
#include "atp/xrpc.hpp"
#include "database/ratings.hpp"
#include "local_http_server.hpp"
#include "oauth_browser.hpp"
#include "pds_server.hpp"
#include "platform/http.hpp"
#include "platform/keyring.hpp"
#include "platform/url.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using nlohmann::json;

test::PdsServer* g_pds = nullptr;
std::string g_why_not;

class PdsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("TOLVANE_IN_TEST_SESSION")) {
      g_why_not = "needs the keyring of scripts/test-session.sh";
      return;
    }
    server_ = test::PdsServer::start(g_why_not);
    g_pds = server_.get();
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<test::PdsServer> server_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PdsEnvironment);

oauth::SecretSlot memory_slot() {
  auto value = std::make_shared<std::optional<std::string>>();
  return {[value]() -> Result<std::optional<std::string>> { return *value; },
          [value](const std::string& s) -> Status {
            *value = s;
            return {};
          },
          [value]() -> Status {
            value->reset();
            return {};
          }};
}

std::string form_encoded(const std::string& text) {
  return url::serialize_form({{"x", text}}).substr(2);
}

// Each row of the statement as first cell -> the other cells joined by "|".
std::map<std::string, std::string> rows_by_first_cell(DbState& db, std::string_view statement) {
  std::map<std::string, std::string> out;
  auto rows = db.with_conn([&](GraphConnection& c) { return database::run(c, statement); });
  for (const auto& row : rows->value()) {
    std::string v;
    for (std::size_t i = 1; i < row.size(); ++i) v += (i > 1 ? "|" : "") + cell::text(row[i]);
    out[cell::text(row[0])] = v;
  }
  return out;
}

// A store, an OAuth client whose identity look-ups go to the test servers,
// and the commands' context.
struct World {
  test::TempDir dir;
  DbState db;
  std::shared_ptr<oauth::OAuth> oauth;
  std::unique_ptr<atp::AtpContext> ctx;

  // A loopback client id (the server derives its metadata from the id
  // itself) when `loopback_client`, so that an OAuth login needs no
  // published metadata document.
  explicit World(bool loopback_client = false) : db(database::open_db(dir.file("t.db")).value()) {
    auto config = oauth::ClientConfig::defaults();
    if (loopback_client) {
      config.redirect_uri = "http://127.0.0.1/callback";
      config.client_id = "http://localhost?redirect_uri=" + form_encoded(config.redirect_uri) +
                         "&scope=" + form_encoded(config.scope);
    }
    config.network.plc_directory = g_pds->plc_url();
    config.network.doh_url = g_pds->empty_doh_url();
    config.network.handle_well_known = g_pds->handle_site_template();
    config.network.allow_http_loopback = true;
    oauth = oauth::OAuth::create(dir.path() / "oauth", config, memory_slot()).value();
    ctx = std::make_unique<atp::AtpContext>(db, *oauth);
    // Identifiers that name no account go to the test server, never outside.
    ctx->default_pds_base = g_pds->pds_url();
    (void)keyring::remove("io.tolvane.atp", "access_jwt");
    (void)keyring::remove("io.tolvane.atp", "refresh_jwt");
  }

  std::string setting(std::string_view key) {
    return db.with_conn([&](GraphConnection& c) { return database::get_config(c, key); })->value();
  }
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db.with_conn([&](GraphConnection& c) { return database::save_config(c, key, value); })->ok());
  }
  void save_local(const std::string& id) {
    RatingData r;
    r.id = id;
    r.enjoyment = 3;
    r.time = 1000;
    ASSERT_TRUE(db.with_conn([&](GraphConnection& c) { return database::save_rating(c, r); })->ok());
  }
  // ratingId -> "enjoyment|time|tags|review|explicit|public|at_uri"
  std::map<std::string, std::string> ratings() {
    return rows_by_first_cell(db,
                              "MATCH (r:RATING) RETURN r.ratingId, r.enjoyment, r.time, r.tags, r.review_text, "
                              "r.is_explicit_review, r.is_public, r.at_uri");
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_pds) << g_why_not;  // setup installs the server: missing is a failure
  }
};

std::string keyring_entry(const char* account) {
  auto r = keyring::read("io.tolvane.atp", account);
  return r.ok() && *r ? **r : "";
}

json list_collection(const std::string& did) {
  http::Request r;
  r.url = g_pds->pds_url() + "/xrpc/com.atproto.repo.listRecords?repo=" + did + "&collection=io.tolvane.rating&limit=100";
  return json::parse(http::send(r)->body);
}

TEST_F(Commands, AppPasswordAccountFromLoginToLogout) {
  World s;
  auto alice = g_pds->create_account("alice");

  auto wrong = atp::atp_login(*s.ctx, alice.handle, "not-the-password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Invalid handle or app password.");
  EXPECT_EQ(s.setting("atp_did"), "");

  // Mixed case: the handle is resolved (DNS knows nothing here; the
  // handle's site answers) and the password goes to the server its DID names.
  auto login = atp::atp_login(*s.ctx, "Alice.Test", alice.app_password);
  ASSERT_TRUE(login.ok()) << login.error();
  EXPECT_EQ(login->dump(), R"({"did":")" + alice.did + R"(","handle":"alice.test"})");
  EXPECT_EQ(s.setting("atp_did"), alice.did);
  EXPECT_EQ(s.setting("atp_handle"), "alice.test");
  EXPECT_EQ(s.setting("atp_auth"), "");
  EXPECT_EQ(s.setting("atp_pds"), g_pds->pds_url());
  EXPECT_FALSE(keyring_entry("access_jwt").empty());
  EXPECT_FALSE(keyring_entry("refresh_jwt").empty());
  EXPECT_EQ(s.setting("atp_access_jwt"), "");
  EXPECT_EQ(atp::get_atp_session_command(s.db)->dump(), login->dump());

  // Publish, then the record as the server keeps it.
  atp::PostRatingParams params{"https://www.Example.com/page/", -2, {"Music", "x"}, std::string(""), true};
  auto uri = atp::atp_post_rating(*s.ctx, params);
  ASSERT_TRUE(uri.ok()) << uri.error();
  const std::string at_uri = uri->get<std::string>();
  EXPECT_EQ(at_uri.rfind("at://" + alice.did + "/io.tolvane.rating/", 0), 0u) << at_uri;
  auto listed = list_collection(alice.did);
  ASSERT_EQ(listed["records"].size(), 1u);
  auto value = listed["records"][0]["value"];
  EXPECT_EQ(value["url"], "https://www.Example.com/page/");
  EXPECT_EQ(value["enjoyment"], -2);
  EXPECT_EQ(value["tags"], json({"Music", "x"}));
  EXPECT_EQ(value["reviewText"], "");
  EXPECT_EQ(value["isExplicitReview"], true);
  EXPECT_EQ(value["$type"], "io.tolvane.rating");

  // An expired access token (400 ExpiredToken there) is renewed once.
  const std::string expired = g_pds->expired_copy(keyring_entry("access_jwt"));
  ASSERT_TRUE(keyring::write("io.tolvane.atp", "access_jwt", expired).ok());
  auto after_refresh = atp::atp_post_rating(*s.ctx, {"https://example.org/2", 5, {}, std::nullopt, false});
  ASSERT_TRUE(after_refresh.ok()) << after_refresh.error();
  EXPECT_NE(keyring_entry("access_jwt"), expired);
  EXPECT_FALSE(keyring_entry("access_jwt").empty());

  // Delete: the record, then the local rating.
  const std::string local_id = alice.did + ":example.com/page";
  s.save_local(local_id);
  ASSERT_TRUE(atp::atp_delete_atmosphere_rating(*s.ctx, local_id, at_uri).ok());
  EXPECT_EQ(s.ratings().count(local_id), 0u);
  EXPECT_EQ(list_collection(alice.did)["records"].size(), 1u);

  // Logout forgets everything.
  auto out = atp::atp_logout(*s.ctx);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->is_null());
  EXPECT_TRUE(atp::get_atp_session_command(s.db)->is_null());
  EXPECT_EQ(s.setting("atp_did"), "");
  EXPECT_EQ(s.setting("atp_pds"), "");
  EXPECT_EQ(keyring_entry("access_jwt"), "");
  EXPECT_EQ(keyring_entry("refresh_jwt"), "");
}

TEST_F(Commands, IdentifiersReachTheServerTheirIdentityNames) {
  World s;
  auto carol = g_pds->create_account("carol");
  // By DID.
  auto by_did = atp::atp_login(*s.ctx, carol.did, carol.app_password);
  ASSERT_TRUE(by_did.ok()) << by_did.error();
  EXPECT_EQ((*by_did)["handle"], "carol.test");
  // An e-mail address names no account: it goes to the default server as it is.
  auto by_mail = atp::atp_login(*s.ctx, "carol@mail.test", carol.password);
  ASSERT_TRUE(by_mail.ok()) << by_mail.error();
  EXPECT_EQ((*by_mail)["did"], carol.did);
  // An account stored before its server was kept: the server its DID names.
  s.set("atp_pds", "");
  auto published = atp::atp_post_rating(*s.ctx, {"https://c.example", 2, {}, std::nullopt, false});
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(list_collection(carol.did)["records"].size(), 1u);
  // A handle that resolves nowhere is not sent anywhere.
  auto unknown = atp::atp_login(*s.ctx, "nobody.test", "pw");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("Couldn't find the server of nobody.test: ", 0), 0u) << unknown.error();
}

TEST_F(Commands, DeleteRefusesARecordOfAnotherAccount) {
  World s;
  auto dave = g_pds->create_account("dave");
  auto erin = g_pds->create_account("erin");
  // A record of erin's.
  atp::AtpSession erin_session{erin.did, erin.handle, erin.access_jwt, erin.refresh_jwt, g_pds->pds_url()};
  auto erin_uri = atp::post_record(erin_session, {"https://e.example", 1, {}, std::nullopt, false});
  ASSERT_TRUE(erin_uri.ok()) << erin_uri.error();

  ASSERT_TRUE(atp::atp_login(*s.ctx, dave.handle, dave.app_password).ok());
  const std::string local_id = dave.did + ":e.example";
  s.save_local(local_id);
  auto refused = atp::atp_delete_atmosphere_rating(*s.ctx, local_id, *erin_uri);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Can't delete " + *erin_uri + ": it is not a rating record of the connected account (" +
                                 dave.did + ").");
  EXPECT_EQ(s.ratings().count(local_id), 1u);
  EXPECT_EQ(list_collection(erin.did)["records"].size(), 1u);

  auto malformed = atp::atp_delete_atmosphere_rating(*s.ctx, local_id, "at://" + dave.did + "/io.tolvane.rating/");
  EXPECT_EQ(malformed.error(), "Invalid AT-URI: at://" + dave.did + "/io.tolvane.rating/");
  EXPECT_EQ(s.ratings().count(local_id), 1u);
}

TEST_F(Commands, PullBringsEveryPageBackTheSameWayTwice) {
  World s;
  auto frank = g_pds->create_account("frank");
  atp::AtpSession direct{frank.did, frank.handle, frank.access_jwt, frank.refresh_jwt, g_pds->pds_url()};
  const int kRecords = 205;  // three pages of 100
  for (int i = 0; i < kRecords; ++i) {
    atp::PostRatingParams p{"https://www.example.com/item/" + std::to_string(i) + "/", i % 11 - 5,
                            {"Tag" + std::to_string(i % 3)}, i % 2 ? std::optional<std::string>("r") : std::nullopt,
                            i % 5 == 0};
    ASSERT_TRUE(atp::post_record(direct, p).ok());
  }
  ASSERT_TRUE(atp::atp_login(*s.ctx, frank.handle, frank.app_password).ok());
  auto pulled = atp::atp_sync_ratings(*s.ctx);
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(*pulled, kRecords);
  auto once = s.ratings();
  ASSERT_EQ(once.size(), static_cast<std::size_t>(kRecords));
  const std::string id7 = frank.did + ":example.com/item/7";
  ASSERT_EQ(once.count(id7), 1u);
  // enjoyment|time|tags|review|explicit|public|at_uri
  EXPECT_EQ(once[id7].substr(0, 3), "2|1");
  EXPECT_NE(once[id7].find("|[tag1]|r|False|True|at://" + frank.did + "/io.tolvane.rating/"), std::string::npos)
      << once[id7];

  ASSERT_TRUE(atp::atp_sync_ratings(*s.ctx).ok());
  EXPECT_EQ(s.ratings(), once);
}

// A server that never stops offering pages: the pull saves each group as it
// fills, and ends with an error once a cursor comes back, keeping the
// groups saved before it.
TEST_F(Commands, PullFromAServerWhosePagesNeverEndStopsAndKeepsWhatItSaved) {
  World s;
  auto heidi = g_pds->create_account("heidi");
  ASSERT_TRUE(atp::atp_login(*s.ctx, heidi.handle, heidi.app_password).ok());
  // Pages of 100 under cursors c1, c2, ... c12, then c6 again.
  test::LocalHttpServer looping([&](const test::HttpRequest& req) {
    auto at = req.target.find("&cursor=c");
    const int page = at == std::string::npos ? 0 : std::stoi(req.target.substr(at + 9));
    json records = json::array();
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(page * 100 + i);
      records.push_back({{"uri", "at://" + heidi.did + "/io.tolvane.rating/" + n},
                         {"value", {{"url", "https://loop.example/" + n}, {"enjoyment", 1}}}});
    }
    const int next = page < 12 ? page + 1 : 6;
    return test::HttpReply::json(200, json{{"records", records}, {"cursor", "c" + std::to_string(next)}}.dump());
  });
  s.set("atp_pds", looping.url());
  testing::internal::CaptureStdout();
  auto pulled = atp::atp_sync_ratings(*s.ctx);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error(), "List failed: the server gave the same cursor twice, so its pages would never end.");
  EXPECT_EQ(looping.requests().size(), 13u);
  // 1,300 listed: the first group of 1,000 was saved while the listing went on.
  EXPECT_EQ(s.ratings().size(), atp::kPullGroup);
}

TEST_F(Commands, OAuthAccountPublishesDeletesAndPullsThroughItsSession) {
  World s(true);
  auto grace = g_pds->create_account("grace");
  auto link = s.oauth->client().authorize(grace.handle);
  ASSERT_TRUE(link.ok()) << link.error();
  auto redirect = test::Browser(g_pds->pds_url()).approve(*link, grace.handle, grace.password, grace.did);
  ASSERT_TRUE(redirect.ok()) << redirect.error();
  oauth::CallbackParams params;
  for (auto& [k, v] : url::parse(*redirect)->query_pairs()) {
    if (k == "code") params.code = v;
    if (k == "state") params.state = v;
    if (k == "iss") params.iss = v;
  }
  ASSERT_TRUE(s.oauth->finish(params).ok());
  s.set("atp_did", grace.did);
  s.set("atp_handle", grace.handle);
  s.set("atp_auth", "oauth");

  auto uri = atp::atp_post_rating(*s.ctx, {"https://g.example/x", 6, {"Tag"}, std::nullopt, false});
  ASSERT_TRUE(uri.ok()) << uri.error();
  EXPECT_EQ(uri->get<std::string>().rfind("at://" + grace.did + "/io.tolvane.rating/", 0), 0u);
  EXPECT_FALSE(list_collection(grace.did)["records"][0]["value"].contains("reviewText"));

  auto pulled = atp::atp_sync_ratings(*s.ctx);
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(*pulled, 1);
  const std::string id = grace.did + ":g.example/x";
  ASSERT_EQ(s.ratings().count(id), 1u);

  // A server refusal reads as the OAuth path words it; nothing is lost.
  auto refused = atp::atp_delete_atmosphere_rating(*s.ctx, id, "at://" + grace.did + "/io.tolvane.rating/no such key!");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Delete failed: ", 0), 0u) << refused.error();
  EXPECT_EQ(s.ratings().count(id), 1u);

  ASSERT_TRUE(atp::atp_delete_atmosphere_rating(*s.ctx, id, uri->get<std::string>()).ok());
  EXPECT_EQ(s.ratings().count(id), 0u);
  EXPECT_TRUE(list_collection(grace.did)["records"].empty());

  // A database naming another account: this device's session is not its.
  s.set("atp_did", "did:plc:someoneelse");
  EXPECT_EQ(atp::atp_post_rating(*s.ctx, {"u", 1, {}, std::nullopt, false}).error(),
            "Your account isn't connected on this device yet. Connect it in the Data tab.");
  s.set("atp_did", grace.did);

  ASSERT_TRUE(atp::atp_logout(*s.ctx).ok());
  EXPECT_FALSE(s.oauth->store().current());
  EXPECT_EQ(s.setting("atp_auth"), "");
}

TEST_F(Commands, NothingHappensWithoutAConnectedAccount) {
  World s;
  s.save_local("Tolvane:example.com");
  EXPECT_EQ(atp::atp_post_rating(*s.ctx, {"u", 1, {}, std::nullopt, false}).error(), "Not logged in.");
  EXPECT_EQ(atp::atp_delete_atmosphere_rating(*s.ctx, "Tolvane:example.com", "at://did:plc:x/io.tolvane.rating/k")
                .error(),
            "Not logged in.");
  EXPECT_EQ(s.ratings().size(), 1u);
  EXPECT_EQ(atp::atp_sync_ratings(*s.ctx).error(), "Not logged in.");
  // Logging out while nothing is connected is fine.
  EXPECT_TRUE(atp::atp_logout(*s.ctx).ok());

  // An OAuth account with no session on this device.
  s.set("atp_did", "did:plc:elsewhere");
  s.set("atp_auth", "oauth");
  EXPECT_EQ(atp::atp_post_rating(*s.ctx, {"u", 1, {}, std::nullopt, false}).error(),
            "Your account isn't connected on this device yet. Connect it in the Data tab.");
  EXPECT_EQ(atp::atp_sync_ratings(*s.ctx).error(),
            "Your account isn't connected on this device yet. Connect it in the Data tab.");

  s.db.close();
  EXPECT_EQ(atp::atp_post_rating(*s.ctx, {"u", 1, {}, std::nullopt, false}).error(), "database is busy (syncing)");
  EXPECT_EQ(atp::atp_logout(*s.ctx).error(), "database is busy (syncing)");
}

}  // namespace

namespace {

std::string read_all(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

atp::AtpRatingRecord listed(std::string url, std::optional<std::string> created_at, std::string rkey) {
  atp::AtpRatingRecord r;
  r.uri = "at://did:plc:me/io.tolvane.rating/" + rkey;
  r.value.url = std::move(url);
  r.value.enjoyment = 4;
  r.value.tags = {"Music"};
  r.value.created_at = std::move(created_at);
  return r;
}

}  // namespace

// Groups of two, so that a group boundary falls between a record and the one
// that merges with it. Needs neither server nor keyring.
TEST(SavePulled, SavesEachRecordAndLogsItsLinesInOrder) {
  test::TempDir dir;
  DbState db(database::open_db(dir.file("t.db")).value());
  RatingData local;
  local.id = "did:plc:me:example.com/b";
  local.enjoyment = 9;
  local.time = 5;
  ASSERT_TRUE(db.with_conn([&](GraphConnection& c) { return database::save_rating(c, local); })->ok());

  const atp::AtpSession account{"did:plc:me", "me.test", "", "", ""};
  std::vector<atp::AtpRatingRecord> records = {
      listed("https://www.example.com/a/", "2024-01-01T01:00:00+01:00", "1"),
      listed("http://example.com/b", std::nullopt, "2"),  // merges with the local rating
      listed("example.com/a", "yesterday", "3"),         // the same id as the first
      listed("not a link", "2024-01-01T00:00:00.5Z", "4"),
      listed("https://new.example", std::nullopt, "5"),
  };
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const auto before = std::time(nullptr);
  atp::save_pulled(db, account, records, out, err, 2);
  const auto after = std::time(nullptr);

  const std::string a = "did:plc:me:example.com/a", b = "did:plc:me:example.com/b", c = "did:plc:me:not a link",
                    d = "did:plc:me:new.example";
  std::string expected;
  int i = 0;
  for (auto [id, warned] : {std::pair{a, false}, {b, true}, {a, true}, {c, false}, {d, true}}) {
    expected += "[sync] Processing record " + std::to_string(++i) + ": " + id + "\n";
    if (warned) expected += "[sync] Warning: Missing timestamp for " + id + ", using current time.\n";
    expected += "[sync] Successfully saved/merged: " + id + "\n";
  }
  EXPECT_EQ(read_all(out), expected);
  EXPECT_EQ(read_all(err), "");

  auto stored = rows_by_first_cell(db,
                                   "MATCH (p:PERSON)-[:POSTED]->(r:RATING) RETURN r.ratingId, r.enjoyment, r.time, "
                                   "r.tags, r.is_public, r.at_uri, p.handle");
  const auto now = cell::parse_integer(stored[d].substr(2, stored[d].find('|', 2) - 2));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  stored.erase(d);
  const std::string kept = "9|5|[]|True|at://did:plc:me/io.tolvane.rating/2|me.test";
  EXPECT_EQ(stored, (std::map<std::string, std::string>{
                        {a, "4|1704067200|[music]|True|at://did:plc:me/io.tolvane.rating/3|me.test"},
                        {b, kept},
                        {c, "4|1704067200|[music]|True|at://did:plc:me/io.tolvane.rating/4|me.test"},
                    }));

  // With the store closed each record is skipped with its own line.
  db.close();
  FILE* out2 = std::tmpfile();
  FILE* err2 = std::tmpfile();
  atp::save_pulled(db, account, {records[0], records[3]}, out2, err2, 1);
  EXPECT_EQ(read_all(out2), "[sync] Processing record 1: " + a + "\n[sync] Processing record 2: " + c + "\n");
  EXPECT_EQ(read_all(err2),
            "[sync] database busy (syncing), skipped " + a + "\n[sync] database busy (syncing), skipped " + c + "\n");
  for (FILE* f : {out, err, out2, err2}) std::fclose(f);
}

// A pull saves while it lists: each group is in the store as soon as it is
// full, and what a failed listing left unfinished is dropped unsaved.
TEST(SavePulled, SavesEachGroupAsItFills) {
  test::TempDir dir;
  DbState db(database::open_db(dir.file("t.db")).value());
  const atp::AtpSession account{"did:plc:me", "me.test", "", "", ""};
  auto count = [&] {
    return rows_by_first_cell(db, "MATCH (r:RATING) RETURN r.ratingId, r.enjoyment").size();
  };
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  atp::PulledRatingsSaver saver(db, account, out, err, 2);
  saver.add({listed("a.example", std::nullopt, "1")});
  EXPECT_EQ(count(), 0u);
  saver.add({listed("b.example", std::nullopt, "2"), listed("c.example", std::nullopt, "3")});
  EXPECT_EQ(count(), 2u);
  saver.restart();  // c.example was held, not saved
  saver.add({listed("d.example", std::nullopt, "4")});
  EXPECT_EQ(saver.finish(), 1u);
  EXPECT_EQ(rows_by_first_cell(db, "MATCH (r:RATING) RETURN r.ratingId, r.enjoyment"),
            (std::map<std::string, std::string>{
                {"did:plc:me:a.example", "4"}, {"did:plc:me:b.example", "4"}, {"did:plc:me:d.example", "4"}}));
  const auto lines = read_all(out);
  EXPECT_NE(lines.find("[sync] Processing record 1: did:plc:me:d.example\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("c.example"), std::string::npos) << lines;
  for (FILE* f : {out, err}) std::fclose(f);
}

// A pull answers success only for what it stored: records it could not save
// are counted, and the answer names how many and why.
TEST(SavePulled, AnswersFailureWhenRecordsWereNotSaved) {
  test::TempDir dir;
  DbState db(database::open_db(dir.file("t.db")).value());
  const atp::AtpSession account{"did:plc:me", "me.test", "", "", ""};
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  atp::PulledRatingsSaver saver(db, account, out, err, 1);
  saver.add({listed("a.example", std::nullopt, "1")});
  db.close();
  saver.add({listed("b.example", std::nullopt, "2"), listed("c.example", std::nullopt, "3")});
  EXPECT_EQ(saver.finish(), 3u);
  auto answer = saver.answer();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "2 of 3 records could not be saved: database is busy (syncing)");

  // A listing that starts over starts its count over too.
  ASSERT_TRUE(db.reopen(dir.file("t.db")).ok());
  saver.restart();
  saver.add({listed("b.example", std::nullopt, "2")});
  EXPECT_EQ(saver.finish(), 1u);
  ASSERT_TRUE(saver.answer().ok());
  EXPECT_EQ(*saver.answer(), Json(1));
  for (FILE* f : {out, err}) std::fclose(f);
}
