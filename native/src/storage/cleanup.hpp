#pragma once
// Capture retention and the storage clean-up: old captures pruned, then the
// database compacted by exporting it with the engine and importing it into
// a fresh file that is swapped in place of the live family.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "platform/result.hpp"
#include "shell/invoke.hpp"

namespace tolvane::storage {

inline constexpr std::string_view kRetentionKey = "capture_retention_days";

// A stored retention: trimmed, a signed decimal, and only more than 0 days
// counts; anything else keeps captures for ever.
std::optional<std::int64_t> parse_retention(std::string_view text);

// "database is busy" while the database is closed.
Result<std::optional<std::int64_t>> retention_days(DbState& state);
// 0, negative or none store the empty text (keep for ever).
Status set_capture_retention(DbState& state, std::optional<std::int64_t> days);

// A path as a single-quoted Cypher string: UTF-8 (invalid sequences
// replaced), backslashes as slashes, quotes escaped with a backslash.
std::string cypher_path(std::string_view path);

struct CleanupReport {
  std::int64_t deleted = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
};

// Prunes captures past the retention, then rebuilds and swaps the database.
Result<CleanupReport> cleanup(DbState& state, const std::string& db_path);

// The page's storage commands.
Result<Json> storage_info(DbState& state, const DbPath& path);
Result<Json> storage_cleanup(DbState& state, const DbPath& path);
Result<Json> set_capture_retention_command(DbState& state, std::optional<std::int64_t> days);
Result<Json> get_db_path(const DbPath& path);

}  // namespace tolvane::storage
