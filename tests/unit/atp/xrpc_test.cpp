// The app-password XRPC client against a small fake server, for the answers
// the reference server will not give: every error text per call and
// status, hostile bodies, the listing's pages and the one-shot refresh.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "atp/xrpc.hpp"
#include "platform/http.hpp"
#include "local_http_server.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using test::HttpReply;
using test::HttpRequest;
using test::LocalHttpServer;

// The escapes are the UTF-8 bytes of an em dash. needs_refresh accepts this very text as a
// trigger, so a change of wording has to keep the two in step.
const std::string kExpired = "Session expired \xE2\x80\x94 please reconnect your account.";

// A keyring in memory (the real one is exercised by the account tests).
struct MemoryKeyring {
  // Guards entries, because a fake server's handler may call get() while the test is still inside
  // a client call that writes tokens.
  std::mutex mutex;
  std::map<std::string, std::string> entries;
  // The three callbacks are, in this order, read, store and delete. They capture this, so the
  // MemoryKeyring has to outlive the TokenKeyring it hands out.
  atp::TokenKeyring keyring() {
    return {[this](const std::string& a) -> Result<std::optional<std::string>> {
              std::lock_guard l(mutex);
              auto it = entries.find(a);
              // A missing entry is a successful read of nothing, not an error. Both arms are
              // spelled as optionals because the conditional needs one common type.
              return it == entries.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
            },
            [this](const std::string& a, const std::string& s) -> Status {
              std::lock_guard l(mutex);
              entries[a] = s;
              return {};
            },
            [this](const std::string& a) -> Status {
              std::lock_guard l(mutex);
              entries.erase(a);
              return {};
            }};
  }
  std::string get(const std::string& a) {
    std::lock_guard l(mutex);
    // operator[] adds an empty entry for an unknown name, so a token that was not stored reads as
    // "" here.
    return entries[a];
  }
};

// dir has to stay declared before state: the constructor takes the database path from it, and
// members are destroyed in reverse order, so the database goes before its directory.
struct Db {
  test::TempDir dir;
  DbState state;
  Db() : state(database::open_db(dir.file("t.db")).value()) {}
};

// The last field sends the session's calls to the fake server. The handlers and checks below look
// for the literal tokens access-1 and refresh-1.
atp::AtpSession session_at(const LocalHttpServer& server) {
  return {"did:plc:me", "me.test", "access-1", "refresh-1", server.url()};
}

const atp::PostRatingParams kParams{"https://example.com", 3, {"t"}, std::nullopt, false};

