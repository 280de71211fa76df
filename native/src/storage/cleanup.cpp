/*
 * Prunes captures past the stored retention, then rebuilds the database through an export and an
 * import and puts the copy in the old one's place. cleanup drives the order: prune over the open
 * connection, close the state, build the copy beside the live files, swap it in under a backup.
 * Failures after the close go through reopen_after or swap_failed, which try to reopen the old
 * data and still report an error. Other functions handle the retention setting and wrap results as
 * JSON.
 */
#include "storage/cleanup.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "database/rating_data.hpp"
#include "database/ratings.hpp"
#include "platform/white_space.hpp"
#include "storage/family.hpp"

namespace tolvane::storage {

namespace {

constexpr const char* kBusy = "database is busy";

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The engine's own export into `export_dir`, then its import into a fresh
// database at `rebuilt`; each object is closed before the next is opened.
Status rebuild_copy(const std::string& live, const std::string& export_dir, const std::string& rebuilt) {
  {
    // conn is declared after db, so it is destroyed first when this scope ends, and the live
    // database is closed before the import starts.
    auto db = GraphDatabase::open(live);
    if (!db) return fail(db.error());
    auto conn = db->connect();
    if (!conn) return fail(conn.error());
    if (auto exported = conn->query("EXPORT DATABASE " + cypher_path(export_dir) + " (format='parquet')"); !exported) {
      return fail("export failed: " + exported.error());
    }
  }
  auto db = GraphDatabase::open(rebuilt);
  if (!db) return fail(db.error());
  auto conn = db->connect();
  if (!conn) return fail(conn.error());
  if (auto imported = conn->query("IMPORT DATABASE " + cypher_path(export_dir)); !imported) {
    return fail("import failed: " + imported.error());
  }
  return {};
}

void remove_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// After a failure before the swap: the live files are untouched.
Status reopen_after(DbState& state, const std::string& db_path, const std::string& error) {
  // Both outcomes are failures, which lets cleanup take .error() without checking; an error from
  // the reopen replaces the original one.
  if (auto reopened = state.reopen(db_path); !reopened) return fail(reopened.error());
  return fail(error);
}

// The swap failed part-way: the rebuilt files go, the live family returns.
Status swap_failed(DbState& state, const std::string& db_path, const std::string& rebuilt, const std::string& error) {
  std::fprintf(stderr, "[storage] rebuilt database didn't open, keeping the old one: %s\n", error.c_str());
  remove_family(rebuilt);
  // Without the main file back, a reopen would make a new, empty database
  // and hide the backup that still holds the live one.
  if (auto restored = restore_family(db_path); !restored) return fail(restored.error());
  if (auto reopened = state.reopen(db_path); !reopened) return fail(reopened.error());
  return fail("Couldn't rebuild the database, nothing was changed: " + error);
}

// The backup stays until the new database has opened, so a failure on the way can still go back to
// the live family.
Status swap_in(DbState& state, const std::string& db_path, const std::string& rebuilt) {
  if (auto backed_up = backup_family(db_path); !backed_up) return swap_failed(state, db_path, rebuilt, backed_up.error());
  const auto from = db_family_paths(rebuilt);
  const auto to = db_family_paths(db_path);
  // Main file first, like every swap (see family.hpp).
  for (std::size_t i = 0; i < from.size(); ++i) {
    std::error_code ec;
    // A side file that the rebuilt database doesn't have is skipped.
    if (!std::filesystem::exists(std::filesystem::symlink_status(from[i], ec))) continue;
    std::filesystem::rename(from[i], to[i], ec);
    if (ec) return swap_failed(state, db_path, rebuilt, ec.message());
  }
  if (auto reopened = state.reopen(db_path); !reopened) return swap_failed(state, db_path, rebuilt, reopened.error());
  if (auto discarded = discard_backup(db_path); !discarded) {
    // The state has just opened the new files, so it must let go of them before swap_failed
    // restores the old ones underneath.
    state.close();
    return swap_failed(state, db_path, rebuilt, discarded.error());
  }
  return {};
}

}  // namespace

// Accepts an optional sign and ASCII digits with white space around them: " +30 " gives 30, while
// "-5", "0", "3d" and a lone "+" give nullopt, which cleanup takes as no retention.
std::optional<std::int64_t> parse_retention(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // At 922337203685477580 a further 7 still fits in 64 bits, a further 8 overflows.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;  // out of range (a negative number this long is not positive either)
    }
  }
  if (negative || value <= 0) return std::nullopt;
  return value;
}

Result<std::optional<std::int64_t>> retention_days(DbState& state) {
  auto stored = state.with_conn([](GraphConnection& conn) { return database::get_config(conn, kRetentionKey); });
  if (!stored) return fail(kBusy);
  if (!*stored) return fail(stored->error());
  return parse_retention(**stored);
}

