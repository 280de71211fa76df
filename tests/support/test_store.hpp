#pragma once
// A fixture for tests of the store: a fresh database on a temporary file for
// every test. The test program links the store (tolvane_database) itself.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "database/database.hpp"
#include "test_support.hpp"

namespace tolvane::test {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The engine prints its own lines while it makes a new database.
    testing::internal::CaptureStdout();
    auto opened = database::open_db(dir_.file("tolvane.db"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(opened).value());
  }

  DbState& db() { return *db_; }
  // The connection outside its lock: tests use it from one thread.
  GraphConnection& conn() {
    return *db_->with_conn([](GraphConnection& c) { return &c; }).value();
  }

  TempDir dir_;
  std::optional<DbState> db_;
};

}  // namespace tolvane::test
