#pragma once
// The BERT encoder: its configuration (config.json), its weights and the
// forward pass in 32-bit floats, every matrix product through BLAS.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "semantic/safetensors.hpp"

namespace tolvane::semantic {

enum class Activation { Gelu, GeluTanh, Relu };

struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  Activation hidden_act = Activation::Gelu;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
  std::uint64_t pad_token_id = 0;
};

// Reads config.json strictly: the required keys, their types, sizes that a
// model of this kind can have.
Result<BertConfig> parse_bert_config(std::string_view json_text);

class BertModel {
 public:
  // Every tensor the encoder needs, with or without a "bert." / "model."
  // prefix, of the shapes the configuration gives.
  static Result<BertModel> from_weights(const BertConfig& config, const SafetensorsFile& weights);

  const BertConfig& config() const { return config_; }

  // The forward pass over `ids` (batch x tokens, row-major; token types all
  // 0) and the mean of the last hidden states over the tokens that the mask
  // marks 1: (batch, hidden). The mask must mark a prefix of each row (the
  // padding is on the right); padded positions are never computed, which
  // gives the same numbers as computing and then masking them.
  Result<std::vector<float>> mean_pooled(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& mask,
                                         std::size_t batch, std::size_t tokens) const;

 private:
  struct Linear {
    std::vector<float> weight;  // (out, in)
    std::vector<float> bias;    // (out)
  };
  struct Norm {
    std::vector<float> weight;
    std::vector<float> bias;
  };
  struct Layer {
    Linear qkv;  // (3 hidden, hidden): query, key and value weights stacked
    Linear attention_out;
    Norm attention_norm;
    Linear intermediate, output;
    Norm output_norm;
  };

  // y = x W^T + b (Store), or y += x W^T + b (Add: the residual connection).
  enum class Output { Store, Add };
  void linear(const Linear& l, const float* x, std::size_t rows, std::size_t in, std::size_t out, float* y,
              Output mode) const;
  void layer_norm(const Norm& n, float* x, std::size_t rows) const;

  BertConfig config_;
  std::vector<float> word_embeddings_;
  std::vector<float> position_embeddings_;
  std::vector<float> token_type_embeddings_;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
};

}  // namespace tolvane::semantic
