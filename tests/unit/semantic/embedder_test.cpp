// The sentence encoder against the tiny model of tests/fixtures/semantic,
// whose expected ids come from the published tokenizer library and whose
// expected vectors come from torch (see make_fixture.py there).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_fixture.hpp"
#include "semantic/bert.hpp"
#include "semantic/embedder.hpp"
#include "semantic/safetensors.hpp"
#include "semantic/tokenizer.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::semantic;
using namespace tolvane::semantic::test;

namespace {

// Parsed on the first call and shared from then on, also between threads, which only read it.
// Being const, its operator[] cannot add a key, so each name asked for must exist in
// expected.json.
const nlohmann::json& expected() {
  static const nlohmann::json value = nlohmann::json::parse(slurp(kModelFixture / "expected.json"));
  return value;
}

std::vector<std::string> texts() { return expected()["texts"].get<std::vector<std::string>>(); }

// A failed load is recorded here with its error and comes back as a null pointer, because the
// fatal ASSERT macros cannot be used in a function that returns a value. Callers assert on the
// pointer before using it.
std::shared_ptr<const Embedder> load_ok(const fs::path& dir) {
  auto loaded = Embedder::load(dir);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
  return loaded.ok() ? *loaded : nullptr;
}

// The fixture's model with its full-precision weights, made in `dir`.
std::shared_ptr<const Embedder> fixture_model(const fs::path& dir) {
  make_model_dir(dir, {"model.safetensors"});
  return load_ok(dir);
}

// Keeps the largest difference over all positions and checks it once, so a bad vector gives one
// message instead of one per value. The size ASSERT leaves only this helper; the calling test goes
// on.
void expect_close(const Vector& got, const nlohmann::json& want, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i].get<double>()));
  EXPECT_LE(worst, tolerance) << what;
}

// The views point into the given strings, which must outlive them and must not be changed
// meanwhile.
std::vector<std::string_view> views(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

// 300 tokens and the two special ones.
std::string over_256_tokens() {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "hello world ";
  return text;
}

}  // namespace

// Both definition files are held to the same expected ids and masks. Texts are encoded one by one
// and then all together, and each way has its own expected lists, because in a batch the shorter
// texts are padded and their masks grow with them.
TEST(Tokenizer, MatchesThePublishedTokenizerWithEitherPostProcessor) {
  const auto all = texts();
  for (const char* file : {"tokenizer.json", "tokenizer_bert_processing.json"}) {
    auto tok = Tokenizer::from_file(kModelFixture / file);
    ASSERT_TRUE(tok.ok()) << tok.error();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto got = tok->encode_batch({all[i]});
      EXPECT_EQ(got[0].ids, expected()["alone"][i]["ids"].get<std::vector<std::uint32_t>>()) << file << ": " << all[i];
      EXPECT_EQ(got[0].attention_mask, expected()["alone"][i]["mask"].get<std::vector<std::uint32_t>>());
    }
    const auto batch = tok->encode_batch(views(all));
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(batch[i].ids, expected()["batch"][i]["ids"].get<std::vector<std::uint32_t>>()) << all[i];
      EXPECT_EQ(batch[i].attention_mask, expected()["batch"][i]["mask"].get<std::vector<std::uint32_t>>());
    }
  }
}

