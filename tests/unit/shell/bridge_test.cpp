// The script bridge's routing: which messages of the page are refused, which
// go to the shell's plugin commands and which to the program's dispatcher,
// and where events go.

#include <gtest/gtest.h>

#include <optional>

#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "test_app.hpp"

namespace {

using namespace tolvane;

// The fixture sends messages through bridge::route_message with everything around it under
// control: this platform records what reaches it, the permission table is filled by hand, and the
// dispatcher is a lambda that knows only get_algo. A test builds a message with call(), passes it
// to send() and compares the JSON text of the answer, then looks at the recorded events, links,
// clipboard texts or arguments to see where the message really went. The token from keys_, the
// page address and the window label travel with it and decide whether it is let in. The last test
// needs no fixture and checks the generated script texts.
struct FakePlatform : ShellPlatform {
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> opened;
  std::vector<std::string> clipboard;
  void deliver_event(const std::string& e, const std::string& p) override { events.emplace_back(e, p); }
  Status open_with_default(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  Status write_clipboard_text(const std::string& text) override {
    clipboard.push_back(text);
    return {};
  }
  void present_main_window() override {}
  std::optional<Json> window_query(std::string_view what) override {
    if (what == "title") return Json("Tolvane");
    return std::nullopt;
  }
};

// Holds the reply as raw JSON text, so an expected string needs its quotes; text() adds them.
struct Answer {
  bool ok = false;
  std::string json;
};

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture() : app_(AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {1})) {
    config_.identity = app_.identity();
    config_.window.label = "main";
    config_.permissions.windows = {"main"};
    // "menu" is granted although no command answers to "new". That lets a test tell "not found"
    // from "not allowed".
    config_.permissions.allow = {{"event", {"listen", "unlisten", "emit", "emit_to"}},
                                 {"window", {"title"}},
                                 {"menu", {"new"}},
                                 {"clipboard-manager", {"write_text"}},
                                 {"opener", {"open_url"}}};
    config_.permissions.opener_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
    // platform_ is declared further down, but member initializers run before the constructor body,
    // so it already exists here.
    app_.set_platform(platform_);
  }

  // Sends one message and gives the answer (all of these answer at once).
  Answer send(const nlohmann::json& message, std::string page = "tolvane://localhost/index.html") {
    return send_text(message.dump(), std::move(page));
  }
  Answer send_text(const std::string& text, std::string page = "tolvane://localhost/index.html") {
    // The responder writes to this local by reference, so only commands that answer before
    // route_message returns may be sent this way. Staying empty means that no answer came.
    std::optional<Answer> answer;
    auto responder = std::make_shared<Responder>([&](bool ok, std::string json) { answer = Answer{ok, json}; });
    bridge::route_message(app_, config_, keys_, text, {page, "main"}, std::move(responder),
                          [this](const AppHandle&, Invocation& inv) {
                            // Returning false says the command is unknown here, and the bridge
                            // then answers "not found".
                            if (inv.name != "get_algo") return false;
                            seen_args_ = inv.args;
                            inv.responder->resolve("the script");
                            return true;
                          });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Answer{});
  }
  // Builds a message with the valid token; the refusal tests spoil one part of it at a time.
  nlohmann::json call(std::string cmd, nlohmann::json args = nlohmann::json::object()) {
    return {{"token", keys_.token}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
  }
  static std::string text(const std::string& s) { return nlohmann::json(s).dump(); }

  test::TestApp app_;
  AppConfig config_;
  bridge::Keys keys_ = bridge::make_keys();
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  nlohmann::json seen_args_;
};

TEST_F(BridgeFixture, ProgramCommandsGoToTheDispatcher) {
  auto a = send(call("get_algo", {{"x", 1}}));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "\"the script\"");
  EXPECT_EQ(seen_args_, (nlohmann::json{{"x", 1}}));
  // Names are matched by exact case. The message passed the token and page checks, hence "not
  // found" and not the ACL text.
  auto unknown = send(call("get_Algo"));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, text("Command get_Algo not found"));
}

TEST_F(BridgeFixture, RefusedWithoutTheTokenOrFromAnotherPage) {
  // One text serves for a missing token, a wrong token and a foreign page, so the answer does not
  // tell which check failed.
  const std::string refused = text("Command get_algo not allowed by ACL");
  auto no_token = call("get_algo");
  no_token.erase("token");
  EXPECT_EQ(send(no_token).json, refused);
  auto wrong = call("get_algo");
  // Same length as the real token, so the refusal has to come from its characters.
  wrong["token"] = std::string(keys_.token.size(), '0');
  EXPECT_EQ(send(wrong).json, refused);
  EXPECT_EQ(send(call("get_algo"), "https://evil.example/index.html").json, refused);
  // The host must be localhost in full; starting with it is not enough.
  EXPECT_EQ(send(call("get_algo"), "tolvane://localhost.evil/index.html").json, refused);
  EXPECT_EQ(send(call("get_algo"), "about:blank").json, refused);
  // No command name can be read from this text, so the name in the answer is empty and two spaces
  // meet.
  EXPECT_EQ(send_text("not json").json, text("Command  not allowed by ACL"));
  EXPECT_TRUE(seen_args_.is_null());  // the dispatcher never saw any of them
}

