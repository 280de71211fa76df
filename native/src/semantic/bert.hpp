#pragma once
// The BERT encoder: its configuration (config.json), its weights and the
// forward pass in 32-bit floats, every matrix product through oneDNN
// (semantic/products.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "semantic/products.hpp"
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
  struct Norm {
    std::vector<float> weight;
    std::vector<float> bias;
  };
  // Dense layers by their number in products_.
  struct Layer {
    std::size_t qkv = 0;  // query, key and value weights stacked: (3 hidden, hidden)
    std::size_t attention_out = 0;
    Norm attention_norm;
    std::size_t intermediate = 0;
    std::size_t output = 0;
    Norm output_norm;
  };

  struct Activations;
  // The encoder over `texts` texts of `tokens` ids each (only the first
  // length[b] of text b are read), each text's last hidden states summed
  // over its tokens into its row of `sums`.
  void encode_group(Products::Call& call, Activations& a, const std::uint32_t* ids, std::size_t tokens,
                    const std::size_t* length, std::size_t texts, float* sums) const;
  void activate(float* v, std::size_t n) const;
  void layer_norm(const Norm& n, float* x, std::size_t rows) const;

  BertConfig config_;
  std::vector<float> word_embeddings_;
  std::vector<float> position_embeddings_;
  std::vector<float> token_type_embeddings_;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
  Products products_;
};

}  // namespace tolvane::semantic
