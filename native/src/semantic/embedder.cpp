/*
 * Turns texts into unit-length vectors with a BERT model and its tokenizer. Embedder::load reads
 * configuration, tokenizer and weights from the model folder, checks that they fit together and
 * hands them to a BertEmbedder. Its embed then tokenizes a batch, lets the model average the
 * hidden states per text, and scales each average to length 1.
 */
#include "semantic/embedder.hpp"

#include <cmath>
#include <system_error>

#include "semantic/bert.hpp"
#include "semantic/model_json.hpp"
#include "semantic/tokenizer.hpp"

namespace tolvane::semantic {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTokens = 256;

class BertEmbedder final : public Embedder {
 public:
  BertEmbedder(BertModel model, Tokenizer tokenizer) : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

  Result<std::vector<Vector>> embed(const std::vector<std::string_view>& texts) const override {
    // The early return is needed because front() below is undefined on an empty list.
    if (texts.empty()) return std::vector<Vector>{};
    const std::vector<Encoding> encodings = tokenizer_.encode_batch(texts);
    const std::size_t batch = encodings.size();
    // The first text's length serves as the row width, so all encodings of a batch must be equally
    // long. With 2 texts of 5 tokens, text 1 starts at index 5 of ids and mask.
    const std::size_t tokens = encodings.front().ids.size();
    std::vector<std::uint32_t> ids, mask;
    ids.reserve(batch * tokens);
    mask.reserve(batch * tokens);
    for (const Encoding& e : encodings) {
      ids.insert(ids.end(), e.ids.begin(), e.ids.end());
      mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
    }
    auto pooled = model_.mean_pooled(ids, mask, batch, tokens);
    if (!pooled) return fail(pooled.error());
    const std::size_t h = dimension();
    std::vector<Vector> out(batch);
    for (std::size_t b = 0; b < batch; ++b) {
      const float* row = pooled->data() + b * h;
      // Divides by the Euclidean length: a row of 3 and 4 has squares 25 and norm 5, and becomes
      // 0.6 and 0.8. The dot product of two such vectors is their cosine similarity.
      float squares = 0;
      for (std::size_t i = 0; i < h; ++i) squares += row[i] * row[i];
      const float norm = std::sqrt(squares);  // no epsilon: an exact zero vector stays NaN, as specified
      out[b].resize(h);
      for (std::size_t i = 0; i < h; ++i) out[b][i] = row[i] / norm;
    }
    return out;
  }

  std::size_t dimension() const override { return model_.config().hidden_size; }

 private:
  BertModel model_;
  Tokenizer tokenizer_;
};

bool regular_file(const fs::path& path) {
  // The error code overload doesn't throw, so a path that can't be examined counts as no file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

namespace embedder {
std::optional<fs::path> weights_path(const fs::path& model_dir) {
  // Order is preference: the half-precision file is used only when the full one is absent.
  for (const char* name : {"model.safetensors", "model.fp16.safetensors"}) {
    if (regular_file(model_dir / name)) return model_dir / name;
  }
  return std::nullopt;
}
}  // namespace embedder

Result<std::shared_ptr<const Embedder>> Embedder::load(const fs::path& model_dir) {
  auto config_text = model_json::read_file(model_dir / "config.json", 1u << 20);
  if (!config_text) return fail(config_text.error());
  auto config = parse_bert_config(*config_text);
  if (!config) return fail(config.error());
  auto tokenizer = Tokenizer::from_file(model_dir / "tokenizer.json");
  if (!tokenizer) return fail(tokenizer.error());
  // Set before the tokenizer moves into the embedder, whose embed is const and leaves the limits
  // alone.
  tokenizer->set_limits(TokenizerLimits{kMaxTokens, 0});
  // Ids count from 0, so a vocabulary of 30522 allows ids up to 30521. Checking here refuses a
  // mismatched pair of files before the weights are read.
  if (tokenizer->max_id() >= config->vocab_size) {
    return fail("the tokenizer gives token id " + std::to_string(tokenizer->max_id()) +
                ", beyond the model's vocabulary of " + std::to_string(config->vocab_size));
  }
  auto weights = embedder::weights_path(model_dir);
  if (!weights) return fail("model weights not found");
  auto file = SafetensorsFile::open(*weights);
  if (!file) return fail(file.error());
  auto model = BertModel::from_weights(*config, *file);
  if (!model) return fail(model.error());
  // Model and tokenizer move into the embedder, which owns them from here on; callers share it
  // through a const pointer.
  return std::shared_ptr<const Embedder>(std::make_shared<BertEmbedder>(std::move(*model), std::move(*tokenizer)));
}

}  // namespace tolvane::semantic
