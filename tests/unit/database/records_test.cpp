// Result records: how a row's cells become fields, and the exact JSON forms
// that the page reads (keys in field order, compact, escaped).

#include "database/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

using T = GraphValue;

// A row in PostEntry column order, every cell a plain well-formed value.
GraphRow full_row() {
  // Other tests overwrite single cells by index: 2 enjoyment, 3 time, 4 tags, 8 explicit review, 9
  // public. A new or moved column means changing those indexes too.
  return {T::text("did:plc:a:example.com/x"),
          T::text("example.com/x"),
          T::int64(7),
          T::int64(1700000000),
          T::text_list({"news", "tech"}),
          T::text("alice.test"),
          T::text("post"),
          T::text("review"),
          T::boolean(true),
          T::boolean(false),
          T::text("at://did:plc:a/io.tolvane.rating/1")};
}

// No two columns hold the same value, and the two booleans differ, so reading a field from a
// neighbouring column fails at least one check.
TEST(RowToPostEntry, FillsEveryFieldFromItsColumn) {
  PostEntry e = database::row_to_post_entry(full_row());
  EXPECT_EQ(e.rating_id, "did:plc:a:example.com/x");
  EXPECT_EQ(e.url, "example.com/x");
  EXPECT_EQ(e.enjoyment, 7);
  EXPECT_EQ(e.time, 1700000000);
  EXPECT_EQ(e.tags, (std::vector<std::string>{"news", "tech"}));
  EXPECT_EQ(e.handle, "alice.test");
  EXPECT_EQ(e.post_text, "post");
  EXPECT_EQ(e.review_text, "review");
  EXPECT_TRUE(e.is_explicit_review);
  EXPECT_FALSE(e.is_public);
  EXPECT_EQ(e.at_uri, "at://did:plc:a/io.tolvane.rating/1");
}

TEST(RowToPostEntry, NullCellsBecomeEmptyZeroFalseAndNoTags) {
  // The row keeps its full width of eleven cells, so this covers null cells and not a row that is
  // too short.
  GraphRow row(11, T::null());
  PostEntry e = database::row_to_post_entry(row);
  EXPECT_EQ(e.rating_id, "");
  EXPECT_EQ(e.url, "");
  EXPECT_EQ(e.enjoyment, 0);
  EXPECT_EQ(e.time, 0);
  EXPECT_TRUE(e.tags.empty());
  EXPECT_EQ(e.handle, "");
  EXPECT_FALSE(e.is_explicit_review);
  EXPECT_FALSE(e.is_public);
  EXPECT_EQ(e.at_uri, "");
}

// Integers and booleans are read from the display text, whatever the cell's
// kind: a text cell that happens to hold digits counts, "true" does not.
TEST(RowToPostEntry, IntegerAndBooleanCellsFollowTheDisplayText) {
  // The integer half and the boolean half of a case are unrelated; they share a row only to keep
  // the table short.
  struct Case {
    GraphValue integer_cell;
    std::int64_t integer;
    GraphValue bool_cell;
    bool boolean;
  };
  // A number counts only if the whole text is one: "+5" gives 5, but a blank on either side, a
  // lone "-" or "1.5" gives 0. The largest and smallest 64-bit values are kept, and one above the
  // largest gives 0, not the nearest value that fits. For booleans only the exact text "True" is
  // true, so other capitals, a trailing blank or "1" give false.
  const std::vector<Case> cases = {
      {T::int64(-5), -5, T::boolean(true), true},
      {T::other("+5"), 5, T::text("True"), true},
      {T::other("9223372036854775807"), INT64_MAX, T::text("true"), false},
      {T::other("-9223372036854775808"), INT64_MIN, T::text("TRUE"), false},
      {T::other("9223372036854775808"), 0, T::text("True "), false},
      {T::other(" 5"), 0, T::text("1"), false},
      {T::other("5 "), 0, T::boolean(false), false},
      {T::other("-"), 0, T::other("True"), true},
      {T::other("1.5"), 0, T::null(), false},
  };
  for (const auto& c : cases) {
    GraphRow row = full_row();
    // Each cell goes into both columns of its kind, so enjoyment and time must follow the same
    // rule, and so must the two flags.
    row[2] = c.integer_cell;
    row[3] = c.integer_cell;
    row[8] = c.bool_cell;
    row[9] = c.bool_cell;
    PostEntry e = database::row_to_post_entry(row);
    SCOPED_TRACE(c.integer_cell.display() + " / " + c.bool_cell.display());
    EXPECT_EQ(e.enjoyment, c.integer);
    EXPECT_EQ(e.time, c.integer);
    EXPECT_EQ(e.is_explicit_review, c.boolean);
    EXPECT_EQ(e.is_public, c.boolean);
  }
}

