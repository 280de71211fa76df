// Listener control: reading the page's settings, their printed form, and the
// three commands' effects on the shared flags.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firehose/control.hpp"

namespace {

using namespace tolvane::firehose;
using nlohmann::json;

const FirehoseConfig kStartUp{};
// What the reader yields for an empty object. It differs from the start-up value in all four
// flags: capture_all is on here and the other three are off, so the two constants can't stand in
// for each other.
const FirehoseConfig kAbsentKeys{std::nullopt, true, false, false, false};

// Settings may come as an object, matched by key, or as an array, matched by position. An empty
// object is accepted, but an empty array is refused, and so is one with more than five values.
// Null is allowed for the url only; a null flag is an error, not a default.
TEST(FirehoseConfigReader, ObjectsArraysAndErrors) {
  struct Case {
    json value;
    std::optional<FirehoseConfig> config;
    // Compared only when config is empty; rows that expect success leave it blank.
    std::string error;
  };
  // A braced list of pairs that each start with a string becomes a JSON object, so positional rows
  // have to say json::array to stay arrays.
  const std::vector<Case> cases = {
      {json::object(), kAbsentKeys, ""},
      {{{"firehose_url", nullptr}, {"capture_all", false}, {"capture_subscribed", true}, {"other", 5}},
       FirehoseConfig{std::nullopt, false, true, false, false}, ""},
      {{{"firehose_url", ""}}, FirehoseConfig{"", true, false, false, false}, ""},
      {{{"firehose_url", "ws://h/x"}, {"capture_all", false}, {"capture_subscribed", true}, {"capture_rated", true},
        {"capture_watchlist", true}},
       FirehoseConfig{"ws://h/x", false, true, true, true}, ""},
      {{{"capture_all", nullptr}}, std::nullopt, "invalid type: null, expected a boolean"},
      {{{"capture_rated", "yes"}}, std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {{{"firehose_url", 5}}, std::nullopt, "invalid type: integer `5`, expected a string"},
      // By position, missing trailing values take the same defaults.
      {json::array({nullptr}), kAbsentKeys, ""},
      {json::array({"u", false, true}), FirehoseConfig{"u", false, true, false, false}, ""},
      {json::array({"u", false, true, true, false}), FirehoseConfig{"u", false, true, true, false}, ""},
      {json::array(), std::nullopt, "invalid length 0, expected struct FirehoseConfig with 5 elements"},
      {json::array({"u", true, true, true, true, true}), std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      {json::array({"u", 1}), std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"x", std::nullopt, "invalid type: string \"x\", expected struct FirehoseConfig"},
      {true, std::nullopt, "invalid type: boolean `true`, expected struct FirehoseConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = read_firehose_config(c.value);
    if (c.config) {
      // An ASSERT leaves the whole test, not just this pass of the loop, so the cases after a
      // failed one are not run. It also guards the dereference of read below.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.config);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(FirehoseConfigDebugForm, StartUpValueAndEscapedUrl) {
  EXPECT_EQ(debug_form(kStartUp),
            "FirehoseConfig { firehose_url: None, capture_all: false, capture_subscribed: true, capture_rated: true, "
            "capture_watchlist: true }");
  // The url holds a quote, a backslash and a newline. Each must come out as a two-character
  // escape, so the printed form stays on one line.
  EXPECT_EQ(debug_form(FirehoseConfig{"a\"b\\c\n", true, false, false, false}),
            "FirehoseConfig { firehose_url: Some(\"a\\\"b\\\\c\\n\"), capture_all: true, capture_subscribed: false, "
            "capture_rated: false, capture_watchlist: false }");
}

// The steps share one state and build on each other, so their order matters: start without
// settings, start with settings, stop, then stop again.
TEST(FirehoseCommands, StartStopAndStatus) {
  FirehoseState state;
  EXPECT_FALSE(firehose_status(state));
  EXPECT_EQ(state.firehose_config->copy(), kStartUp);

  // Without settings only the running flag changes, and nothing is printed.
  testing::internal::CaptureStdout();
  start_firehose(state, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(firehose_status(state));
  EXPECT_EQ(state.firehose_config->copy(), kStartUp);

  // Fetching the captured output ends that capture, so a new one is needed before the second
  // start.
  testing::internal::CaptureStdout();
  start_firehose(state, kAbsentKeys);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DEBUG] Received Config: " + debug_form(kAbsentKeys) + "\n");
  EXPECT_EQ(state.firehose_config->copy(), kAbsentKeys);
  EXPECT_TRUE(firehose_status(state));
  // Starting must not request a cursor reset; only the stops below raise this flag.
  EXPECT_FALSE(state.reset_cursor->load());

  stop_firehose(state);
  EXPECT_FALSE(firehose_status(state));
  // The exchange reads the flag and clears it in one step. Without the clearing, the check after
  // the second stop would pass on the value left by the first.
  EXPECT_TRUE(state.reset_cursor->exchange(false));
  // A stop while stopped asks for the reset again.
  stop_firehose(state);
  EXPECT_FALSE(firehose_status(state));
  EXPECT_TRUE(state.reset_cursor->load());
  // Stopping keeps the settings that were last stored, rather than going back to the start-up
  // ones.
  EXPECT_EQ(state.firehose_config->copy(), kAbsentKeys);
}

}  // namespace
