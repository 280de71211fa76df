// Fuzzes the strict JSON reader against nlohmann's own parser: what the
// strict reader accepts, nlohmann reads as the same value; what nlohmann
// refuses, the strict reader refuses too; the strict reader refuses more
// only for its own rules (a key given twice, nesting, numbers out of
// range). An accepted value written back reads as itself. The cursor,
// skipping the whole text, accepts and refuses exactly as the reader does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/strict_json.hpp"

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Equality that also holds for NaN-free floats read through different
// routes and for 0 written as -0.
bool same(const nlohmann::json& a, const nlohmann::json& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = tolvane::strict_json::parse(text, 16);
  {
    tolvane::strict_json::Cursor cursor(text, 16);
    auto skipped = cursor.skip();
    if (skipped) skipped = cursor.finish();
    if (skipped.ok() != ours.ok() || (!ours.ok() && skipped.error() != ours.error())) std::abort();
  }
  // nlohmann stops reading at a NUL byte as if the text ended there; a raw
  // NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) {
    if (ours.ok()) std::abort();
    return 0;
  }
  const bool theirs_ok = nlohmann::json::accept(text);
  if (ours.ok()) {
    if (!theirs_ok) std::abort();
    if (!same(*ours, nlohmann::json::parse(text))) std::abort();
    const auto again = tolvane::strict_json::parse(ours->dump(), 16);
    if (!again.ok() || !same(*again, *ours)) std::abort();
  } else if (theirs_ok) {
    const std::string& e = ours.error();
    if (!starts_with(e, "duplicate field") && !starts_with(e, "nesting deeper than") &&
        !starts_with(e, "number out of range"))
      std::abort();
  }
  return 0;
}