TEST(Tokenizer, RefusesDefinitionsItCannotFollow) {
  const nlohmann::json good = nlohmann::json::parse(slurp(kModelFixture / "tokenizer.json"));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"other model", [](auto& j) { j["model"]["type"] = "BPE"; }, "unsupported tokenizer model `BPE`"},
      {"other normaliser", [](auto& j) { j["normalizer"] = {{"type", "NFC"}}; }, "unsupported normalizer `NFC`"},
      {"other pre-tokeniser", [](auto& j) { j["pre_tokenizer"] = {{"type", "Whitespace"}}; },
       "unsupported pre-tokenizer `Whitespace`"},
      {"other post-processor", [](auto& j) { j["post_processor"] = {{"type", "ByteLevel"}}; },
       "unsupported post-processor `ByteLevel`"},
      {"unknown token missing", [](auto& j) { j["model"]["vocab"].erase("[UNK]"); },
       "the unknown token is not in the vocabulary"},
      {"negative id", [](auto& j) { j["model"]["vocab"]["the"] = -1; }, "vocab: invalid type: integer `-1`, expected u32"},
      {"template names an unknown token", [](auto& j) { j["post_processor"]["special_tokens"].erase("[SEP]"); },
       "post_processor: missing special token `[SEP]`"},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = good;
    c.change(changed);
    auto tok = Tokenizer::from_json(changed.dump());
    ASSERT_FALSE(tok.ok()) << c.name;
    EXPECT_EQ(tok.error(), c.error) << c.name;
  }
  // A json object holds each key once, so the duplicate has to be made in the raw text: the 10
  // characters of the [PAD] entry become a second entry named "the". The message goes on with a
  // position, hence the comparison of its beginning only.
  std::string twice = slurp(kModelFixture / "tokenizer.json");
  twice.replace(twice.find("\"[PAD]\": 0"), 10, "\"the\": 0");
  auto tok = Tokenizer::from_json(twice);
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().rfind("duplicate field `the` at line", 0), 0u) << tok.error();
}

TEST(Embedder, ReproducesTheReferenceVectors) {
  tolvane::test::TempDir dir;
  make_model_dir(dir.path() / "m", {"model.safetensors"});
  auto model = load_ok(dir.path() / "m");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->dimension(), 32u);
  const auto all = texts();
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto got = model->embed({all[i]});
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    expect_close((*got)[0], expected()["vectors"][i], 1e-5, "alone: " + all[i]);
    // The vectors come out with length 1; the squares are added up in double so that the rounding
    // of the sum stays far below 1e-6.
    double norm = 0;
    for (float v : (*got)[0]) norm += double(v) * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
  }
  // One padded batch gives each text's own vector: the padding is masked.
  auto batch = model->embed(views(all));
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_EQ(batch->size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    expect_close((*batch)[i], expected()["vectors_batch"][i], 1e-5, "batch: " + all[i]);
  }
  // An empty batch is a success with no vectors, not an error.
  auto none = model->embed({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Embedder, TextsAreCutAfter256Tokens) {
  tolvane::test::TempDir dir;
  auto model = fixture_model(dir.path());
  ASSERT_TRUE(model);
  const std::string long_text = over_256_tokens();
  auto a = model->embed({long_text});
  // Both texts share their first 300 words, so what is added here lies wholly beyond the cut. The
  // encoder then sees the same tokens twice, which is why the vectors are compared for equality
  // and not within a tolerance.
  auto b = model->embed({long_text + " jazz music about the quick brown fox"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)[0], (*b)[0]);
}

// A batch of more tokens than the encoder takes in at once, with texts of
// the longest length among short ones: each text still gets the vector it
// gets alone.
TEST(Embedder, ALargeBatchGivesEachTextItsVectorAlone) {
  tolvane::test::TempDir dir;
  auto model = fixture_model(dir.path());
  ASSERT_TRUE(model);
  const std::string long_text = over_256_tokens();
  std::vector<std::string> batch;
  for (int round = 0; round < 6; ++round) {
    for (const auto& text : texts()) batch.push_back(text);
    // Rounds 0, 2 and 4 each add a long text, three in all. A different text in front gives each
    // its own tokens, so that long vectors handed back in the wrong order can be noticed. This
    // needs at least five texts in expected.json.
    if (round % 2 == 0) batch.push_back(texts()[round] + " " + long_text);
  }
  auto got = model->embed(views(batch));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto alone = model->embed({batch[i]});
    ASSERT_TRUE(alone.ok()) << alone.error();
    expect_close((*got)[i], nlohmann::json((*alone)[0]), 1e-5, "text " + std::to_string(i));
  }
}

