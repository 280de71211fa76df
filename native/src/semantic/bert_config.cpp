/*
 * Turns the text of a model's config.json into a BertConfig, or into an error for the first
 * problem met. Required keys are checked for presence and type, optional keys are checked and then
 * dropped, and the sizes are compared with their limits last. No default in BertConfig survives a
 * success, since a field is either assigned or the call fails. Embedder::load runs this before it
 * opens the weights, so BertModel::from_weights gets sizes that passed these checks.
 */
#include "semantic/bert.hpp"

#include <cmath>

#include "semantic/model_json.hpp"

namespace tolvane::semantic {
namespace {

using nlohmann::json;

// An absent key and a value of the wrong kind give different errors, so the message tells which of
// the two happened.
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
  // is_number holds for integers as well as floating-point values, so both 0 and 1e-12 pass and
  // come back as a double.
  if (!it->is_number()) return fail(model_json::invalid_type(*it, "f64"));
  return it->get<double>();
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
  // Each pair ties a key to the field it fills; the list order decides which error is reported
  // when several keys are wrong.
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
  // All three must be numbers, but only layer_norm_eps is kept: dropout and initializer range
  // matter to training, not to a forward pass.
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
  // Absence counts as absolute; null is refused here, unlike for classifier_dropout and model_type
  // below.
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
  // The zero test has to come first, because a remainder by zero is undefined. A hidden size of
  // 384 with 12 heads gives 32 values per head and passes; with 10 heads 4 are left over and it is
  // refused.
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
  // NaN makes the comparison false and is refused by the negation; infinity passes the comparison
  // and is caught by isfinite. Zero is allowed.
  if (!(config.layer_norm_eps >= 0) || !std::isfinite(config.layer_norm_eps)) return fail("layer_norm_eps out of range");
  return config;
}

}  // namespace tolvane::semantic
