/*
 * Builds databases whose rating ids follow from a prefix and a count, and reads the ids back as
 * sets, so that a test can tell which database it has in front of it by one comparison.
 * local_rating, add_ratings and expected_ids must agree on the id format: prefix "a" and count 2
 * give "Tolvane:a0.test" and "Tolvane:a1.test". The helpers that open a database capture stdout
 * meanwhile, and gtest allows one such capture at a time, so they must not be called while a test
 * is capturing stdout itself.
 */
#pragma once
// Databases with known ratings on temporary files, and small file helpers,
// for the storage and sync tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/ratings.hpp"

namespace tolvane::test {

// A file that is missing or cannot be opened gives an empty string, not an error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content but does not create missing folders.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline RatingData local_rating(const std::string& link, std::int64_t time, std::vector<std::string> tags = {"t"}) {
  RatingData r;
  r.id = "Tolvane:" + link;
  r.enjoyment = 7;
  r.time = time;
  r.tags = std::move(tags);
  return r;
}

// Saves `count` local ratings "<prefix><i>.test" into an open connection.
inline void add_ratings(GraphConnection& conn, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    auto saved = database::save_rating(conn, local_rating(prefix + std::to_string(i) + ".test", 1000 + i));
    // A failed assertion returns from this function only; the calling test carries on.
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
}

// A closed database file at path holding `count` ratings.
inline void make_db(const std::string& path, const std::string& prefix, int count) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::internal::CaptureStdout();
  auto opened = database::open_db(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The connection is released when `opened` goes out of scope, which is what leaves the file
  // closed for the caller.
  add_ratings(opened->conn, prefix, count);
}

inline std::set<std::string> ids_in(GraphConnection& conn) {
  std::set<std::string> ids;
  auto rows = database::run(conn, "MATCH (r:RATING) RETURN r.ratingId");
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
  if (rows.ok()) {
    for (auto& row : *rows) ids.insert(row[0].display());
  }
  return ids;
}

// The rating ids of the database file at path (opened and closed again).
inline std::set<std::string> rating_ids(const std::string& path) {
  testing::internal::CaptureStdout();
  auto opened = database::open_db(path);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(opened.ok()) << opened.error();
  if (!opened.ok()) return {};
  return ids_in(opened->conn);
}

inline std::set<std::string> ids_in(DbState& state) {
  auto ids = state.with_conn([](GraphConnection& conn) { return ids_in(conn); });
  EXPECT_TRUE(ids.has_value()) << "database is closed";
  // A closed database fails the test above and then counts as having no ratings.
  return ids.value_or(std::set<std::string>{});
}

inline std::set<std::string> expected_ids(const std::string& prefix, int count) {
  std::set<std::string> ids;
  for (int i = 0; i < count; ++i) ids.insert("Tolvane:" + prefix + std::to_string(i) + ".test");
  return ids;
}

inline std::unique_ptr<DbState> open_state(const std::string& path) {
  testing::internal::CaptureStdout();
  auto opened = database::open_db(path);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(opened.ok()) << opened.error();
  return std::make_unique<DbState>(std::move(opened).value());
}

}  // namespace tolvane::test
