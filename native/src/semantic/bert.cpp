#include "semantic/bert.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "semantic/model_json.hpp"

namespace tolvane::semantic {
namespace {

using nlohmann::json;

Result<std::uint64_t> size_field(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return fail(std::string("missing field `") + key + "`");
  auto value = model_json::as_unsigned(*it);
  if (!value) return fail(model_json::invalid_type(*it, "usize"));
  return *value;
}

Result<double> number_field(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_number()) return fail(model_json::invalid_type(*it, "f64"));
  return it->get<double>();
}

// The pass runs one BLAS thread per call: concurrent embeddings bring the
// parallelism, and they must not contend for one BLAS thread pool.
void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

Result<BertConfig> parse_bert_config(std::string_view json_text) {
  auto parsed = model_json::parse(json_text);
  if (!parsed) return fail(parsed.error());
  const json& c = *parsed;
  if (!c.is_object()) return fail(model_json::invalid_type(c, "struct Config"));
  BertConfig config;
  struct SizeKey {
    const char* name;
    std::uint64_t* slot;
  };
  for (SizeKey key : {SizeKey{"vocab_size", &config.vocab_size}, SizeKey{"hidden_size", &config.hidden_size},
                      SizeKey{"num_hidden_layers", &config.num_hidden_layers},
                      SizeKey{"num_attention_heads", &config.num_attention_heads},
                      SizeKey{"intermediate_size", &config.intermediate_size},
                      SizeKey{"max_position_embeddings", &config.max_position_embeddings},
                      SizeKey{"type_vocab_size", &config.type_vocab_size},
                      SizeKey{"pad_token_id", &config.pad_token_id}}) {
    auto value = size_field(c, key.name);
    if (!value) return fail(value.error());
    *key.slot = *value;
  }
  for (const char* key : {"hidden_dropout_prob", "initializer_range", "layer_norm_eps"}) {
    auto value = number_field(c, key);
    if (!value) return fail(value.error());
    if (std::string_view(key) == "layer_norm_eps") config.layer_norm_eps = *value;
  }
  auto act = c.find("hidden_act");
  if (act == c.end()) return fail("missing field `hidden_act`");
  if (!act->is_string()) return fail(model_json::invalid_type(*act, "enum HiddenAct"));
  const std::string& name = act->get_ref<const std::string&>();
  if (name == "gelu") {
    config.hidden_act = Activation::Gelu;
  } else if (name == "gelu_new" || name == "gelu_pytorch_tanh") {
    config.hidden_act = Activation::GeluTanh;
  } else if (name == "relu") {
    config.hidden_act = Activation::Relu;
  } else {
    return fail("unknown variant `" + name + "`, expected one of `gelu`, `gelu_new`, `gelu_pytorch_tanh`, `relu`");
  }
  if (auto it = c.find("position_embedding_type"); it != c.end()) {
    if (!it->is_string()) return fail(model_json::invalid_type(*it, "enum PositionEmbeddingType"));
    if (*it != "absolute") return fail("unknown variant `" + it->get<std::string>() + "`, expected `absolute`");
  }
  if (auto it = c.find("use_cache"); it != c.end() && !it->is_boolean()) {
    return fail(model_json::invalid_type(*it, "a boolean"));
  }
  if (auto it = c.find("classifier_dropout"); it != c.end() && !it->is_null() && !it->is_number()) {
    return fail(model_json::invalid_type(*it, "f64"));
  }
  if (auto it = c.find("model_type"); it != c.end() && !it->is_null() && !it->is_string()) {
    return fail(model_json::invalid_type(*it, "a string"));
  }
  // Sizes a BERT encoder of this kind can have; anything else is a damaged
  // or hostile file, refused before it sizes an allocation.
  if (config.hidden_size == 0 || config.hidden_size > 16384) return fail("hidden_size out of range");
  if (config.num_attention_heads == 0 || config.hidden_size % config.num_attention_heads != 0) {
    return fail("hidden_size is not a multiple of num_attention_heads");
  }
  if (config.num_hidden_layers == 0 || config.num_hidden_layers > 256) return fail("num_hidden_layers out of range");
  if (config.intermediate_size == 0 || config.intermediate_size > 65536) return fail("intermediate_size out of range");
  if (config.vocab_size == 0 || config.vocab_size > (1u << 24)) return fail("vocab_size out of range");
  if (config.max_position_embeddings == 0 || config.max_position_embeddings > (1u << 20)) {
    return fail("max_position_embeddings out of range");
  }
  if (config.type_vocab_size == 0 || config.type_vocab_size > 1024) return fail("type_vocab_size out of range");
  if (!(config.layer_norm_eps >= 0) || !std::isfinite(config.layer_norm_eps)) return fail("layer_norm_eps out of range");
  return config;
}

Result<BertModel> BertModel::from_weights(const BertConfig& config, const SafetensorsFile& weights) {
  std::string prefix;
  for (const char* candidate : {"", "bert.", "model."}) {
    if (weights.contains(std::string(candidate) + "embeddings.word_embeddings.weight")) {
      prefix = candidate;
      break;
    }
  }
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t inter = config.intermediate_size;
  Status status;
  auto take = [&](const std::string& name, std::vector<std::uint64_t> shape, std::vector<float>& slot) {
    if (!status) return;
    auto tensor = weights.read_f32(prefix + name, shape);
    if (!tensor) {
      status = fail(tensor.error());
      return;
    }
    slot = std::move(*tensor);
  };
  BertModel model;
  model.config_ = config;
  take("embeddings.word_embeddings.weight", {config.vocab_size, h}, model.word_embeddings_);
  take("embeddings.position_embeddings.weight", {config.max_position_embeddings, h}, model.position_embeddings_);
  take("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h}, model.token_type_embeddings_);
  take("embeddings.LayerNorm.weight", {h}, model.embedding_norm_.weight);
  take("embeddings.LayerNorm.bias", {h}, model.embedding_norm_.bias);
  auto take_linear = [&](const std::string& name, std::uint64_t out, std::uint64_t in, Linear& l) {
    take(name + ".weight", {out, in}, l.weight);
    take(name + ".bias", {out}, l.bias);
  };
  auto take_norm = [&](const std::string& name, Norm& n) {
    take(name + ".weight", {h}, n.weight);
    take(name + ".bias", {h}, n.bias);
  };
  model.layers_.resize(config.num_hidden_layers);
  for (std::uint64_t i = 0; i < config.num_hidden_layers && status; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer& layer = model.layers_[i];
    take_linear(p + "attention.self.query", h, h, layer.query);
    take_linear(p + "attention.self.key", h, h, layer.key);
    take_linear(p + "attention.self.value", h, h, layer.value);
    take_linear(p + "attention.output.dense", h, h, layer.attention_out);
    take_norm(p + "attention.output.LayerNorm", layer.attention_norm);
    take_linear(p + "intermediate.dense", inter, h, layer.intermediate);
    take_linear(p + "output.dense", h, inter, layer.output);
    take_norm(p + "output.LayerNorm", layer.output_norm);
  }
  if (!status) return fail(status.error());
  single_threaded_blas();
  return model;
}

void BertModel::linear(const Linear& l, const float* x, std::size_t rows, std::size_t in, std::size_t out,
                       float* y) const {
  for (std::size_t r = 0; r < rows; ++r) std::copy(l.bias.begin(), l.bias.end(), y + r * out);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(out),
              static_cast<int>(in), 1.0f, x, static_cast<int>(in), l.weight.data(), static_cast<int>(in), 1.0f, y,
              static_cast<int>(out));
}

void BertModel::layer_norm(const Norm& n, float* x, std::size_t rows) const {
  const std::size_t h = config_.hidden_size;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * h;
    double sum = 0;
    for (std::size_t i = 0; i < h; ++i) sum += row[i];
    const double mean = sum / static_cast<double>(h);
    double sq = 0;
    for (std::size_t i = 0; i < h; ++i) sq += (row[i] - mean) * (row[i] - mean);
    const double inv = 1.0 / std::sqrt(sq / static_cast<double>(h) + config_.layer_norm_eps);
    for (std::size_t i = 0; i < h; ++i) {
      row[i] = static_cast<float>((row[i] - mean) * inv) * n.weight[i] + n.bias[i];
    }
  }
}