TEST(Xrpc, ErrorTextsPerCallAndStatus) {
  HttpReply reply;
  // The handler captures reply by reference, so assigning to reply between calls changes what this
  // one server answers next.
  LocalHttpServer server([&](const HttpRequest&) { return reply; });
  auto s = session_at(server);

  using Call = std::function<std::string()>;
  // Takes any result type with ok() and error(), so calls that return different values can share
  // one table of texts. Success becomes "(ok)", which no error text equals.
  auto err = [](auto r) { return r.ok() ? std::string("(ok)") : r.error(); };
  // The lambdas run nothing until they are looked up in the loop below, so they meet whatever
  // reply is set at that moment.
  const std::map<std::string, Call> calls = {
      {"createSession", [&] { return err(atp::create_session(server.url(), "me.test", "pw")); }},
      {"refreshSession", [&] { return err(atp::refresh_session("r", server.url())); }},
      {"createRecord", [&] { return err(atp::post_record(s, kParams)); }},
      {"deleteRecord", [&] { return err(atp::delete_record(s, "at://did:plc:me/io.tolvane.rating/k")); }},
      {"listRecords", [&] { return err(atp::list_ratings(server.url(), "did:plc:me", std::nullopt)); }},
  };
  // expected names the calls to make for this reply; a call left out of it is not made.
  struct Case {
    HttpReply reply;
    std::map<std::string, std::string> expected;
  };
  const std::string body400 = R"({"error":"InvalidRequest","message":"bad"})";
  // Three patterns run through the table. A 401 has its own text for login and for the calls that
  // use a session. A refresh error stops at the status and leaves the server's body out.
  // deleteRecord does not read a 2xx body, so even HTML counts as success. The body with uri twice
  // has the fields these calls want, so the repeated key alone makes it unreadable, also for the
  // session calls that do not use uri.
  const Case cases[] = {
      {HttpReply::json(401, R"({"error":"AuthenticationRequired"})"),
       {{"createSession", "Invalid handle or app password."},
        {"refreshSession", "Refresh failed (401 Unauthorized)"},
        {"createRecord", kExpired},
        {"deleteRecord", kExpired},
        {"listRecords", kExpired}}},
      {HttpReply::json(400, body400),
       {{"createSession", "Login failed (400 Bad Request): " + body400},
        {"refreshSession", "Refresh failed (400 Bad Request)"},
        {"createRecord", "Post failed (400 Bad Request): " + body400},
        {"deleteRecord", "Delete failed (400 Bad Request): " + body400},
        {"listRecords", "List failed (400 Bad Request): " + body400}}},
      {HttpReply::json(599, "down"),
       {{"createSession", "Login failed (599 <unknown status code>): down"},
        {"refreshSession", "Refresh failed (599 <unknown status code>)"},
        {"createRecord", "Post failed (599 <unknown status code>): down"},
        {"deleteRecord", "Delete failed (599 <unknown status code>): down"},
        {"listRecords", "List failed (599 <unknown status code>): down"}}},
      {HttpReply::json(200, "<html>not json</html>"),
       {{"createSession", "Parse error: error decoding response body"},
        {"refreshSession", "Parse error: error decoding response body"},
        {"createRecord", "Parse error: error decoding response body"},
        {"deleteRecord", "(ok)"},
        {"listRecords", "Parse error: error decoding response body"}}},
      {HttpReply::json(200, R"({"did":"a","handle":"b","accessJwt":"c","refreshJwt":"d","uri":"u","uri":"v",)"
                            R"("records":[]})"),
       {{"createSession", "Parse error: error decoding response body"},
        {"refreshSession", "Parse error: error decoding response body"},
        {"createRecord", "Parse error: error decoding response body"},
        {"deleteRecord", "(ok)"},
        {"listRecords", "Parse error: error decoding response body"}}},
      // A session answer without refreshJwt.
      {HttpReply::json(200, R"({"did":"a","handle":"b","accessJwt":"c"})"),
       {{"createSession", "Parse error: error decoding response body"},
        {"refreshSession", "Parse error: error decoding response body"}}},
      // Deeply nested and wrongly typed bodies.
      {HttpReply::json(200, std::string(5000, '[') + std::string(5000, ']')),
       {{"createSession", "Parse error: error decoding response body"},
        {"listRecords", "Parse error: error decoding response body"}}},
      {HttpReply::json(200, R"({"did":1,"handle":"b","accessJwt":"c","refreshJwt":"d","uri":["x"],"records":"no"})"),
       {{"createSession", "Parse error: error decoding response body"},
        {"createRecord", "Parse error: error decoding response body"},
        {"listRecords", "Parse error: error decoding response body"}}},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    // at() throws on a misspelt call name, so a typing error in the table can't pass unnoticed.
    for (const auto& [call, expected] : c.expected)
      EXPECT_EQ(calls.at(call)(), expected) << call << " answered " << c.reply.status << " " << c.reply.body;
  }

  // A body cut short after a 2xx head is a read failure, worded by the client.
  reply = HttpReply::json(200, R"({"did":)");
  // Announces 1000 bytes for a body of 7, so the client sees the connection end in the middle of
  // the body.
  reply.announced_length = 1000;
  auto cut = atp::create_session(server.url(), "me.test", "pw");
  ASSERT_FALSE(cut.ok());
  // rfind with position 0 is a test for a prefix. What follows is the address of this run's
  // server, which can't be written down beforehand.
  EXPECT_EQ(cut.error().rfind("Parse error: error reading a body from connection for url (", 0), 0u) << cut.error();
  // ... and after a failure status, the text ends at the status.
  reply.status = 500;
  // Just the status was changed, so the body is still cut short. It can't be quoted after the
  // status as it is in the 400 case above.
  EXPECT_EQ(err(atp::create_session(server.url(), "me.test", "pw")), "Login failed (500 Internal Server Error)");

  // A huge body is not read whole.
  reply = HttpReply::json(200, "[");
  // 40 MiB of filler against a limit of 16 MiB (16777216 bytes). The error names the size and not
  // the JSON, so the limit strikes before any parsing.
  reply.filler_bytes = 40u << 20;
  auto huge = atp::list_ratings(server.url(), "did:plc:me", std::nullopt);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "Parse error: response body is larger than 16777216 bytes");

  // Nothing listening.
  std::string dead;
  {
    // The server lives for this block alone. Its address is kept after it is gone, which gives a
    // well-formed URL that refuses connections.
    LocalHttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    dead = gone.url();
  }
  EXPECT_EQ(err(atp::create_session(dead, "me.test", "pw")),
            "Network error: error sending request for url (" + dead + "/xrpc/com.atproto.server.createSession)");
}

