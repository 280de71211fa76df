/*
 * Reads the page's settings from JSON and flips the shared handles through which the listener is
 * steered. Values are read into a local record and the first bad one ends the read with its error,
 * so a caller gets a complete configuration or none. A start publishes its settings before it
 * raises the running flag; a stop lowers that flag and then asks for the cursor reset.
 */
#include "firehose/control.hpp"

#include <cstdio>

#include "firehose/jetstream.hpp"
#include "platform/json_values.hpp"

namespace tolvane::firehose {
namespace {

using json_values::invalid_type;

const char* flag(bool b) { return b ? "true" : "false"; }

// The outer Result carries a type error, the inner optional a null. An empty string stays a value
// and is not turned into none.
Result<std::optional<std::string>> read_url(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Status read_flag(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// The values a key that the page left out takes.
FirehoseConfig absent_defaults() { return FirehoseConfig{std::nullopt, true, false, false, false}; }

}  // namespace

std::string debug_form(const FirehoseConfig& c) {
  std::string url = c.firehose_url ? "Some(" + debug_text(*c.firehose_url) + ")" : "None";
  return "FirehoseConfig { firehose_url: " + url + ", capture_all: " + flag(c.capture_all) +
         ", capture_subscribed: " + flag(c.capture_subscribed) + ", capture_rated: " + flag(c.capture_rated) +
         ", capture_watchlist: " + flag(c.capture_watchlist) + " }";
}

Result<FirehoseConfig> read_firehose_config(const nlohmann::json& value) {
  // These defaults differ from the struct's own member values, where capture_all is false and the
  // other flags are true.
  FirehoseConfig out = absent_defaults();
  // Both tables and array elements 1 to 4 share one order; a new flag must take the same place in
  // each.
  bool* flags[] = {&out.capture_all, &out.capture_subscribed, &out.capture_rated, &out.capture_watchlist};
  constexpr const char* kFlagKeys[] = {"capture_all", "capture_subscribed", "capture_rated", "capture_watchlist"};

  if (value.is_object()) {
    if (auto it = value.find("firehose_url"); it != value.end()) {
      auto url = read_url(*it);
      if (!url) return fail(url.error());
      out.firehose_url = std::move(*url);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto it = value.find(kFlagKeys[i]); it != value.end()) {
        if (auto read = read_flag(*it, *flags[i]); !read) return fail(read.error());
      }
    }
    return out;
  }
  if (value.is_array()) {
    // The URL has no default in this form: an empty array is too short.
    if (value.empty()) return fail("invalid length 0, expected struct FirehoseConfig with 5 elements");
    if (value.size() > 5) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    auto url = read_url(value[0]);
    if (!url) return fail(url.error());
    out.firehose_url = std::move(*url);
    // A short array keeps the defaults for the rest: [null] gives no URL and capture_all true.
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (auto read = read_flag(value[i], *flags[i - 1]); !read) return fail(read.error());
    }
    return out;
  }
  return fail(invalid_type(value, "struct FirehoseConfig"));
}

void start_firehose(FirehoseState& state, std::optional<FirehoseConfig> config) {
  if (config) {
    // Printed before the move below empties the record. The URL is escaped, so a line break in it
    // cannot split the log line.
    std::printf("[DEBUG] Received Config: %s\n", debug_form(*config).c_str());
    std::fflush(stdout);
    state.firehose_config->replace(std::move(*config));
  } else {
    // Moves the change count even with unchanged settings, so a listener pausing after a failure
    // retries at once.
    state.firehose_config->restart();
  }
  state.running->store(true);
}

void stop_firehose(FirehoseState& state) {
  state.running->store(false);
  // Repeated stops before the listener takes the flag merge into one reset.
  state.reset_cursor->exchange(true);
}

bool firehose_status(const FirehoseState& state) { return state.running->load(); }

}  // namespace tolvane::firehose