TEST_F(BridgeFixture, PluginCommandsFollowThePermissionTable) {
  EXPECT_EQ(send(call("plugin:deep-link|get_current")).json,
            text("Command plugin:deep-link|get_current not allowed by ACL"));
  EXPECT_EQ(send(call("plugin:clipboard-manager|read_text")).json,
            text("Command plugin:clipboard-manager|read_text not allowed by ACL"));
  EXPECT_EQ(send(call("plugin:menu|new")).json, text("Command plugin:menu|new not found"));
  // The title comes from window_query of the fake platform, which shows that the plugin command
  // reached it.
  EXPECT_EQ(send(call("plugin:window|title")).json, text("Tolvane"));
  EXPECT_TRUE(send(call("plugin:clipboard-manager|write_text", {{"text", "https://a.example"}})).ok);
  EXPECT_EQ(platform_->clipboard, std::vector<std::string>{"https://a.example"});
}

TEST_F(BridgeFixture, OpenerOpensOnlyWebMailAndPhoneLinks) {
  for (std::string url : {"https://example.com/a?b=c", "http://example.com", "mailto:a@example.com", "tel:+123",
                          "HTTPS://Example.COM/x"}) {
    EXPECT_TRUE(send(call("plugin:opener|open_url", {{"url", url}})).ok) << url;
  }
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share",
                          "https://example.com/a b", "io.tolvane:/oauth/callback", "https://"}) {
    auto a = send(call("plugin:opener|open_url", {{"url", url}}));
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.json, text("Not allowed to open url " + url));
  }
  // What opens is the link as the parser writes it back.
  EXPECT_EQ(platform_->opened, (std::vector<std::string>{"https://example.com/a?b=c", "http://example.com/",
                                                         "mailto:a@example.com", "tel:+123",
                                                         "https://example.com/x"}));
}

TEST_F(BridgeFixture, PageEventsReachThePageOnlyNativeEventsReachBoth) {
  std::vector<Json> native;
  // This listener stands for the program's own code. A page must not be able to raise a deep link
  // there, so the first emit has to leave the list empty although the page receives its event.
  app_.listen("deep-link://new-url", [&](const Json& payload) { native.push_back(payload); });

  auto a = send(call("plugin:event|emit", {{"event", "deep-link://new-url"}, {"payload", {"io.tolvane:/x"}}}));
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(native.empty());
  ASSERT_EQ(platform_->events.size(), 1u);
  EXPECT_EQ(platform_->events[0].first, "deep-link://new-url");

  ASSERT_TRUE(app_.emit("deep-link://new-url", Json::array({"io.tolvane:/y"})).ok());
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0], Json::array({"io.tolvane:/y"}));
  // The native emit adds the second page event, while the listener above received just this one.
  EXPECT_EQ(platform_->events.size(), 2u);

  auto bad = send(call("plugin:event|emit", {{"event", "no spaces allowed"}}));
  EXPECT_FALSE(bad.ok);
  auto listen = send(call("plugin:event|listen", {{"event", "atp-login"}, {"handler", 3}}));
  // listen answers with the handler number the page sent, as a JSON number without quotes.
  EXPECT_EQ(listen.json, "3");
}

TEST(BridgeScript, CarriesTheTokenAndDeliversEvents) {
  AppConfig config;
  config.window.label = "main";
  auto keys = bridge::make_keys();
  EXPECT_EQ(keys.token.size(), 64u);
  EXPECT_NE(keys.token, bridge::make_keys().token);
  std::string script = bridge::script(keys, config);
  EXPECT_NE(script.find("\"" + keys.token + "\""), std::string::npos);
  // Placeholders are marked with "@", so the finished script must hold none, and no value put into
  // it may contain one either.
  EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left in the script";
  std::string event = bridge::event_script(keys, "a\"b", "{\"x\":1}");
  // The event name is escaped as a string, but the payload is already JSON and goes in as it is.
  // The reply text below treats its error in the same way: "no" is not quoted twice.
  EXPECT_NE(event.find("\"a\\\"b\", {\"x\":1}"), std::string::npos) << event;
  EXPECT_EQ(bridge::reply_text(false, "\"no\""), "{\"ok\":false,\"error\":\"no\"}");
}

}  // namespace