TEST(Xrpc, RequestsAsSent) {
  LocalHttpServer server([](const HttpRequest& req) {
    // createRecord needs a uri in its answer. The other three calls share the session body, which
    // deleteRecord ignores.
    if (req.path().ends_with("createRecord")) return HttpReply::json(200, R"({"uri":"at://did:plc:me/io.tolvane.rating/k1","cid":"c"})");
    return HttpReply::json(200, R"({"did":"did:plc:me","handle":"me.test","accessJwt":"a","refreshJwt":"r"})");
  });
  auto s = session_at(server);
  // The order of these four calls fixes the indexes into reqs below.
  ASSERT_TRUE(atp::create_session(server.url(), "Me.Test", "app-pw").ok());
  ASSERT_TRUE(atp::refresh_session("refresh-1", server.url()).ok());
  auto uri = atp::post_record(s, kParams);
  ASSERT_TRUE(uri.ok()) << uri.error();
  EXPECT_EQ(*uri, "at://did:plc:me/io.tolvane.rating/k1");
  ASSERT_TRUE(atp::delete_record(s, "at://did:plc:me/io.tolvane.rating/k1").ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/xrpc/com.atproto.server.createSession");
  // The handle goes out as it was typed, capitals included; nothing is lower-cased on the way.
  EXPECT_EQ(reqs[0].body, R"({"identifier":"Me.Test","password":"app-pw"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_EQ(reqs[1].target, "/xrpc/com.atproto.server.refreshSession");
  // Refreshing authenticates with the refresh token where the other calls use the access token. It
  // sends no body, and therefore no content type either.
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer refresh-1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].header("content-type"));
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer access-1");
  // createdAt comes from the clock, so the body is checked in two pieces: the fixed start up to
  // the time, and the repo member further on.
  EXPECT_EQ(reqs[2].body.rfind(
                R"({"collection":"io.tolvane.rating","record":{"$type":"io.tolvane.rating","createdAt":")", 0),
            0u);
  EXPECT_NE(reqs[2].body.find(R"("repo":"did:plc:me"})"), std::string::npos);
  // rkey is the last segment of the AT-URI, and repo is the session's did.
  EXPECT_EQ(reqs[3].body, R"({"collection":"io.tolvane.rating","repo":"did:plc:me","rkey":"k1"})");
}

// The app password is sent to the account's own server only: a redirect,
// even one that keeps the body (307, 308) on the same host, is answered as
// a failed login and nothing goes to where it points.
TEST(Xrpc, CreateSessionFollowsNoRedirect) {
  LocalHttpServer elsewhere([](const HttpRequest&) {
    return HttpReply::json(200, R"({"did":"did:plc:me","handle":"me.test","accessJwt":"a","refreshJwt":"r"})");
  });
  for (int status : {307, 308, 302}) {
    // One target is on another server and one is a path on the same server. Both are spelled as
    // std::string because a braced list needs elements of one type.
    for (const std::string& target : {elsewhere.url("/xrpc/com.atproto.server.createSession"),
                                      std::string("/xrpc/com.atproto.server.createSession")}) {
      LocalHttpServer server([&](const HttpRequest&) { return HttpReply::redirect(status, target); });
      auto res = atp::create_session(server.url(), "me.test", "app-pw");
      ASSERT_FALSE(res.ok()) << status << " " << target;
      EXPECT_EQ(res.error(), "Login failed (" + http::status_text(status) + "): moved");
      // For the relative target a followed redirect would come back to this same server and show
      // up as a second request.
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
  // Without a body the text ends at the status.
  LocalHttpServer bare([&](const HttpRequest&) {
    auto reply = HttpReply::redirect(302, elsewhere.url("/"));
    reply.body.clear();
    return reply;
  });
  EXPECT_EQ(atp::create_session(bare.url(), "me.test", "app-pw").error(), "Login failed (302 Found)");
  // The log of elsewhere is not cleared in this test, so one look at the end covers every status
  // and target above.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(Xrpc, AtUriChecks) {
  LocalHttpServer server([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
  auto s = session_at(server);
  // In turn: an empty record key, a wrong scheme, nothing after the scheme, an upper-case scheme,
  // and one slash instead of two.
  for (const char* bad : {"at://did:plc:me/io.tolvane.rating/", "https://did:plc:me/io.tolvane.rating/k", "at://",
                          "AT://did:plc:me/io.tolvane.rating/k", "at:/"}) {
    auto st = atp::delete_record(s, bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error(), std::string("Invalid AT-URI: ") + bad);
    // The form is checked before the owner: the first bad text names the right account and
    // collection and still gets the Invalid AT-URI error.
    EXPECT_EQ(atp::check_own_record(bad, "did:plc:me").error(), std::string("Invalid AT-URI: ") + bad);
  }
  // The form is checked before anything is sent, so a malformed URI costs no request.
  EXPECT_TRUE(server.requests().empty());

  EXPECT_TRUE(atp::check_own_record("at://did:plc:me/io.tolvane.rating/3kxyz", "did:plc:me").ok());
  // In turn: another account, another collection, an extra path segment, and a handle in place of
  // the did. The last is refused because the comparison is with the did as text.
  for (const char* elsewhere : {"at://did:plc:abc/io.tolvane.rating/3kxyz", "at://did:plc:me/app.bsky.feed.post/3kxyz",
                                "at://did:plc:me/io.tolvane.rating/x/3kxyz", "at://me.test/io.tolvane.rating/3kxyz"}) {
    auto st = atp::check_own_record(elsewhere, "did:plc:me");
    ASSERT_FALSE(st.ok()) << elsewhere;
    EXPECT_EQ(st.error(), std::string("Can't delete ") + elsewhere +
                              ": it is not a rating record of the connected account (did:plc:me).");
  }
}

TEST(Xrpc, ListingPages) {
  // cursor -> answer; the page after "c2" is empty but goes on; "c3" ends
  // with an empty cursor.
  auto item = [](int i) {
    return R"({"uri":"at://did:plc:me/io.tolvane.rating/)" + std::to_string(i) +
           R"(","value":{"url":"u)" + std::to_string(i) + R"(","enjoyment":1}})";
  };
  std::map<std::string, HttpReply> pages = {
      {"", HttpReply::json(200, R"({"records":[)" + item(1) + "," + item(2) + R"(],"cursor":"c1"})")},
      {"c1", HttpReply::json(200, R"({"records":[)" + item(3) + R"(],"cursor":"c2"})")},
      {"c2", HttpReply::json(200, R"({"records":[],"cursor":"c3"})")},
      {"c3", HttpReply::json(200, R"({"records":[)" + item(4) + R"(],"cursor":""})")},
  };
  std::mutex m;
  LocalHttpServer server([&](const HttpRequest& req) {
    std::lock_guard l(m);
    auto at = req.target.find("&cursor=");
    // 8 is the length of "&cursor=". A request without a cursor maps to "", the key of the first
    // page.
    std::string cursor = at == std::string::npos ? "" : req.target.substr(at + 8);
    // A cursor the map does not know gets a 404, so a wrong one ends the listing with an error.
    return pages.count(cursor) ? pages.at(cursor) : HttpReply::json(404, "{}");
  });
  auto all = atp::list_ratings(server.url(), "did:plc:me", std::string("tok"));
  ASSERT_TRUE(all.ok()) << all.error();
  // 2 + 1 + 0 + 1 records. An empty page does not end the listing as long as it carries a cursor.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[3].value.url, "u4");
  auto reqs = server.requests();
  // The empty cursor of the fourth page counts as no cursor, so there is no fifth request.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target,
            "/xrpc/com.atproto.repo.listRecords?repo=did:plc:me&collection=io.tolvane.rating&limit=100");
  EXPECT_EQ(reqs[1].target,
            "/xrpc/com.atproto.repo.listRecords?repo=did:plc:me&collection=io.tolvane.rating&limit=100&cursor=c1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");

  // Without a token, no Authorization header at all.
  server.clear_requests();
  ASSERT_TRUE(atp::list_ratings(server.url(), "did:plc:me", std::nullopt).ok());
  EXPECT_FALSE(server.requests().at(0).header("authorization"));

  // A failure on a later page gives its error and nothing of the others.
  {
    // The handler takes the same lock, so it must be released before the next listing starts;
    // holding it longer would leave both sides waiting.
    std::lock_guard l(m);
    pages["c2"] = HttpReply::json(502, "bad gateway");
  }
  auto failed = atp::list_ratings(server.url(), "did:plc:me", std::nullopt);
  // Three records had already been read from the first two pages by then; the caller gets the
  // error in place of a partial list.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "List failed (502 Bad Gateway): bad gateway");

  // A cursor cannot add to the query.
  {
    std::lock_guard l(m);
    pages[""] = HttpReply::json(200, R"({"records":[],"cursor":"x&repo=did:plc:other #y"})");
  }
  server.clear_requests();
  (void)atp::list_ratings(server.url(), "did:plc:me", std::nullopt);
  // &, =, the space and # are percent-encoded while the colon stays, so the whole text remains one
  // cursor value. The server answers this second request with 404, which is why the listing's
  // result is dropped above.
  EXPECT_NE(server.requests().at(1).target.find("&cursor=x%26repo%3Ddid:plc:other%20%23y"), std::string::npos);
}

// A server that keeps offering pages: the listing hands each page over
// before it asks for the next, and ends with an error at a cursor it was
// given before or at its bounds, instead of going on for ever.
TEST(Xrpc, ListingIsHandedOverByPageAndEnds) {
  auto item = [](int i) {
    return R"({"uri":"at://did:plc:me/io.tolvane.rating/)" + std::to_string(i) +
           R"(","value":{"url":"u)" + std::to_string(i) + R"(","enjoyment":1}})";
  };
  std::mutex m;
  std::function<std::string(int)> cursor_after;  // page number -> its cursor
  int per_page = 1;
  LocalHttpServer server([&](const HttpRequest& req) {
    std::lock_guard l(m);
    auto at = req.target.find("&cursor=p");
    // 9 is the length of "&cursor=p". The cursor names the page it came from, so p1 asks for page
    // 2; no cursor means page 0.
    const int page = at == std::string::npos ? 0 : std::stoi(req.target.substr(at + 9)) + 1;
    std::string records;
    // Numbers run on across pages, so no record repeats: with 3 to a page, page 2 holds 6, 7 and
    // 8.
    for (int i = 0; i < per_page; ++i) records += (i ? "," : "") + item(page * per_page + i);
    return HttpReply::json(200, R"({"records":[)" + records + R"(],"cursor":")" + cursor_after(page) + R"("})");
  });
  // Clears the request log first, so the counts checked after a call belong to that listing alone.
  auto list = [&](atp::ListingBounds bounds, std::vector<std::size_t>* requests_seen = nullptr) {
    server.clear_requests();
    return atp::list_ratings(
        server.url(), "did:plc:me", std::nullopt,
        [&](std::vector<atp::AtpRatingRecord>&& page) -> Status {
          // Notes how many requests had arrived when this page was handed over. Fetching ahead
          // would make the number larger than the page's place in the list.
          if (requests_seen) requests_seen->push_back(server.requests().size());
          // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
          // return a Status.
          EXPECT_EQ(page.size(), static_cast<std::size_t>(per_page));
          return {};
        },
        bounds);
  };

  // Three pages, each handed over before the next is asked for.
  auto serve = [&](std::function<std::string(int)> cursors, int records_per_page) {
    // The cursors and the page size change under one lock, so the handler can't pair a new one
    // with an old one.
    std::lock_guard l(m);
    cursor_after = std::move(cursors);
    per_page = records_per_page;
  };
  serve([](int page) { return page < 2 ? "p" + std::to_string(page) : std::string(); }, 1);
  std::vector<std::size_t> seen;
  ASSERT_TRUE(list({}, &seen).ok());
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));

  // p0, p1, p2, p1 again: a loop.
  serve([](int page) { return "p" + std::to_string(page < 3 ? page : 1); }, 1);
  auto looped = list({});
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "List failed: the server gave the same cursor twice, so its pages would never end.");
  // The fourth answer brings p1 back, two pages after it was first given. Comparing a cursor with
  // just the one before it would miss this loop.
  EXPECT_EQ(server.requests().size(), 4u);

  // Always a new cursor: the bounds end it.
  const auto always_new = [](int page) { return "p" + std::to_string(page); };
  serve(always_new, 3);
  auto too_many = list({.max_records = 10, .max_pages = 100});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "List failed: the server listed more than 10 ratings; the listing was stopped there.");
  // Three pages give 9 records, within the bound of 10. The fourth would make 12, so the listing
  // stops there without a fifth request.
  EXPECT_EQ(server.requests().size(), 4u);
  // Empty pages do not add to the record count, so here the page bound has to end it: after five
  // pages with a cursor still on offer, no sixth is asked for.
  serve(always_new, 0);
  auto endless = list({.max_records = 10, .max_pages = 5});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "List failed: the server offered more than 5 pages; the listing was stopped there.");
  EXPECT_EQ(server.requests().size(), 5u);

  // The sink's error ends the listing at once.
  server.clear_requests();
  // The server still sends empty pages here, so this also shows that an empty page reaches the
  // sink. The sink's error comes back word for word.
  auto stopped = atp::list_ratings(server.url(), "did:plc:me", std::nullopt,
                                   [](std::vector<atp::AtpRatingRecord>&&) -> Status { return fail("full"); });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "full");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Xrpc, RefreshTriggers) {
  // The decision rests on the error text alone, so the wordings checked in
  // ErrorTextsPerCallAndStatus are part of how the refresh works.
  for (const char* yes : {"Session expired \xE2\x80\x94 please reconnect your account.",
                          R"(Post failed (400 Bad Request): {"error":"ExpiredToken"})", "List failed (401 x)"})
    EXPECT_TRUE(atp::needs_refresh(yes)) << yes;
  // "Expired" alone is not enough, and the third text has the letter O where 401 has a zero.
  for (const char* no : {"Post failed (500 Internal Server Error): oops", "Expired", "EXPIRED 4O1",
                         "Network error: error sending request for url (x)"})
    EXPECT_FALSE(atp::needs_refresh(no)) << no;
}

