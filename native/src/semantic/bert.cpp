#include "semantic/bert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "platform/huge_pages.hpp"

namespace tolvane::semantic {
namespace {

// erf in single precision as a rational function on [-4, 4] (beyond,
// erf is ±1 in floats): within 5e-7 of the exact value and, unlike
// std::erf, open to vectorisation.
[[gnu::always_inline]] inline float fast_erf(float a) {
  const float x = std::max(-4.f, std::min(4.f, a));
  const float x2 = x * x;
  float p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
  p = x2 * p + -2.10102402082508e-06f;
  p = x2 * p + -5.69250639462346e-05f;
  p = x2 * p + -7.34990630326855e-04f;
  p = x2 * p + -2.95459980854025e-03f;
  p = x2 * p + -1.60960333262415e-02f;
  p = x * p;
  float q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
  q = x2 * q + -1.68282697438203e-03f;
  q = x2 * q + -7.37332916720468e-03f;
  q = x2 * q + -1.42647390514189e-02f;
  return p / q;
}

// A buffer every element of which is written before it is read: no
// zero-filling of megabytes per call. A large one asks for huge pages: a
// batch's buffers are tens of megabytes, fresh each call, and faulting
// them in 4 KiB pages costs a tenth of the pass.
class Scratch {
 public:
  explicit Scratch(std::size_t n) : size_(n) {
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(float);
    if (bytes >= kHugePage) {
      const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      data_.reset(static_cast<float*>(std::aligned_alloc(kHugePage, rounded)));
      if (data_) advise_huge_pages(data_.get(), rounded);
    } else {
      data_.reset(static_cast<float*>(std::malloc(bytes)));
    }
    if (!data_) throw std::bad_alloc();
  }
  float* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> data_;
  std::size_t size_;
};

// e^x in single precision for vector loops: x split into n ln 2 + r, a
// polynomial for e^r on |r| <= ln 2 / 2 and 2^n put into the exponent
// bits; within 1 ulp of e^x on [-87, 88]. Below -87 the result would leave the
// normal floats, so it stays at e^-87 (the softmax adds it to at least 1).
[[gnu::always_inline]] inline float fast_exp(float a) {
  const float x = std::max(-87.0f, std::min(88.0f, a));
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // rounded to the nearest integer
  const float r = x - n * 0.693359375f - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  return p * std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
}

// The element-wise loops, built three times: for the widest vectors and for
// wide ones where the processor has them (chosen once at run time, without
// ifunc resolvers, which the sanitizers cannot run), and for any x86-64. Their sums run in several
// lanes at once (omp simd reductions, no OpenMP run time).
[[gnu::always_inline]] inline void gelu_loop(float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * v[i] * (1.0f + fast_erf(v[i] * 0.70710678118654752f));
}
// A row of attention scores (at least one) into probabilities.
[[gnu::always_inline]] inline void softmax_loop(float* row, std::size_t n) {
  float top = row[0];
#pragma omp simd reduction(max : top)
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, row[i]);
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = 0; i < n; ++i) {
    row[i] = fast_exp(row[i] - top);
    sum += row[i];
  }
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) row[i] *= inv;
}
[[gnu::always_inline]] inline void norm_loop(float* row, const float* weight, const float* bias, std::size_t n,
                                             float eps) {
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = 0; i < n; ++i) sum += row[i];
  const float mean = sum / static_cast<float>(n);
  float squares = 0;
#pragma omp simd reduction(+ : squares)
  for (std::size_t i = 0; i < n; ++i) squares += (row[i] - mean) * (row[i] - mean);
  const float inv = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) row[i] = (row[i] - mean) * inv * weight[i] + bias[i];
}
#define TOLVANE_WIDE __attribute__((target("avx2,fma")))
TOLVANE_WIDE void gelu_wide(float* v, std::size_t n) { gelu_loop(v, n); }
TOLVANE_WIDE void softmax_wide(float* row, std::size_t n) { softmax_loop(row, n); }
TOLVANE_WIDE void norm_wide(float* row, const float* weight, const float* bias, std::size_t n, float eps) {
  norm_loop(row, weight, bias, n, eps);
}
#undef TOLVANE_WIDE
#define TOLVANE_WIDEST __attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma,prefer-vector-width=512")))
TOLVANE_WIDEST void gelu_widest(float* v, std::size_t n) { gelu_loop(v, n); }
TOLVANE_WIDEST void softmax_widest(float* row, std::size_t n) { softmax_loop(row, n); }
TOLVANE_WIDEST void norm_widest(float* row, const float* weight, const float* bias, std::size_t n, float eps) {
  norm_loop(row, weight, bias, n, eps);
}
#undef TOLVANE_WIDEST
void gelu_narrow(float* v, std::size_t n) { gelu_loop(v, n); }
void softmax_narrow(float* row, std::size_t n) { softmax_loop(row, n); }
void norm_narrow(float* row, const float* weight, const float* bias, std::size_t n, float eps) {
  norm_loop(row, weight, bias, n, eps);
}

struct Loops {
  void (*gelu)(float*, std::size_t);
  void (*softmax)(float*, std::size_t);
  void (*norm)(float*, const float*, const float*, std::size_t, float);
};