Status set_capture_retention(DbState& state, std::optional<std::int64_t> days) {
  // Null, zero and negative days are stored as an empty value, which parse_retention reads back as
  // nullopt.
  const std::string value = days && *days > 0 ? std::to_string(*days) : std::string();
  auto saved = state.with_conn([&](GraphConnection& conn) { return database::save_config(conn, kRetentionKey, value); });
  if (!saved) return fail(kBusy);
  return *saved;
}

// Builds a single-quoted query literal: a backslash becomes a slash, so it can't start an escape,
// and a quote is escaped, so a\b's comes out as 'a/b\'s'. Bytes that aren't valid UTF-8 become
// U+FFFD.
std::string cypher_path(std::string_view path) {
  std::string out = "'";
  std::size_t i = 0;
  auto put = [&](char c) {
    if (c == '\\') {
      out += '/';
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  };
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; a stray continuation byte gives
    // 0. The length is checked against the path's end before the following bytes are read.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = len > 0 && i + len <= path.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(path[i + k]) >> 6) == 0x2;
    if (valid && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      std::uint32_t cp = c & (0xff >> (len + 1));
      // For C3 A9 the mask leaves 3, and 3 * 64 + 0x29 is 0xE9. C0 AF decodes to 0x2F, below
      // kMin[2], and is refused.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3f);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (len == 1) {
      put(path[i]);
    } else {
      out.append(path.substr(i, len));
    }
    i += len;
  }
  return out + "'";
}

Result<CleanupReport> cleanup(DbState& state, const std::string& db_path) {
  // Held until return, so the lock spans the close, the swap and the reopen.
  auto files = state.lock_files();
  CleanupReport report;
  report.bytes_before = family_size(db_path);
  auto retention = retention_days(state);
  if (!retention) return fail(retention.error());

  // Without a retention nothing is pruned, but the rebuild below still runs.
  if (*retention) {
    auto pruned = state.with_conn([&](GraphConnection& conn) -> Result<std::int64_t> {
      std::vector<std::string> own = {std::string(kLocalOwner)};
      auto did = database::get_config(conn, "atp_did");
      if (!did) return fail(did.error());
      if (!did->empty()) own.push_back(*did);
      const auto cutoff = database::capture_cutoff(now_seconds(), **retention);
      if (!cutoff) return std::int64_t{0};  // a retention longer than the clock's range keeps everything
      return database::prune_captures(conn, *cutoff, own);
    });
    if (!pruned) return fail(kBusy);
    if (!*pruned) return fail(pruned->error());
    report.deleted = **pruned;
  }

  // rebuild_copy opens the live database itself, so the state must be closed first. From here an
  // early return has to try to reopen it.
  state.close();
  auto folder = family_folder(db_path);
  if (!folder) return fail(reopen_after(state, db_path, folder.error()).error());
  const std::string export_dir = (std::filesystem::path(*folder) / "rebuild-export").string();
  const std::string rebuilt = (std::filesystem::path(*folder) / "rebuild.db").string();
  // Both names are fixed, so leftovers of an interrupted run are cleared before the export and the
  // import use them.
  remove_folder(export_dir);
  remove_family(rebuilt);
  auto rebuilt_ok = rebuild_copy(db_path, export_dir, rebuilt);
  remove_folder(export_dir);
  if (!rebuilt_ok) {
    remove_family(rebuilt);
    return fail(reopen_after(state, db_path, rebuilt_ok.error()).error());
  }
  if (auto swapped = swap_in(state, db_path, rebuilt); !swapped) return fail(swapped.error());
  report.bytes_after = family_size(db_path);
  return report;
}

Result<Json> storage_info(DbState& state, const DbPath& path) {
  const auto bytes = family_size(path.path);
  auto days = retention_days(state);
  if (!days) return fail(days.error());
  Json out = Json::object();
  out["db_bytes"] = bytes;
  // A missing or unusable retention shows as JSON null, not as 0.
  out["retention_days"] = *days ? Json(**days) : Json(nullptr);
  return out;
}

Result<Json> storage_cleanup(DbState& state, const DbPath& path) {
  auto report = cleanup(state, path.path);
  if (!report) return fail(report.error());
  Json out = Json::object();
  out["deleted"] = report->deleted;
  out["bytes_before"] = report->bytes_before;
  out["bytes_after"] = report->bytes_after;
  return out;
}

Result<Json> set_capture_retention_command(DbState& state, std::optional<std::int64_t> days) {
  if (auto saved = set_capture_retention(state, days); !saved) return fail(saved.error());
  return Json(nullptr);
}

Result<Json> get_db_path(const DbPath& path) { return Json(path.path); }

}  // namespace tolvane::storage