// The half-precision file holds the same weights rounded to 16 bits. Widened
// exactly, they must give torch's vectors of the same rounded network to
// the same 1e-5; against the full-precision vectors the rounding of the
// weights (relative 2^-11) moves each value by a few thousandths at most.
TEST(Embedder, HalfPrecisionWeightsAreWidenedAndFullPrecisionIsPreferred) {
  tolvane::test::TempDir dir;
  make_model_dir(dir.path() / "half", {"model.fp16.safetensors"});
  make_model_dir(dir.path() / "both", {"model.fp16.safetensors", "model.safetensors"});
  auto half = load_ok(dir.path() / "half");
  auto both = load_ok(dir.path() / "both");
  ASSERT_TRUE(half && both);
  const auto all = texts();
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto h = half->embed({all[i]});
    auto f = both->embed({all[i]});
    ASSERT_TRUE(h.ok() && f.ok());
    expect_close((*h)[0], expected()["vectors_fp16"][i], 1e-5, "fp16: " + all[i]);
    expect_close((*h)[0], expected()["vectors"][i], 1e-2, "fp16 against f32: " + all[i]);
    // The tight bound tells which file was loaded: the half-precision weights are only held to
    // 1e-2 against these vectors, while a folder with both files has to meet 1e-5.
    expect_close((*f)[0], expected()["vectors"][i], 1e-5, "both files: " + all[i]);
  }
}

TEST(Embedder, SharedModelEmbedsOnSeveralThreadsAtOnce) {
  tolvane::test::TempDir dir;
  auto model = fixture_model(dir.path());
  ASSERT_TRUE(model);
  const auto all = texts();
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to different elements and need no lock. The main
  // thread reads them only after the joins.
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Thread and round shift the starting text, wrapping at the end of the list. The neighbour
        // embedded with it may force padding, yet the first vector still has to match the one its
        // text has alone.
        const std::size_t i = (t + round) % all.size();
        auto got = model->embed({all[i], all[(i + 1) % all.size()]});
        if (!got.ok()) { ++bad[t]; continue; }
        for (std::size_t k = 0; k < 32; ++k) {
          if (std::abs((*got)[0][k] - expected()["vectors"][i][k].get<double>()) > 1e-5) { ++bad[t]; break; }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(6, 0));
}