Result<std::vector<float>> BertModel::mean_pooled(const std::vector<std::uint32_t>& ids,
                                                  const std::vector<std::uint32_t>& mask, std::size_t batch,
                                                  std::size_t tokens) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t inter = config_.intermediate_size;
  if (ids.size() != batch * tokens || mask.size() != batch * tokens) return fail("input shape mismatch");
  if (tokens > config_.max_position_embeddings) {
    return fail("sequence of " + std::to_string(tokens) + " tokens is longer than max_position_embeddings " +
                std::to_string(config_.max_position_embeddings));
  }
  // Rows are packed without their padding: sequence b holds rows
  // [start[b], start[b] + length[b]).
  std::vector<std::size_t> length(batch), start(batch + 1, 0);
  for (std::size_t b = 0; b < batch; ++b) {
    std::size_t n = 0;
    while (n < tokens && mask[b * tokens + n] != 0) ++n;
    for (std::size_t j = n; j < tokens; ++j) {
      if (mask[b * tokens + j] != 0) return fail("attention mask with a gap: padding must be on the right");
    }
    length[b] = n;
    start[b + 1] = start[b] + n;
  }
  const std::size_t rows = start[batch];

  std::vector<float> x(rows * h);
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t j = 0; j < length[b]; ++j) {
      const std::uint32_t id = ids[b * tokens + j];
      if (id >= config_.vocab_size) return fail("token id " + std::to_string(id) + " out of range");
      float* row = x.data() + (start[b] + j) * h;
      const float* word = word_embeddings_.data() + static_cast<std::size_t>(id) * h;
      const float* pos = position_embeddings_.data() + j * h;
      const float* type = token_type_embeddings_.data();
      for (std::size_t i = 0; i < h; ++i) row[i] = word[i] + pos[i] + type[i];
    }
  }
  layer_norm(embedding_norm_, x.data(), rows);

  std::vector<float> q(rows * h), k(rows * h), v(rows * h), context(rows * h), projected(rows * h);
  std::vector<float> hidden(rows * inter);
  std::size_t longest = 0;
  for (std::size_t n : length) longest = std::max(longest, n);
  std::vector<float> scores(longest * longest);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  for (const Layer& layer : layers_) {
    linear(layer.query, x.data(), rows, h, h, q.data());
    linear(layer.key, x.data(), rows, h, h, k.data());
    linear(layer.value, x.data(), rows, h, h, v.data());
    for (std::size_t b = 0; b < batch; ++b) {
      const std::size_t n = length[b];
      if (n == 0) continue;
      const std::size_t base = start[b] * h;
      for (std::size_t head = 0; head < heads; ++head) {
        const std::size_t off = base + head * d;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(n),
                    static_cast<int>(d), scale, q.data() + off, static_cast<int>(h), k.data() + off,
                    static_cast<int>(h), 0.0f, scores.data(), static_cast<int>(n));
        for (std::size_t r = 0; r < n; ++r) {
          float* row = scores.data() + r * n;
          const float top = *std::max_element(row, row + n);
          float sum = 0;
          for (std::size_t c = 0; c < n; ++c) {
            row[c] = std::exp(row[c] - top);
            sum += row[c];
          }
          const float inv = 1.0f / sum;
          for (std::size_t c = 0; c < n; ++c) row[c] *= inv;
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(n), static_cast<int>(d),
                    static_cast<int>(n), 1.0f, scores.data(), static_cast<int>(n), v.data() + off,
                    static_cast<int>(h), 0.0f, context.data() + off, static_cast<int>(h));
      }
    }
    linear(layer.attention_out, context.data(), rows, h, h, projected.data());
    for (std::size_t i = 0; i < rows * h; ++i) x[i] += projected[i];
    layer_norm(layer.attention_norm, x.data(), rows);

    linear(layer.intermediate, x.data(), rows, h, inter, hidden.data());
    switch (config_.hidden_act) {
      case Activation::Gelu:
        for (float& value : hidden) value = 0.5f * value * (1.0f + std::erf(value * 0.70710678118654752f));
        break;
      case Activation::GeluTanh:
        for (float& value : hidden) {
          value = 0.5f * value * (1.0f + std::tanh(0.7978845608028654f * (value + 0.044715f * value * value * value)));
        }
        break;
      case Activation::Relu:
        for (float& value : hidden) value = std::max(value, 0.0f);
        break;
    }
    linear(layer.output, hidden.data(), rows, inter, h, projected.data());
    for (std::size_t i = 0; i < rows * h; ++i) x[i] += projected[i];
    layer_norm(layer.output_norm, x.data(), rows);
  }

  // Mean over each sequence's own tokens. A row without tokens (not made by
  // our tokenizer) divides zero by zero, as the masked mean does.
  std::vector<float> pooled(batch * h, 0.0f);
  for (std::size_t b = 0; b < batch; ++b) {
    float* out = pooled.data() + b * h;
    for (std::size_t j = 0; j < length[b]; ++j) {
      const float* row = x.data() + (start[b] + j) * h;
      for (std::size_t i = 0; i < h; ++i) out[i] += row[i];
    }
    const float count = static_cast<float>(length[b]);
    for (std::size_t i = 0; i < h; ++i) out[i] /= count;
  }
  return pooled;
}

}  // namespace tolvane::semantic