TEST(Xrpc, WithRetryRefreshesOnceAndStoresTheNewPairFirst) {
  Db db;
  MemoryKeyring keys;
  std::mutex m;
  int refreshes = 0;
  bool refresh_ok = true;
  bool second_fails = false;
  // The keyring's contents as seen by the server when the second attempt arrives. An empty string
  // means that no such attempt was made.
  std::string stored_at_retry;
  LocalHttpServer server([&](const HttpRequest& req) {
    std::lock_guard l(m);
    if (req.path().ends_with("refreshSession")) {
      ++refreshes;
      if (!refresh_ok) return HttpReply::json(400, R"({"error":"ExpiredToken","message":"Token has been revoked"})");
      return HttpReply::json(200,
                             R"({"did":"did:plc:me","handle":"new.test","accessJwt":"access-2","refreshJwt":"refresh-2"})");
    }
    // The first attempt fails with this. Its text contains ExpiredToken, which needs_refresh
    // accepts.
    if (req.header("authorization") == "Bearer access-1")
      return HttpReply::json(400, R"({"error":"ExpiredToken","message":"Token has expired"})");
    // Reached just by a post that carries another token than access-1. Reading the keyring here,
    // before the answer goes out, shows that the new pair was stored before the retry and not
    // after it.
    stored_at_retry = keys.get("access_jwt") + "/" + keys.get("refresh_jwt");
    if (second_fails) return HttpReply::json(401, R"({"error":"AuthMissing"})");
    return HttpReply::json(200, R"({"uri":"at://did:plc:me/io.tolvane.rating/k"})");
  });
  auto s = session_at(server);
  // The session is a parameter so that the second attempt can run with the new tokens.
  std::function<Result<std::string>(const atp::AtpSession&)> post = [&](const atp::AtpSession& x) {
    return atp::post_record(x, kParams);
  };

  auto ok = atp::with_retry(db.state, keys.keyring(), s, post);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(stored_at_retry, "access-2/refresh-2");

  // The second attempt failing again: its text, no further refresh.
  second_fails = true;
  refreshes = 0;
  auto again = atp::with_retry(db.state, keys.keyring(), s, post);
  ASSERT_FALSE(again.ok());
  // This text would itself trigger a refresh, so the count of 1 shows that the second failure is
  // not examined again.
  EXPECT_EQ(again.error(), kExpired);
  EXPECT_EQ(refreshes, 1);

  // A refused refresh: the fixed text, nothing stored.
  refresh_ok = false;
  // Emptied so that an access_jwt found afterwards could come from this attempt alone.
  keys.entries.clear();
  auto refused = atp::with_retry(db.state, keys.keyring(), s, post);
  ASSERT_FALSE(refused.ok());
  // The server's own reason, that the token was revoked, is not passed on.
  EXPECT_EQ(refused.error(), "Session expired and refresh failed. Please log in again.");
  EXPECT_EQ(keys.get("access_jwt"), "");

  // Other failures pass through without a refresh.
  refreshes = 0;
  std::function<Result<std::string>(const atp::AtpSession&)> broken = [](const atp::AtpSession&) -> Result<std::string> {
    return fail("Post failed (500 Internal Server Error): oops");
  };
  auto plain = atp::with_retry(db.state, keys.keyring(), s, broken);
  EXPECT_EQ(plain.error(), "Post failed (500 Internal Server Error): oops");
  EXPECT_EQ(refreshes, 0);

  // A refresh whose pair can't be stored: that failure, no second attempt.
  refresh_ok = true;
  second_fails = false;
  // Closing the database makes storing the new pair fail, although the keyring itself still works.
  db.state.close();
  stored_at_retry.clear();
  auto busy = atp::with_retry(db.state, keys.keyring(), s, post);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "database is busy (syncing)");
  // Had the second attempt run, the handler would have left at least the "/" between the two
  // tokens.
  EXPECT_EQ(stored_at_retry, "");
}

}  // namespace
