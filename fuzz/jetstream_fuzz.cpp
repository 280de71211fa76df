// Fuzzes the Jetstream reader. Any bytes must read or fail without a crash.
// A frame that reads must also be one JSON object for a general parser, with
// the same author, time and post text (the reader accepts nothing that is
// not JSON and decodes strings alike), and its debug forms must be printable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "firehose/jetstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = tolvane::firehose::read_message(input);
  if (!message.ok()) return 0;

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(input);
  } catch (const nlohmann::json::out_of_range&) {
    return 0;  // a skipped number beyond a double's range: valid JSON that this parser declines
  } catch (const nlohmann::json::exception&) {
    std::abort();  // read as a message, yet not JSON
  }
  if (!doc.is_object() || doc.at("did") != message->did) std::abort();
  const auto& t = doc.contains("time_us") ? doc["time_us"] : nlohmann::json();
  if (message->time_us.has_value() != !t.is_null()) std::abort();
  if (message->time_us && t.get<std::int64_t>() != *message->time_us) std::abort();
  if (message->commit && message->commit->record) {
    const auto& record = doc["commit"]["record"];
    if (record.contains("text") && record["text"] != message->commit->record->text) std::abort();
    (void)tolvane::firehose::debug_form(message->commit->record->embed);
    (void)tolvane::firehose::debug_form(message->commit->record->facets);
  }
  return 0;
}
