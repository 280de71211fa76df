/*
 * Checks how stored ratings become the taste feature's input: the user's own ratings merged per
 * link, and other people's posts about links the user hasn't rated. The pure text helpers are
 * tried on tables of strings, while the fixture's tests write rows with rate() and read them back
 * through the same connection. Whose ratings count as the user's own depends on the saved account,
 * so it must be saved before the links are loaded.
 */
#include "taste/data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace tolvane {
namespace {

using taste::RatedLink;
using testing::ElementsAre;

class TasteData : public test::TasteStore {
 protected:
  // Looks up the own identifiers anew on each call, so an atp_did saved earlier in the test takes
  // effect. A failed load is recorded and gives an empty list, which lets the test run on.
  std::vector<RatedLink> rated() {
    auto own = taste::own_identifiers(conn());
    EXPECT_TRUE(own.ok());
    auto links = taste::load_rated_links(conn(), *own);
    EXPECT_TRUE(links.ok()) << links.error();
    return links.ok() ? *links : std::vector<RatedLink>{};
  }
};

// Exactly five words, the fewest a post may have and still be usable.
const std::string kFiveWords = "one two three four five";

TEST(TasteText, UsableAndTextOf) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Links are dropped before the words are counted: the third input has five tokens but four
  // words, so it gives nothing. Link prefixes match in either case. Tabs, newlines and the wide
  // space U+3000 separate words, which come back joined by single spaces.
  for (const Case& c : std::vector<Case>{
           {"one two three four five", "one two three four five"},
           {"one two three four", std::nullopt},
           {"one two three four https://x.example/a", std::nullopt},
           {"HTTP://a.b www.c.d https://e.f g h", std::nullopt},
           {"  one\ttwo  http://x  three\nfour\u3000five  ", "one two three four five"},
           {"WWW.example.com a b c d e", "a b c d e"},
       }) {
    EXPECT_EQ(taste::usable(c.in), c.out) << c.in;
  }
  // A stored NULL or a bare pair of quotes means no text when it is the whole value; inside a
  // longer text the quotes stay.
  EXPECT_EQ(taste::text_of(GraphValue::text("NULL")), "");
  EXPECT_EQ(taste::text_of(GraphValue::text("\"\"")), "");
  EXPECT_EQ(taste::text_of(GraphValue::null()), "");
  EXPECT_EQ(taste::text_of(GraphValue::text("a \"\" b")), "a \"\" b");
  // Counts characters, not bytes: é takes two bytes in UTF-8, so these four characters are five
  // bytes.
  EXPECT_EQ(taste::first_chars("héllo wörld", 4), "héll");
}

TEST(TasteText, PoolThinning) {
  auto kept = taste::thinned_indices(450);
  ASSERT_EQ(kept.size(), 200u);
  // The kept index i is i * 450 / 200 rounded up: steps of 2.25 give 0, 2.25, 4.5, 6.75, 9, hence
  // 0, 3, 5, 7, 9.
  EXPECT_THAT(std::vector<std::size_t>(kept.begin(), kept.begin() + 10), ElementsAre(0, 3, 5, 7, 9, 12, 14, 16, 18, 21));
  kept = taste::thinned_indices(1000);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[1], 5u);
  EXPECT_EQ(kept.back(), 995u);
  kept = taste::thinned_indices(201);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[1], 2u);  // index 1 is left out
  EXPECT_EQ(taste::thinned_indices(7).size(), 7u);
  EXPECT_TRUE(taste::thinned_indices(0).empty());
}

TEST_F(TasteData, OwnIdentifiersFollowTheAccount) {
  EXPECT_THAT(taste::own_identifiers(conn()).value(), ElementsAre("Tolvane"));
  ASSERT_TRUE(database::save_config(conn(), "atp_did", "did:plc:me").ok());
  EXPECT_THAT(taste::own_identifiers(conn()).value(), ElementsAre("Tolvane", "did:plc:me"));
}

TEST_F(TasteData, NoRatedLinks) {
  rate({.owner = "did:plc:other", .url = "a.example", .post = kFiveWords});
  EXPECT_TRUE(rated().empty());
}

