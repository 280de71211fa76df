/*
 * Each rate() call turns the short Rating into a RatingData and saves it through conn(), failing
 * the test if the save returns an error.
 */
#pragma once
// A real store on a temporary file, seeded through the rating write.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/ratings.hpp"
#include "test_store.hpp"

namespace tolvane::test {

class TasteStore : public StoreTest {
 protected:
  struct Rating {
    std::string owner;
    std::string url;
    std::int64_t enjoyment = 10;
    std::int64_t time = 0;
    std::vector<std::string> tags = {};
    std::optional<std::string> review = std::nullopt;
    std::optional<std::string> post = std::nullopt;
    std::optional<std::string> handle = std::nullopt;
  };

  void rate(const Rating& r) {
    RatingData d;
    // Owner "a" and url "u" give "a:u", so rating the same pair again reuses the id.
    d.id = r.owner + ":" + r.url;
    d.enjoyment = r.enjoyment;
    d.time = r.time;
    d.tags = r.tags;
    d.review_text = r.review;
    d.post_text = r.post;
    d.handle = r.handle;
    testing::internal::CaptureStdout();
    auto saved = database::save_rating(conn(), std::move(d));
    testing::internal::GetCapturedStdout();
    // A failed ASSERT returns from rate() only; the calling test's body runs on.
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
};

}  // namespace tolvane::test
