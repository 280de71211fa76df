// The Jetstream reader: what a frame yields, which frames are unreadable,
// and the debug forms that the match block prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firehose/jetstream.hpp"

namespace {

using namespace tolvane::firehose;

// Builds arrays inside arrays, so a depth of 3 gives [[[]]] and a depth of 0 gives an empty
// string.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "[";
    close += "]";
  }
  return open + close;
}

// A full commit frame with white space around it. Keys the reader has no field for, such as rev,
// langs, index and thumb, are mixed in with the ones it keeps and must not disturb them.
TEST(JetstreamReader, ReadsAPostWithFacetsAndEmbed) {
  auto m = read_message(R"( {"did":"did:plc:a","time_us":1725911162329308,"kind":"commit",
    "commit":{"rev":"x","operation":"create","collection":"app.bsky.feed.post",
      "record":{"$type":"app.bsky.feed.post","langs":["en"],"text":"caf\u00e9 \ud83d\ude00 \"q\"\n",
        "facets":[{"index":{"byteStart":0,"byteEnd":4},"features":[{"$type":"app.bsky.richtext.facet#mention","did":"d"}]},
                  {"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://a.example/x"},
                               {"$type":"app.bsky.richtext.facet#tag","tag":"t","uri":null}]}],
        "embed":{"$type":"app.bsky.embed.external","external":{"uri":"https://b.example","title":"T","thumb":{"ref":{"$link":"b"}}}}},
      "cid":"c"}} )");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->did, "did:plc:a");
  EXPECT_EQ(m->time_us, 1725911162329308);
  const PostRecord& r = *m->commit->record;
  EXPECT_EQ(r.text, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n");
  ASSERT_EQ(r.facets->size(), 2u);
  EXPECT_EQ((*r.facets)[0].features[0].kind, "app.bsky.richtext.facet#mention");
  EXPECT_FALSE((*r.facets)[0].features[0].uri);
  // Comparing an optional with a string also fails when the optional is empty, so no separate
  // presence check is needed.
  EXPECT_EQ((*r.facets)[1].features[0].uri, "https://a.example/x");
  // This feature has a uri key set to null, while the mention above has no uri key. Both must read
  // as empty.
  EXPECT_FALSE((*r.facets)[1].features[1].uri);
  EXPECT_EQ(r.embed->kind, kExternalEmbed);
  EXPECT_EQ(r.embed->external->uri, "https://b.example");
}

// Only did is required. Time, commit, record, facets and embed may each be missing or null with
// the same result, and an empty commit or record object still counts as present. The two time
// values are the lowest and highest a signed 64-bit integer can hold.
TEST(JetstreamReader, OptionalPartsAndDefaults) {
  struct Case {
    std::string frame;
    bool has_time, has_commit, has_record;
  };
  const std::vector<Case> cases = {
      {R"({"did":"d"})", false, false, false},
      {R"({"did":"d","time_us":null,"commit":null})", false, false, false},
      {R"({"did":"d","time_us":-9223372036854775808,"commit":{}})", true, true, false},
      {R"({"did":"d","time_us":9223372036854775807,"commit":{"record":null}})", true, true, false},
      {R"({"did":"d","commit":{"record":{}}})", false, true, true},
      {R"({"did":"d","commit":{"record":{"text":"t","facets":null,"embed":null}}})", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto m = read_message(c.frame);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->time_us.has_value(), c.has_time);
    EXPECT_EQ(m->commit.has_value(), c.has_commit);
    // The commit is tested first because looking for a record inside an empty commit would not be
    // valid.
    EXPECT_EQ(m->commit && m->commit->record, c.has_record);
    if (c.has_record) {
      EXPECT_FALSE(m->commit->record->facets);
      EXPECT_FALSE(m->commit->record->embed);
    }
  }
  // A missing text reads as an empty string, although a null text makes the frame unreadable. An
  // embed needs its $type but may lack external.
  auto untitled = read_message(R"({"did":"d","commit":{"record":{"embed":{"$type":"e"}}}})");
  ASSERT_TRUE(untitled.ok());
  EXPECT_EQ(untitled->commit->record->text, "");
  EXPECT_FALSE(untitled->commit->record->embed->external);
}

