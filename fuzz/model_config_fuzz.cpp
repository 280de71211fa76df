// Fuzzes the reader of a sentence model's config.json: any bytes give a
// configuration within the encoder's bounds or an error text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semantic/bert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tolvane::semantic::parse_bert_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config.ok()) {
    const auto& c = *config;
    if (c.hidden_size == 0 || c.hidden_size % c.num_attention_heads != 0 || c.vocab_size == 0 ||
        c.num_hidden_layers == 0 || c.intermediate_size == 0 || c.max_position_embeddings == 0 ||
        c.type_vocab_size == 0) {
      std::abort();
    }
  } else if (config.error().empty()) {
    std::abort();
  }
  return 0;
}
