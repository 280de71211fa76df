// The HTTP client against a real server on 127.0.0.1: statuses, bodies,
// redirects across hosts (127.0.0.1 and localhost are two hosts to the
// client), time-outs, size caps and the error texts callers show.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "local_http_server.hpp"
#include "platform/http.hpp"

namespace {

using namespace std::chrono_literals;
using tolvane::test::HttpReply;
using tolvane::test::HttpRequest;
using tolvane::test::LocalHttpServer;
namespace http = tolvane::http;

// Sets the URL and leaves the other fields at their defaults, so a test shows just the option it
// is about. Tests that post start here too and change the method afterwards.
http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

TEST(Http, StatusHeadersAndBodyComeBackAsTheServerSentThem) {
  LocalHttpServer server([](const HttpRequest&) {
    auto r = HttpReply::json(404, R"({"error":"NotFound"})");
    r.headers.emplace_back("X-Thing", "Two Words");
    return r;
  });
  auto res = http::send(get(server.url("/a?b=c")));
  // A 404 still gives an ok result: ok() tells whether the exchange completed, success() whether
  // the status was a good one.
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->success());
  EXPECT_EQ(res->body, R"({"error":"NotFound"})");
  // The server sent the name as X-Thing; looking it up in lower case checks that case does not
  // matter in header names.
  EXPECT_EQ(res->header("x-thing"), "Two Words");
  // The length is that of the JSON text: 2 braces, 7 characters for the quoted key, 1 colon and 10
  // for the quoted value make 20.
  EXPECT_EQ(res->content_length, 20u);
  EXPECT_EQ(res->url, server.url("/a?b=c"));
  EXPECT_EQ(server.requests().at(0).target, "/a?b=c");
}