TEST_F(TasteData, OwnRatingsMergePerLink) {
  ASSERT_TRUE(database::save_config(conn(), "atp_did", "did:plc:me").ok());
  // Two own ratings of one link (local and the account's): mean 6.5.
  rate({.owner = "Tolvane", .url = "a.example", .enjoyment = 8, .time = 1});
  // Tags are joined with commas and the post follows after a full stop; the empty review leaves no
  // gap. The first rating has no text, so the link gets one text from two ratings.
  rate({.owner = "did:plc:me", .url = "a.example", .enjoyment = 5, .time = 2, .tags = {"T1", "t2"}, .review = "",
        .post = "p"});
  // Whitespace only: no own text.
  rate({.owner = "Tolvane", .url = "b.example", .enjoyment = 3, .time = 3, .tags = {" "}, .review = "  ",
        .post = "\n"});
  // Stored texts of "NULL" read as nothing; the review alone remains.
  rate({.owner = "Tolvane", .url = "c.example", .enjoyment = 9, .time = 4, .review = " nice ", .post = "NULL"});
  // The user's own captures are not ratings of theirs.
  rate({.owner = "Tolvane", .url = "d.example", .time = 5, .tags = {"firehose-auto"}, .post = kFiveWords});

  auto links = rated();
  ASSERT_EQ(links.size(), 3u);
  std::map<std::string, RatedLink> by_url;
  for (auto& l : links) by_url[l.url] = l;
  EXPECT_FLOAT_EQ(by_url["a.example"].rating, 6.5f);
  EXPECT_TRUE(by_url["a.example"].own_text);
  EXPECT_THAT(by_url["a.example"].texts, ElementsAre("t1, t2. p"));  // tags are stored lowercased
  EXPECT_FLOAT_EQ(by_url["b.example"].rating, 3.0f);
  EXPECT_FALSE(by_url["b.example"].own_text);
  EXPECT_TRUE(by_url["b.example"].texts.empty());
  EXPECT_THAT(by_url["c.example"].texts, ElementsAre(" nice "));
}

TEST_F(TasteData, OthersPostsGoInFrontAtMost20) {
  rate({.owner = "Tolvane", .url = "a.example", .enjoyment = 9, .tags = {"mine"}});
  for (int i = 0; i < 25; ++i) {
    // Without its link this is exactly five words, such as post, number, 7, says, things, so it
    // just counts as usable.
    rate({.owner = "did:plc:p" + std::to_string(i), .url = "a.example", .time = i,
          .post = "post number " + std::to_string(i) + " says https://a.example things"});
  }
  rate({.owner = "did:plc:short", .url = "a.example", .post = "only four words here"});
  rate({.owner = "did:plc:links", .url = "a.example", .post = "https://a.example www.b.example"});
  auto links = rated();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].posts, 20u);
  // The 20 posts come first and the user's own text last, so posts is also the index where own
  // text starts.
  ASSERT_EQ(links[0].texts.size(), 21u);
  EXPECT_EQ(links[0].texts.back(), "mine");
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_THAT(links[0].texts[i], testing::MatchesRegex("post number [0-9]+ says things"));
  }
}

TEST_F(TasteData, PoolTakesNewestUsablePostPerUnratedLink) {
  rate({.owner = "Tolvane", .url = "rated.example", .post = kFiveWords});
  rate({.owner = "did:plc:a", .url = "rated.example", .time = 50, .post = kFiveWords});
  rate({.owner = "did:plc:a", .url = "x.example", .time = 10, .post = "older post about x today", .handle = "a.bsky"});
  rate({.owner = "did:plc:b", .url = "x.example", .time = 20, .post = "newer post about x today", .handle = "b.bsky"});
  // Newer than the post at 20 but only four words long, so the one at 20 stands for x.example.
  rate({.owner = "did:plc:c", .url = "x.example", .time = 30, .post = "too short for x"});
  rate({.owner = "did:plc:c", .url = "y.example", .time = 5, .post = "a post about y with words"});
  rate({.owner = "Tolvane", .url = "z.example", .time = 40, .post = "my own post about z here"});

  // rated.example is left out although its post at 50 is the newest, and z.example because its one
  // post is the user's own.
  auto pool = taste::load_pool(conn(), {"Tolvane"}, {"rated.example"});
  ASSERT_TRUE(pool.ok()) << pool.error();
  ASSERT_EQ(pool->size(), 2u);
  EXPECT_EQ((*pool)[0].url, "x.example");
  EXPECT_EQ((*pool)[0].text, "newer post about x today");
  EXPECT_EQ((*pool)[0].handle, "b.bsky");
  EXPECT_EQ((*pool)[1].url, "y.example");
  EXPECT_EQ((*pool)[1].handle, "");
}

TEST_F(TasteData, QueryErrorsCarryTheEnginesText) {
  auto rows = taste::query(conn(), "MATCH (n:NOPE) RETURN n", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_FALSE(rows.error().empty());
}

}  // namespace
}  // namespace tolvane