// Skipped values can be of any JSON type and depth. The did2 key must not be taken for did by its
// prefix, and the did inside w is neither a second did nor a type error, since it belongs to a
// value that is skipped.
TEST(JetstreamReader, UnknownKeysOfEveryTypeAreSkippedAtEveryLevel) {
  auto m = read_message(R"({"x":[1,-2.5e+3,true,false,null,{"a":{}},[]],"did":"d","did2":"e",
    "commit":{"y":0,"record":{"z":"\u0041\/","facets":[{"q":-0,"features":[]}],"text":"t"}},"w":{"did":1}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->did, "d");
  EXPECT_EQ(m->commit->record->text, "t");
  // Unknown keys may repeat; only the records' own keys are checked.
  EXPECT_TRUE(read_message(R"({"x":1,"x":2,"did":"d"})").ok());
  // A key spelled with escapes is the same key.
  auto escaped = read_message(R"({"\u0064id":"d"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->did, "d");
  EXPECT_FALSE(read_message(R"({"did":"d","d\u0069d":"e"})").ok());
}

// One fault of any kind makes the whole frame unreadable; no partly read message comes back. That
// covers values under unknown keys too, which are skipped but must still be valid JSON and valid
// UTF-8.
TEST(JetstreamReader, UnreadableFrames) {
  // Apart from the first few, the rows are near copies of readable frames with one thing wrong.
  // Keep that when adding rows, because the loop checks only that reading fails, not why, and a
  // second mistake would hide the one being tested.
  const std::vector<std::string> frames = {
      "",
      "[]",
      R"("did")",
      R"({})",                                   // no did
      R"({"did":null})",
      R"({"did":5})",
      R"({"did":"d","did":"d"})",                // key given twice
      R"({"did":"d","time_us":1,"time_us":2})",
      R"({"did":"d","time_us":1.0})",            // fraction
      R"({"did":"d","time_us":1e6})",            // exponent
      R"({"did":"d","time_us":1E6})",
      R"({"did":"d","time_us":9223372036854775808})",    // one past the range
      R"({"did":"d","time_us":-9223372036854775809})",
      R"({"did":"d","time_us":99999999999999999999999})",
      R"({"did":"d","time_us":"1"})",
      R"({"did":"d","time_us":01})",
      R"({"did":"d"} {"did":"e"})",              // a second value
      R"({"did":"d"}x)",
      R"({"did":"d",})",
      R"({"did":"d")",
      R"({"did":"d","commit":[]})",
      R"({"did":"d","commit":{"record":[]}})",
      R"({"did":"d","commit":{"record":{"text":null}}})",
      R"({"did":"d","commit":{"record":{"text":1}}})",
      R"({"did":"d","commit":{"record":{"facets":[{}]}}})",                    // facet without features
      R"({"did":"d","commit":{"record":{"facets":[{"features":null}]}}})",
      R"({"did":"d","commit":{"record":{"facets":[{"features":[{"uri":"u"}]}]}}})",  // feature without $type
      R"({"did":"d","commit":{"record":{"facets":{}}}})",
      R"({"did":"d","commit":{"record":{"embed":{"external":{"uri":"u"}}}}})",  // embed without $type
      R"({"did":"d","commit":{"record":{"embed":{"$type":"e","external":{}}}}})",  // external without uri
      R"({"did":"d","commit":{"record":{"embed":{"$type":"e","external":{"uri":null}}}}})",
      R"({"did":"d","commit":{"record":{"text":"a","text":"b"}}})",
      "{\"did\":\"a\tb\"}",                      // raw control character
      R"({"did":"\x"})",                         // invalid escape
      R"({"did":"\u12"})",
      R"({"did":"\ud800"})",                     // lone surrogates
      R"({"did":"\udc00x"})",
      R"({"did":"\ud800\u0041"})",
      "{\"did\":\"\xC3\"}",                      // not UTF-8
      "{\"did\":\"\xED\xA0\x80\"}",              // an encoded surrogate
      "{\"did\":\"\xC0\xAF\"}",                  // overlong
      "{\"did\":\"d\",\"x\":\"\xFF\"}",          // also in skipped values
      R"({"did":"d","x":tru})",
      R"({"did":"d","x":-})",
      R"({"did":"d","x":1.})",
      R"({"did":"d","x":.5})",
      R"({"did":"d","x":1e})",
      R"({"did":"d","x":[1,]})",
      R"({"did":"d","x":NaN})",
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(read_message(f).ok());
  }
}

// The bound covers the message object as well as what lies inside it. With kMaxNesting - 1 arrays
// below the object the total is exactly kMaxNesting and is accepted; one more array is refused.
TEST(JetstreamReader, NestingIsBoundedThroughSkippedValues) {
  // The message object is the first level.
  EXPECT_TRUE(read_message(R"({"did":"d","x":)" + nested(kMaxNesting - 1) + "}").ok());
  auto deep = read_message(R"({"did":"d","x":)" + nested(kMaxNesting) + "}");
  ASSERT_FALSE(deep.ok());
  // Looks for a fragment of the message only, so the rest of its wording may change.
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos) << deep.error();
  // Deep nesting far past the bound fails without exhausting the stack.
  EXPECT_FALSE(read_message(R"({"did":"d","x":)" + std::string(1'000'000, '[')).ok());
}