const Loops& loops() {
  static const Loops chosen = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq")) {
      return Loops{gelu_widest, softmax_widest, norm_widest};
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      return Loops{gelu_wide, softmax_wide, norm_wide};
    }
    return Loops{gelu_narrow, softmax_narrow, norm_narrow};
  }();
  return chosen;
}

}  // namespace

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
  // A dense layer's weight and bias, laid out for the products; the
  // weight as read is dropped once it is.
  std::vector<float> weight, bias;
  auto add_dense = [&](std::uint64_t out, std::uint64_t in, Epilogue epilogue, std::size_t& slot) {
    if (!status) return;
    auto id = model.products_.add_dense(weight.data(), bias.data(), out, in, epilogue);
    if (!id) {
      status = fail(id.error());
      return;
    }
    slot = *id;
  };
  auto take_dense = [&](const std::string& name, std::uint64_t out, std::uint64_t in, Epilogue epilogue,
                        std::size_t& slot) {
    take(name + ".weight", {out, in}, weight);
    take(name + ".bias", {out}, bias);
    add_dense(out, in, epilogue, slot);
  };
  auto take_norm = [&](const std::string& name, Norm& n) {
    take(name + ".weight", {h}, n.weight);
    take(name + ".bias", {h}, n.bias);
  };
  model.layers_.resize(config.num_hidden_layers);
  for (std::uint64_t i = 0; i < config.num_hidden_layers && status; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer& layer = model.layers_[i];
    // Query, key and value in one product: their rows one after another.
    std::vector<float> qkv_weight, qkv_bias;
    for (const char* name : {"query", "key", "value"}) {
      take(p + "attention.self." + name + ".weight", {h, h}, weight);
      take(p + "attention.self." + name + ".bias", {h}, bias);
      qkv_weight.insert(qkv_weight.end(), weight.begin(), weight.end());
      qkv_bias.insert(qkv_bias.end(), bias.begin(), bias.end());
    }
    weight = std::move(qkv_weight);
    bias = std::move(qkv_bias);
    add_dense(3 * h, h, Epilogue::Store, layer.qkv);
    take_dense(p + "attention.output.dense", h, h, Epilogue::Add, layer.attention_out);
    take_norm(p + "attention.output.LayerNorm", layer.attention_norm);
    take_dense(p + "intermediate.dense", inter, h, Epilogue::Store, layer.intermediate);
    take_dense(p + "output.dense", h, inter, Epilogue::Add, layer.output);
    take_norm(p + "output.LayerNorm", layer.output_norm);
  }
  if (!status) return fail(status.error());
  return model;
}