TEST(Embedder, LoadFailuresNameTheirCause) {
  tolvane::test::TempDir dir;
  auto missing = Embedder::load(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("config.json"), std::string::npos) << missing.error();

  make_model_dir(dir.path() / "noweights", {});
  auto no_weights = Embedder::load(dir.path() / "noweights");
  ASSERT_FALSE(no_weights.ok());
  EXPECT_EQ(no_weights.error(), "model weights not found");

  // Weights of another size than the configuration says.
  make_model_dir(dir.path() / "wrong", {"model.safetensors"});
  std::string config = slurp(kModelFixture / "config.json");
  // The 17 characters replaced change 32 to 64 and nothing else. 64 is still a multiple of the 4
  // attention heads, so the configuration passes that check and the error has to come from
  // comparing it with the weights.
  config.replace(config.find("\"hidden_size\": 32"), 17, "\"hidden_size\": 64");
  std::ofstream(dir.path() / "wrong" / "config.json") << config;
  auto wrong = Embedder::load(dir.path() / "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("shape mismatch for embeddings.word_embeddings.weight"), std::string::npos)
      << wrong.error();
  EXPECT_EQ(embedder::weights_path(dir.path() / "noweights"), std::nullopt);
}

TEST(BertConfig, RefusesMissingDuplicateAndMistypedKeys) {
  const std::string good = slurp(kModelFixture / "config.json");
  ASSERT_TRUE(parse_bert_config(good).ok());
  // Returns a changed copy and leaves good as it is. If from does not occur, the check names it
  // before replace throws out_of_range on npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // With 5 heads, 32 hidden values leave a remainder of 2. 18446744073709551615 is 2^64 - 1, which
  // still fits an unsigned 64-bit integer, so it is a readable number refused for its size. The
  // last case puts a second object after a complete one; its empty error means that only the
  // refusal is checked.
  const Case cases[] = {
      {with("\"hidden_size\": 32,", ""), "missing field `hidden_size`"},
      {with("\"layer_norm_eps\": 1e-12,", ""), "missing field `layer_norm_eps`"},
      {with("\"vocab_size\"", "\"vocab_size\": 7, \"vocab_size\""), "duplicate field `vocab_size`"},
      {with("\"hidden_size\": 32", "\"hidden_size\": \"32\""), "invalid type: string \"32\", expected usize"},
      {with("\"hidden_size\": 32", "\"hidden_size\": 32.5"), "invalid type: floating point `32.5`, expected usize"},
      {with("\"num_attention_heads\": 4", "\"num_attention_heads\": 5"),
       "hidden_size is not a multiple of num_attention_heads"},
      {with("\"hidden_act\": \"gelu\"", "\"hidden_act\": \"swish\""),
       "unknown variant `swish`, expected one of `gelu`, `gelu_new`, `gelu_pytorch_tanh`, `relu`"},
      {with("\"position_embedding_type\": \"absolute\"", "\"position_embedding_type\": \"relative_key\""),
       "unknown variant `relative_key`, expected `absolute`"},
      {with("\"vocab_size\": 106", "\"vocab_size\": 18446744073709551615"), "vocab_size out of range"},
      {good + "{}", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_bert_config(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // Reader errors go on with the place in the text.
    if (!c.error.empty()) EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
  }
}

namespace {

// Builds the file layout: eight bytes of header length, lowest byte first, then the header, then
// zeroed data. A claimed length other than 0 is written in place of the true one: 1000 is 0x3E8,
// so the bytes start E8 03 although the header {} is only 2 long.
std::string safetensors_bytes(const std::string& header, std::size_t data_bytes, std::uint64_t claimed = 0) {
  std::uint64_t len = claimed ? claimed : header.size();
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return out + header + std::string(data_bytes, '\0');
}

}  // namespace

TEST(Safetensors, RefusesHostileFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // An F32 value takes 4 bytes. Offsets 0 to 8 run past 4 bytes of data; shape [3] needs 12 bytes
  // where the offsets cover 8; the overlapping tensors share bytes 4 to 7. In the overflow case
  // 2^32 times 2^32 wraps to 0 in 64 bits and would match the empty range, so the product needs an
  // overflow check. The three-byte string is given its length because the literal contains zeros,
  // where the plain constructor would stop.
  const Case cases[] = {
      {"header length past the file", safetensors_bytes("{}", 0, 1000),
       "invalid safetensors file: header length past the end of the file"},
      {"huge header length", safetensors_bytes("{}", 0, ~0ull), "invalid safetensors file: header too large"},
      {"shorter than eight bytes", std::string("\x02\0\0", 3), "invalid safetensors file: shorter than its header length"},
      {"offsets out of range",
       safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", 4),
       "tensor `a`: data offsets out of range"},
      {"offsets against the shape",
       safetensors_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 16),
       "tensor `a`: data offsets do not match the shape [3]"},
      {"overlapping tensors",
       safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                         R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 12),
       "invalid safetensors header: overlapping tensors"},
      {"unknown dtype", safetensors_bytes(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,2]}})", 2),
       "tensor `a`: unknown dtype Q4"},
      {"shape overflow",
       safetensors_bytes(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0),
       "tensor `a`: shape larger than the file"},
      {"key twice",
       safetensors_bytes(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]},"a":{}})", 0),
       "invalid safetensors header: duplicate field `a`"},
  };
  for (const Case& c : cases) {
    auto got = SafetensorsFile::from_bytes(c.bytes);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
  }
  // A readable file whose tensor has a dtype the encoder does not take, and
  // one that lacks a tensor the encoder needs.
  auto ints = SafetensorsFile::from_bytes(
      safetensors_bytes(R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8));
  // Opening the file accepts I64, here one value of 8 bytes; the dtype is refused only when
  // read_f32 asks for the tensor, so a file may carry tensors of other types that are not read.
  ASSERT_TRUE(ints.ok()) << ints.error();
  auto read = ints->read_f32("a", {1});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "unsupported dtype I64 for tensor a");
  read = ints->read_f32("b", {1});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "cannot find tensor b");
}