TEST(RowToPostEntry, TagsComeOnlyFromAListKeepingNullElementsInPlace) {
  GraphRow row = full_row();
  // Four elements must give four tags. The null becomes an empty tag instead of being dropped, and
  // the integer and the boolean become their display texts "3" and "True".
  row[4] = T::list({T::text("a"), T::null(), T::int64(3), T::boolean(true)}, "[a,,3,True]");
  EXPECT_EQ(database::row_to_post_entry(row).tags, (std::vector<std::string>{"a", "", "3", "True"}));

  row[4] = T::text("news");  // a text is not a list of one
  EXPECT_TRUE(database::row_to_post_entry(row).tags.empty());
}

TEST(RowToPostEntry, CellsAfterTheEleventhAreIgnored) {
  GraphRow row = full_row();
  // Thirteen cells instead of eleven. Comparing the dumps compares all the fields of the entry at
  // once.
  row.push_back(T::text("extra"));
  row.push_back(T::int64(99));
  EXPECT_EQ(Json(database::row_to_post_entry(row)).dump(), Json(database::row_to_post_entry(full_row())).dump());
}

// --- JSON forms --------------------------------------------------------------

TEST(RecordJson, EmptyPostEntryHasAllElevenKeysInOrder) {
  // Empty fields are written as empty values: no key is left out and none turns into null.
  EXPECT_EQ(Json(PostEntry{}).dump(),
            R"({"rating_id":"","url":"","enjoyment":0,"time":0,"tags":[],"handle":"","post_text":"",)"
            R"("review_text":"","is_explicit_review":false,"is_public":false,"at_uri":""})");
}

TEST(RecordJson, TextsAreEscapedAndUtf8IsKept) {
  PostEntry e;
  // The blank after \x01 is needed: a hex escape takes in every hex digit that follows, so without
  // it the letters of "caf" would become part of the escape. The bytes c3 a9 are é in UTF-8.
  e.review_text = "say \"hi\"\\ then\nnew line\ttab \x01 caf\xc3\xa9";
  e.tags = {"a\"b"};
  const std::string dumped = Json(e).dump();
  EXPECT_NE(dumped.find(R"("review_text":"say \"hi\"\\ then\nnew line\ttab \u0001 café")"), std::string::npos)
      << dumped;
  EXPECT_NE(dumped.find(R"("tags":["a\"b"])"), std::string::npos) << dumped;
  // Parsing the text again shows that escaping lost nothing.
  EXPECT_EQ(Json::parse(dumped)["review_text"], e.review_text);
}

TEST(RecordJson, EachRecordWritesItsKeysInFieldOrder) {
  // These records are filled by position, so reordering the fields of a struct changes what the
  // values below mean.
  NextHopResult hop{"Tolvane", "example.com/a", "example.com/b", "Tolvane:example.com/b", -3};
  EXPECT_EQ(Json(hop).dump(),
            R"({"source_did":"Tolvane","source_url":"example.com/a","next_url":"example.com/b",)"
            R"("next_rating_id":"Tolvane:example.com/b","next_time":-3})");

  // Here the review text comes before the post text, the reverse of PostEntry.
  ReviewSearchResult hit{"id", "u", "h", 9, 10, "r", "p", {"x", "y"}};
  EXPECT_EQ(Json(hit).dump(),
            R"({"rating_id":"id","url":"u","handle":"h","enjoyment":9,"time":10,"review_text":"r",)"
            R"("post_text":"p","tags":["x","y"]})");

  EXPECT_EQ(Json(SubscriptionEntry{"did:plc:b", "Bob"}).dump(), R"({"did":"did:plc:b","label":"Bob"})");

  std::vector<SubscriptionEntry> none;
  EXPECT_EQ(Json(none).dump(), "[]");
}

TEST(RecordJson, ChronologicalWindowNestsItsEntriesInPlace) {
  ChronologicalRatings window;
  window.start.rating_id = "s";
  // The expected text is built from the dump of the start entry, so this test checks only the
  // nesting and leaves the form of an entry to the tests above.
  EXPECT_EQ(Json(window).dump(), R"({"start":)" + Json(window.start).dump() +
                                     R"(,"previous_ratings":[],"next_ratings":[]})");

  PostEntry older;
  older.rating_id = "o";
  // Two entries before and one after: swapped lists would show, and the comma between elements is
  // covered.
  window.previous_ratings = {older, older};
  window.next_ratings = {older};
  const std::string o = Json(older).dump();
  EXPECT_EQ(Json(window).dump(), R"({"start":)" + Json(window.start).dump() + R"(,"previous_ratings":[)" + o +
                                     "," + o + R"(],"next_ratings":[)" + o + "]}");
}

}  // namespace
}  // namespace tolvane