TEST(JetstreamDebugForm, TextEscapes) {
  // The five characters with short escapes: quote, backslash, newline, carriage return and tab.
  // The expected value is a raw string, so its backslashes are literal output.
  EXPECT_EQ(debug_text("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  EXPECT_EQ(debug_text(std::string("\x01\x1f\x7f", 3) + "\xC2\x85" + std::string(1, '\0')),
            R"("\u{1}\u{1f}\u{7f}\u{85}\u{0}")");
  // Printable characters outside ASCII, here U+00E9 and U+2019, stay as they are, and so does a
  // single quote, as the text is wrapped in double quotes.
  EXPECT_EQ(debug_text("caf\xC3\xA9 \xE2\x80\x99 '"), "\"caf\xC3\xA9 \xE2\x80\x99 '\"");
}

TEST(JetstreamDebugForm, EmbedAndFacets) {
  // The link's uri contains quotes that are escaped in the JSON. Reading removes those escapes and
  // printing adds them again, so the expected text below shows them once more.
  auto m = read_message(R"({"did":"d","commit":{"record":{"text":"",
      "facets":[{"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://a/\"x\""},{"$type":"k"}]},{"features":[]}],
      "embed":{"$type":"app.bsky.embed.external","external":{"uri":"https://b"}}}}})");
  ASSERT_TRUE(m.ok()) << m.error();
  const auto& r = *m->commit->record;
  EXPECT_EQ(debug_form(r.embed),
            R"(Some(Embed { kind: "app.bsky.embed.external", external: Some(External { uri: "https://b" }) }))");
  // The two raw strings are joined into one expected line. An empty feature list prints as [],
  // which keeps it distinct from a missing list, printed as None.
  EXPECT_EQ(debug_form(r.facets),
            R"(Some([Facet { features: [Feature { kind: "app.bsky.richtext.facet#link", uri: Some("https://a/\"x\"") }, )"
            R"(Feature { kind: "k", uri: None }] }, Facet { features: [] }]))");
  // The full optional type is spelled out because a bare nullopt would not say whether an embed or
  // a facet list is meant.
  EXPECT_EQ(debug_form(std::optional<Embed>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::vector<Facet>>()), "None");
  EXPECT_EQ(debug_form(std::optional<Embed>(Embed{"e", std::nullopt})), R"(Some(Embed { kind: "e", external: None }))");
}

}  // namespace
