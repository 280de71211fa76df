/*
 * Opens the store and brings its tables up to date, reads and writes its settings, and guards the
 * shared connection. open_db runs the schema first, since the later steps keep their markers in
 * APP_CONFIG, then the column migrations, the last-rating fill and the link repair. DbState holds
 * the resulting pair: close empties both slots and reopen fills them through open_db again, both
 * under the connection lock, so no operation sees a half-open store.
 */
#include "database/database.hpp"

#include <malloc.h>

#include <array>
#include <iostream>
#include <unordered_map>

namespace tolvane {
namespace database {
namespace {

// Kept apart from kColumnMigrations because its success is itself the sign that the column is new
// and must be filled.
constexpr std::string_view kLastRatingMigration = "ALTER TABLE PERSON ADD last_rating STRING DEFAULT ''";

// Decodes each sequence to its code point and then checks the range. C3 A9 gives 3, then (3 << 6)
// | 0x29 = 0xE9, which is accepted; C0 80 gives 0, below 0x80 for two bytes, and is refused. Empty
// text passes.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past the text.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

// Fills last-rating pointers when the column has just been added, or when an
// earlier fill was cut short: the marker is stored before the fill and cleared
// only once it completes, so an interrupted fill runs again at the next open.
void fill_last_rating_pointers(GraphConnection& conn) {
  // A new database already has the column from the schema, so this statement fails there and, with
  // no marker stored, no fill runs.
  const bool column_added = conn.query(kLastRatingMigration).ok();
  if (column_added) {
    (void)save_config(conn, kLastRatingFillKey, "1");
  } else {
    auto pending = get_config(conn, kLastRatingFillKey);
    if (!pending.ok() || pending->empty()) return;
  }
  // Returning on failure leaves the marker set, which is what makes the next open try again.
  if (auto status = rebuild_last_rating_pointers(conn); !status) {
    std::cerr << "Migration: could not fill in last_rating: " << status.error() << std::endl;
    return;
  }
  (void)save_config(conn, kLastRatingFillKey, "");
}

// A flag that cannot be read skips the repair for this open, just as a stored one does.
void run_link_repair_once(GraphConnection& conn) {
  auto flag = get_config(conn, kRepairFlagKey);
  if (!flag.ok() || !flag->empty()) return;
  // The repair prints its own lines and stores the flag when it completes.
  (void)repair_unminimized_links(conn);
}

}  // namespace

Result<OpenDb> open_db(const std::string& path, const GraphMemory& memory) {
  if (!is_valid_utf8(path)) return fail("database path is not valid UTF-8");

  auto db = GraphDatabase::open(path, memory);
  if (!db) return fail("Failed to open database: " + db.error());
  // The database moves to its final heap address before connecting, because the connection refers
  // to it there. Later moves of the unique_ptr leave that address unchanged.
  auto handle = std::make_unique<DbHandle>(DbHandle{std::move(db).value()});
  auto conn = handle->db.connect();
  if (!conn) return fail("Failed to connect to database: " + conn.error());

  // A failed statement is printed and the open goes on, since on an existing file these are
  // expected to fail.
  for (auto statement : kSchema) {
    if (auto r = conn->query(statement); !r) {
      std::cout << "Schema Info (Expected if exists): " << r.error() << '\n';
    }
  }
  for (auto statement : kColumnMigrations) {
    if (auto r = conn->query(statement); !r) {
      std::cout << "Migration Info (OK if column exists): " << r.error() << '\n';
    }
  }
  std::cout.flush();
  fill_last_rating_pointers(*conn);
  run_link_repair_once(*conn);
  return OpenDb{std::move(handle), std::move(conn).value()};
}

Result<GraphRows> run(GraphConnection& conn, std::string_view statement, const GraphParams& params) {
  return conn.execute(statement, params);
}

Result<std::string> get_config(GraphConnection& conn, std::string_view key) {
  std::optional<std::string> value;
  auto status = conn.each_row("MATCH (c:APP_CONFIG {key: $key}) RETURN c.value",
                              {{"key", GraphValue::text(std::string(key))}}, [&](GraphRow& row) {
                                if (!value) value = row.empty() ? std::string() : row[0].display();
                              });
  if (!status) return fail(status.error());
  return value.value_or(std::string());
}

// MERGE creates the key or updates it in place. Clearing keeps the node with an empty value, which
// get_config reports just like an absent key.
Status save_config(GraphConnection& conn, std::string_view key, std::string_view value) {
  auto r = conn.execute("MERGE (c:APP_CONFIG {key: $key}) SET c.value = $value",
                        {{"key", GraphValue::text(std::string(key))}, {"value", GraphValue::text(std::string(value))}});
  if (!r) return fail(r.error());
  return {};
}

// A chain's end is a rating with no outgoing NEXTRATING. A person may have several, so the newest
// is picked in memory: ends at times 5, 9 and 9 give the first row with 9.
Status rebuild_last_rating_pointers(GraphConnection& conn) {
  auto rows = run(conn,
                  "MATCH (u:PERSON)-[:POSTED]->(r:RATING) WHERE NOT (r)-[:NEXTRATING]->(:RATING) "
                  "RETURN u.identifier, r.ratingId, r.time");
  if (!rows) return fail(rows.error());

  struct End {
    std::string rating_id;
    std::int64_t time;
  };
  // Per person the newest chain end; among equal times the first row wins.
  std::unordered_map<std::string, End> newest;
  for (const auto& row : *rows) {
    if (row.size() < 3) continue;
    const std::int64_t time = cell::integer(row[2]);
    auto [it, inserted] = newest.try_emplace(row[0].display(), End{row[1].display(), time});
    if (!inserted && time > it->second.time) it->second = End{row[1].display(), time};
  }

  // Clearing everyone first keeps a person with no chain end from holding on to an old pointer.
  if (auto r = run(conn, "MATCH (u:PERSON) SET u.last_rating = ''"); !r) return fail(r.error());
  for (const auto& [identifier, end] : newest) {
    auto r = run(conn, "MATCH (u:PERSON {identifier: $did}) SET u.last_rating = $rid",
                 {{"did", GraphValue::text(identifier)}, {"rid", GraphValue::text(end.rating_id)}});
    if (!r) return fail(r.error());
  }
  return {};
}

}  // namespace database

// --- DbState ----------------------------------------------------------------

DbState::DbState(OpenDb open) : conn_(std::move(open.conn)), db_(std::move(open.handle)) {}

// The explicit close is needed: db_ is declared after conn_, so plain member destruction would
// free the database while the connection still refers to it.
DbState::~DbState() { close(); }

// Work of 100 ms or more triggers the trim; shorter calls skip its cost.
void DbState::release_freed_memory(std::chrono::steady_clock::time_point started) {
  if (std::chrono::steady_clock::now() - started >= kLongWork) malloc_trim(0);
}

// Waits for the operation under way, as that one holds the connection lock. Later with_conn calls
// get nullopt until a reopen succeeds.
void DbState::close() {
  std::lock_guard conn_lock(conn_mutex_);
  conn_.reset();
  std::lock_guard db_lock(db_mutex_);
  db_.reset();
}

// Holds the connection lock through the whole open, migrations included, so other callers wait for
// the result. On failure both slots stay empty.
Status DbState::reopen(const std::string& path) {
  std::lock_guard conn_lock(conn_mutex_);
  if (conn_) return {};
  auto opened = database::open_db(path);
  if (!opened) return fail(opened.error());
  {
    std::lock_guard db_lock(db_mutex_);
    db_ = std::move(opened->handle);
  }
  conn_.emplace(std::move(opened->conn));
  return {};
}

}  // namespace tolvane