TEST(Http, PostSendsTheBodyWithOnlyTheHeadersGiven) {
  LocalHttpServer server([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
  http::Request r = get(server.url("/x"));
  r.method = http::Method::Post;
  r.body = R"({"a":1})";
  // The third value marks a header as a credential. The redirect tests below rely on it: headers
  // marked this way are dropped on the way to another host, while an unmarked one goes along.
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t", true}};
  ASSERT_TRUE(http::send(r).ok());

  // A POST without a body or Content-Type goes out as exactly that.
  http::Request bare = get(server.url("/y"));
  bare.method = http::Method::Post;
  ASSERT_TRUE(http::send(bare).ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer t");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
  // These two check for absence, not for an empty value: a client that filled in a default
  // Content-Type, or an Expect header, for the bare POST would fail here.
  EXPECT_FALSE(reqs[1].header("content-type"));
  EXPECT_FALSE(reqs[1].header("expect"));
}

TEST(Http, ErrorTexts) {
  // A port where nothing listens: take one from a server and stop it.
  std::string dead_url;
  {
    // The inner block ends the server's life before the request goes out, which frees its port.
    // The URL has to be copied out while the server still exists, as the port is known only from
    // it.
    LocalHttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    dead_url = gone.url("/xrpc/x");
  }
  auto refused = http::send(get(dead_url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "error sending request for url (" + dead_url + ")");

  // A space in the host, an empty text, a text without a scheme, and two schemes other than http
  // and https. All five give the same short text, which, unlike the refused connection above, does
  // not name the URL.
  for (const char* bad : {"https://my handle/xrpc", "", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto r = http::send(get(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "builder error") << bad;
  }
}

TEST(Http, StatusTextsUseStandardReasonPhrases) {
  EXPECT_EQ(http::status_text(400), "400 Bad Request");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  // 599 and 299 lie in valid ranges but have no standard phrase, so the number is kept and a fixed
  // placeholder stands in for the words.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(Http, RedirectsAreFollowedAndCredentialsStayOnTheFirstHost) {
  // Starts with a placeholder handler because the real one needs the server's own URLs, and those
  // exist only once the server does. The handler is swapped in before the first request.
  LocalHttpServer server([](const HttpRequest&) { return HttpReply{}; });
  const std::string other_host = server.localhost_url("/final");
  const std::string same_host = server.url("/final");
  server.set_handler([&](const HttpRequest& req) {
    if (req.path() == "/same") return HttpReply::redirect(307, "/final");
    if (req.path() == "/cross") return HttpReply::redirect(307, other_host);
    if (req.path() == "/cross-and-back") return HttpReply::redirect(302, server.localhost_url("/back"));
    if (req.path() == "/back") return HttpReply::redirect(302, same_host);
    auto r = HttpReply::json(200, "done");
    return r;
  });
  auto send_with_credentials = [&](const std::string& path) {
    // Emptying the log first makes index 0 the original request and index 1 the one after the
    // first redirect, whatever ran before.
    server.clear_requests();
    http::Request r = get(server.url(path));
    r.headers = {{"Authorization", "Bearer secret", true}, {"DPoP", "proof", true}, {"X-Plain", "kept"}};
    auto res = http::send(r);
    // An ASSERT cannot be used in a lambda that returns a value, so a failed send is recorded here
    // and the URL falls back to an empty string instead of reading a missing response.
    EXPECT_TRUE(res.ok());
    return std::make_pair(res.ok() ? res->url : std::string(), server.requests());
  };

  auto [same_url, same] = send_with_credentials("/same");
  EXPECT_EQ(same_url, same_host);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].header("authorization"), "Bearer secret");
  EXPECT_EQ(same[1].header("dpop"), "proof");

  auto [cross_url, cross] = send_with_credentials("/cross");
  EXPECT_EQ(cross_url, other_host);
  ASSERT_EQ(cross.size(), 2u);
  EXPECT_EQ(cross[0].header("authorization"), "Bearer secret");
  EXPECT_FALSE(cross[1].header("authorization"));
  EXPECT_FALSE(cross[1].header("dpop"));
  EXPECT_EQ(cross[1].header("x-plain"), "kept");

  // Back on the first host after a detour, the credentials stay dropped.
  auto [back_url, back] = send_with_credentials("/cross-and-back");
  ASSERT_EQ(back.size(), 3u);
  // The third request goes to the same host as the first, so comparing each hop with the first
  // host would not be enough: the client has to remember that it once left.
  EXPECT_FALSE(back[2].header("authorization"));
}

// A password in the body would go on to the other host unchanged with a
// 307 or 308; such a request stops at a redirect that leaves its first host.
TEST(Http, ACredentialBodyNeverFollowsARedirectToAnotherHost) {
  LocalHttpServer server([](const HttpRequest&) { return HttpReply{}; });
  server.set_handler([&](const HttpRequest& req) {
    if (req.path() == "/same") return HttpReply::redirect(307, "/final");
    if (req.path() == "/307") return HttpReply::redirect(307, server.localhost_url("/final"));
    if (req.path() == "/308") return HttpReply::redirect(308, server.localhost_url("/final"));
    if (req.path() == "/302") return HttpReply::redirect(302, server.localhost_url("/final"));
    return HttpReply::json(200, "{}");
  });
  auto post = [&](const std::string& path) {
    server.clear_requests();
    http::Request r = get(server.url(path));
    r.method = http::Method::Post;
    r.body = R"({"password":"secret"})";
    // This flag is what makes the client refuse. The body is opaque to it, and the redirect method
    // test below sends an unflagged body through a 307.
    r.credential_body = true;
    return http::send(r);
  };
  for (const char* path : {"/307", "/308", "/302"}) {
    auto res = post(path);
    ASSERT_FALSE(res.ok()) << path;
    // The error names the URL that answered with the redirect, not the place it pointed to.
    EXPECT_EQ(res.error(), "error following redirect for url (" + server.url(path) + ")");
    // One logged request means that the second host never saw the password; an error alone would
    // not prove that.
    EXPECT_EQ(server.requests().size(), 1u) << path;
  }
  // On the same host the body goes on as the redirect asks.
  auto same = post("/same");
  ASSERT_TRUE(same.ok()) << same.error();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"password":"secret"})");
}

TEST(Http, RedirectMethodRules) {
  LocalHttpServer server([](const HttpRequest& req) {
    if (req.path() == "/303") return HttpReply::redirect(303, "/end");
    if (req.path() == "/307") return HttpReply::redirect(307, "/end");
    return HttpReply::json(200, "{}");
  });
  // Each case is a path with the method and body expected at /end. A 303 turns the POST into a GET
  // without a body, a 307 repeats both unchanged.
  for (auto [path, method, body] : {std::tuple{"/303", "GET", ""}, std::tuple{"/307", "POST", "payload"}}) {
    server.clear_requests();
    http::Request r = get(server.url(path));
    r.method = http::Method::Post;
    r.body = "payload";
    ASSERT_TRUE(http::send(r).ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, method) << path;
    EXPECT_EQ(reqs[1].body, body) << path;
  }
}

TEST(Http, RedirectLimitsAndRefusals) {
  LocalHttpServer server([](const HttpRequest&) { return HttpReply{}; });
  server.set_handler([&](const HttpRequest& req) {
    if (req.path() == "/loop") return HttpReply::redirect(302, "/loop");
    // A countdown: /n2 redirects to /n1, that to /n0, and /n0 answers 200. The number in the path
    // is therefore the number of redirects the client must follow.
    if (req.path().rfind("/n", 0) == 0) {
      int n = std::stoi(req.path().substr(2));
      if (n == 0) return HttpReply::json(200, "end");
      return HttpReply::redirect(302, "/n" + std::to_string(n - 1));
    }
    if (req.path() == "/to-ftp") return HttpReply::redirect(302, "ftp://127.0.0.1/x");
    if (req.path() == "/to-http") return HttpReply::redirect(302, server.localhost_url("/n0"));
    return HttpReply::redirect(302, "");
  });

  auto ten = http::send(get(server.url("/n10")));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->body, "end");

  // One more than the limit of ten. Ten redirects lead from /n11 to /n1, and the one that /n1
  // answers with would be the eleventh, so the error names /n1.
  auto eleven = http::send(get(server.url("/n11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), "error following redirect for url (" + server.url("/n1") + ")");

  auto loop = http::send(get(server.url("/loop")));
  ASSERT_FALSE(loop.ok());
  // Just the start of the text is compared, so the test does not depend on how the client notices
  // the loop.
  EXPECT_EQ(loop.error().rfind("error following redirect for url (", 0), 0u);

  auto ftp = http::send(get(server.url("/to-ftp")));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error(), "error following redirect for url (" + server.url("/to-ftp") + ")");

  http::Request https_only = get(server.url("/to-http"));
  // The target /n0 would answer 200, so the refusal can come only from this flag. It binds
  // redirects, not the first request, which goes out over plain http.
  https_only.https_redirects_only = true;
  auto plain = http::send(https_only);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "error following redirect for url (" + server.url("/to-http") + ")");

  // Not following: the redirect itself is the answer.
  http::Request no_follow = get(server.url("/n3"));
  no_follow.follow_redirects = false;
  auto own = http::send(no_follow);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->status, 302);
  EXPECT_EQ(own->header("location"), "/n2");
}

TEST(Http, TimeOutsEndHungExchanges) {
  LocalHttpServer server([](const HttpRequest& req) {
    HttpReply r = HttpReply::json(200, "{}");
    // Far longer than the test may take, so only the client's own limit can end the exchange.
    if (req.path() == "/hang") r.delay = 1h;
    if (req.path() == "/stall") {
      r.stall_after_head = true;
      // The head promises 100 bytes and nothing follows, which leaves the client waiting in the
      // middle of the body.
      r.announced_length = 100;
    }
    return r;
  });
  http::Request hang = get(server.url("/hang"));
  hang.total_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto res = http::send(hang);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "error sending request for url (" + server.url("/hang") + ")");
  // Much looser than the 300 ms limit, so a slow machine does not fail the test, while a limit
  // that was ignored still does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A body that stops moving is cut by the stall limit even without an
  // overall limit.
  http::Request stall = get(server.url("/stall"));
  // Zero turns the overall limit off, so the one-second stall limit is what has to end the
  // exchange.
  stall.total_timeout = 0ms;
  stall.stall_timeout = 1s;
  // Both callbacks accept whatever they get, so the failure must come from the transfer itself.
  auto stalled = http::send_streaming(stall, [](const http::Response&) { return tolvane::Status{}; },
                                      [](std::string_view) { return tolvane::Status{}; });
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "error sending request for url (" + server.url("/stall") + ")");
}