void BertModel::activate(float* v, std::size_t n) const {
  switch (config_.hidden_act) {
    case Activation::Gelu:
      loops().gelu(v, n);
      break;
    case Activation::GeluTanh:
      for (std::size_t i = 0; i < n; ++i) {
        v[i] = 0.5f * v[i] * (1.0f + std::tanh(0.7978845608028654f * (v[i] + 0.044715f * v[i] * v[i] * v[i])));
      }
      break;
    case Activation::Relu:
      for (std::size_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
      break;
  }
}

void BertModel::layer_norm(const Norm& n, float* x, std::size_t rows) const {
  const std::size_t h = config_.hidden_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  for (std::size_t r = 0; r < rows; ++r) loops().norm(x + r * h, n.weight.data(), n.bias.data(), h, eps);
}

namespace {

// Texts go through the encoder in groups of whole texts of at most this
// many rows together (a longer text alone): each thread that embeds then
// holds one group's activations, some 8 MiB with the attention scores,
// rather than a whole batch's, which at 32 texts of 256 tokens were over
// 100 MiB. The products run as fast on this many rows as on a whole batch,
// and a group's activations stay in the processor's caches between them.
constexpr std::size_t kGroupRows = 256;

// Consecutive texts [first, last) that fill a group.
struct Group {
  std::size_t first = 0, last = 0, rows = 0;
};

std::vector<Group> groups_of(const std::vector<std::size_t>& length) {
  std::vector<Group> groups;
  for (std::size_t b = 0; b < length.size(); ++b) {
    if (groups.empty() || (groups.back().rows > 0 && groups.back().rows + length[b] > kGroupRows)) {
      groups.push_back({b, b, 0});
    }
    groups.back().last = b + 1;
    groups.back().rows += length[b];
  }
  return groups;
}

}  // namespace

// One group's activations, sized for the largest group of a call and used
// by each of its groups in turn.
struct BertModel::Activations {
  Activations(const BertConfig& c, std::size_t padded, std::size_t longest)
      : x(padded * c.hidden_size),
        qkv(padded * 3 * c.hidden_size),
        context(padded * c.hidden_size),
        hidden(padded * c.intermediate_size),
        scores(c.num_attention_heads * longest * longest) {}
  Scratch x, qkv, context, hidden, scores;
};

Result<std::vector<float>> BertModel::mean_pooled(const std::vector<std::uint32_t>& ids,
                                                  const std::vector<std::uint32_t>& mask, std::size_t batch,
                                                  std::size_t tokens) const {
  const std::size_t h = config_.hidden_size;
  if (ids.size() != batch * tokens || mask.size() != batch * tokens) return fail("input shape mismatch");
  if (tokens > config_.max_position_embeddings) {
    return fail("sequence of " + std::to_string(tokens) + " tokens is longer than max_position_embeddings " +
                std::to_string(config_.max_position_embeddings));
  }
  // Each text's tokens are the prefix its mask marks; the padding after
  // them is never computed.
  std::vector<std::size_t> length(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    std::size_t n = 0;
    while (n < tokens && mask[b * tokens + n] != 0) ++n;
    for (std::size_t j = n; j < tokens; ++j) {
      if (mask[b * tokens + j] != 0) return fail("attention mask with a gap: padding must be on the right");
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t id = ids[b * tokens + j];
      if (id >= config_.vocab_size) return fail("token id " + std::to_string(id) + " out of range");
    }
    length[b] = n;
  }

  const std::vector<Group> groups = groups_of(length);
  std::size_t most_rows = 0, longest = 0;
  for (const Group& g : groups) most_rows = std::max(most_rows, g.rows);
  for (std::size_t n : length) longest = std::max(longest, n);
  std::vector<float> pooled(batch * h, 0.0f);
  // The library reports its failures (memory, mostly) by exception.
  try {
    Activations a(config_, Products::padded_rows(most_rows), longest);
    Products::Call call(products_);
    for (const Group& g : groups) {
      encode_group(call, a, ids.data() + g.first * tokens, tokens, length.data() + g.first, g.last - g.first,
                   pooled.data() + g.first * h);
    }
  } catch (const std::exception& e) {
    return fail(std::string("encoder: ") + e.what());
  }
  // Mean over each text's own tokens. A text without tokens (not made by
  // our tokenizer) divides zero by zero, as the masked mean does.
  for (std::size_t b = 0; b < batch; ++b) {
    const float count = static_cast<float>(length[b]);
    for (std::size_t i = 0; i < h; ++i) pooled[b * h + i] /= count;
  }
  return pooled;
}

void BertModel::encode_group(Products::Call& call, Activations& a, const std::uint32_t* ids, std::size_t tokens,
                             const std::size_t* length, std::size_t texts, float* sums) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t inter = config_.intermediate_size;
  // Rows are packed without their padding: text b holds rows
  // [start[b], start[b] + length[b]).
  std::vector<std::size_t> start(texts + 1, 0);
  for (std::size_t b = 0; b < texts; ++b) start[b + 1] = start[b] + length[b];
  const std::size_t rows = start[texts];
  // No rows (only texts without tokens, which our tokenizer never gives)
  // leave nothing to compute.
  if (rows == 0) return;

  // The dense products run over padded_rows(rows) rows (one primitive per
  // padded count); the rows beyond `rows` start at zero, stay finite and
  // are never read back.
  const std::size_t padded = Products::padded_rows(rows);
  float* x = a.x.data();
  float* qkv = a.qkv.data();
  float* context = a.context.data();
  float* hidden = a.hidden.data();
  float* scores = a.scores.data();
  std::fill(x + rows * h, x + padded * h, 0.0f);
  std::fill(context + rows * h, context + padded * h, 0.0f);
  for (std::size_t b = 0; b < texts; ++b) {
    for (std::size_t j = 0; j < length[b]; ++j) {
      float* row = x + (start[b] + j) * h;
      const float* word = word_embeddings_.data() + static_cast<std::size_t>(ids[b * tokens + j]) * h;
      const float* pos = position_embeddings_.data() + j * h;
      const float* type = token_type_embeddings_.data();
      for (std::size_t i = 0; i < h; ++i) row[i] = word[i] + pos[i] + type[i];
    }
  }
  layer_norm(embedding_norm_, x, rows);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (const Layer& layer : layers_) {
    // Each row of qkv: the query, then the key, then the value.
    products_.dense(call, layer.qkv, x, rows, qkv);
    for (std::size_t b = 0; b < texts; ++b) {
      const std::size_t n = length[b];
      if (n == 0) continue;
      const float* q = qkv + start[b] * 3 * h;
      products_.attention_scores(call, q, q + h, 3 * h, heads, n, d, scale, scores);
      for (std::size_t r = 0; r < heads * n; ++r) loops().softmax(scores + r * n, n);
      products_.attention_context(call, scores, q + 2 * h, 3 * h, heads, n, d, context + start[b] * h, h);
    }
    products_.dense(call, layer.attention_out, context, rows, x);
    layer_norm(layer.attention_norm, x, rows);
    products_.dense(call, layer.intermediate, x, rows, hidden);
    activate(hidden, rows * inter);
    products_.dense(call, layer.output, hidden, rows, x);
    layer_norm(layer.output_norm, x, rows);
  }

  for (std::size_t b = 0; b < texts; ++b) {
    float* out = sums + b * h;
    for (std::size_t j = 0; j < length[b]; ++j) {
      const float* row = x + (start[b] + j) * h;
      for (std::size_t i = 0; i < h; ++i) out[i] += row[i];
    }
  }
}

}  // namespace tolvane::semantic