TEST(Http, BodiesReadWholeAreCapped) {
  LocalHttpServer server([](const HttpRequest& req) {
    HttpReply r;
    // 3 MiB of body against a cap of 1 MiB. One path announces its length and the other does not,
    // so the cap must hold both when the size is known in advance and when it shows only as bytes
    // arrive.
    r.filler_bytes = 3u << 20;
    r.no_length = req.path() == "/no-length";
    return r;
  });
  for (const char* path : {"/length", "/no-length"}) {
    http::Request r = get(server.url(path));
    r.max_body = 1u << 20;
    auto res = http::send(r);
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(res.error(), "response body is larger than 1048576 bytes") << path;

    // Callers that word their own messages get the status with the reason.
    r.keep_status_on_body_error = true;
    auto kept = http::send(r);
    ASSERT_TRUE(kept.ok()) << path;
    EXPECT_EQ(kept->status, 200);
    // The part that arrived before the cap is not handed out: the body is empty and the reason
    // stands in body_error, which callers using this option must check, as ok() is true.
    EXPECT_EQ(kept->body, "");
    EXPECT_EQ(kept->body_error, "response body is larger than 1048576 bytes");
  }
  // Within the cap, a body without a length is read to the close.
  http::Request whole = get(server.url("/no-length"));
  whole.max_body = 4u << 20;
  auto res = http::send(whole);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body.size(), 3u << 20);
  // The server announced no length, and the client does not fill in the number of bytes it
  // counted.
  EXPECT_FALSE(res->content_length);
}

TEST(Http, ABodyCutShortIsAnError) {
  LocalHttpServer server([](const HttpRequest&) {
    HttpReply r = HttpReply::json(200, R"({"did":)");
    // Seven bytes are sent and 500 announced, so the client can tell that 493 are missing instead
    // of taking the early end for a complete body.
    r.announced_length = 500;
    return r;
  });
  auto res = http::send(get(server.url("/cut")));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "error sending request for url (" + server.url("/cut") + ")");

  http::Request keep = get(server.url("/cut"));
  keep.keep_status_on_body_error = true;
  auto kept = http::send(keep);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 200);
  // The status survives the broken body. Without a look at body_error a caller would take this for
  // a plain 200.
  EXPECT_TRUE(kept->body_error);
}

TEST(Http, StreamingHandsOverChunksAndStopsOnTheirError) {
  LocalHttpServer server([](const HttpRequest& req) {
    if (req.path() == "/moved") return HttpReply::redirect(301, "/file");
    HttpReply r;
    r.filler_bytes = 2u << 20;
    return r;
  });
  std::size_t got = 0;
  long head_status = 0;
  int heads = 0;
  auto res = http::send_streaming(
      get(server.url("/moved")),
      [&](const http::Response& head) {
        ++heads;
        head_status = head.status;
        return tolvane::Status{};
      },
      [&](std::string_view chunk) {
        // The chunk is only a view, so the callback counts it at once and keeps nothing. The sum
        // must come to 2 MiB, or 2097152 bytes, however the body is split up.
        got += chunk.size();
        return tolvane::Status{};
      });
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(heads, 1);  // the redirect's head is not handed over
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(got, 2u << 20);
  // The bytes went to the chunk callback, so the response holds none of them; status, headers and
  // length are still filled in.
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->content_length, 2u << 20);

  auto stopped = http::send_streaming(
      get(server.url("/file")), [](const http::Response&) { return tolvane::Status{}; },
      [](std::string_view) -> tolvane::Status { return tolvane::fail("disk full"); });
  ASSERT_FALSE(stopped.ok());
  // The callback's own text comes back unchanged, without the URL that transfer errors carry, so
  // callers can show it as it is.
  EXPECT_EQ(stopped.error(), "disk full");

  // Here the head callback refuses, which lets a caller turn down an answer by its status or
  // headers before taking in the body.
  auto refused = http::send_streaming(
      get(server.url("/file")), [](const http::Response&) -> tolvane::Status { return tolvane::fail("not a model"); },
      [](std::string_view) { return tolvane::Status{}; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "not a model");
}

// Requests that share a set of connections go over one that an earlier
// request left open; two at once each get one of their own, and both stay
// for later requests. A request without a set costs a connection each time;
// a connection that the server closes after its answer is not used again.
TEST(Http, SharedConnectionsAreKeptOpenBetweenRequests) {
  std::mutex mutex;
  std::condition_variable cv;
  int paired = 0;
  LocalHttpServer server([&](const HttpRequest& req) {
    if (req.path() == "/pair") {
      // Answers only once both requests of the pair are in.
      std::unique_lock lock(mutex);
      ++paired;
      cv.notify_all();
      // Holding both answers back forces two connections to be in use at once. The 10 s bound
      // keeps a client that sends one after the other from hanging the test; the connection count
      // then shows the fault.
      cv.wait_for(lock, 10s, [&] { return paired >= 2; });
    }
    auto r = HttpReply::json(200, "{}");
    r.keep_alive = req.path() != "/close";
    return r;
  });
  auto connections = std::make_shared<http::Connections>();
  auto shared = [&](const std::string& path) {
    http::Request r = get(server.url(path));
    r.connections = connections;
    return http::send(r);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shared("/one").ok());
  // The server's count is a running total of connections made, so it does not fall when one
  // closes. Three requests in a row share the first.
  EXPECT_EQ(server.connections(), 1u);

  // Starts as a failure, so the check below cannot pass unless the thread stored a real answer.
  tolvane::Result<http::Response> other = tolvane::fail("not sent");
  std::thread second([&] { other = shared("/pair"); });
  auto first = shared("/pair");
  // The join must come before other is read, since the thread writes it without a lock.
  second.join();
  ASSERT_TRUE(first.ok() && other.ok());
  // One request of the pair took the connection left idle and the other had to open a second: 1 +
  // 1 = 2.
  EXPECT_EQ(server.connections(), 2u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(shared("/again").ok());
  EXPECT_EQ(server.connections(), 2u);

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http::send(get(server.url("/own"))).ok());
  // Requests without a shared set neither borrow from it nor leave anything behind, so two of them
  // add two: 2 + 2 = 4.
  EXPECT_EQ(server.connections(), 4u);
  ASSERT_TRUE(shared("/close").ok());  // over a connection kept open, which then closes
  EXPECT_EQ(server.connections(), 4u);
  ASSERT_TRUE(shared("/after").ok());
  EXPECT_EQ(server.connections(), 5u);
}

}  // namespace
