// Fuzzes the WordPiece tokenizer: a definition read from tokenizer.json
// either loads or gives an error, and every encoding stays within its
// limits (ids the definition can give, the length cut, padding to the batch).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semantic/tokenizer.hpp"

namespace {

using tolvane::semantic::Tokenizer;

void check(const Tokenizer& tok, const std::vector<std::string_view>& texts) {
  const auto encodings = tok.encode_batch(texts);
  if (encodings.size() != texts.size()) std::abort();
  for (const auto& e : encodings) {
    if (e.ids.size() != encodings.front().ids.size() || e.attention_mask.size() != e.ids.size()) std::abort();
    if (e.ids.size() > 256) std::abort();
    for (auto id : e.ids) {
      if (id > tok.max_id()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input.front() == '{') {
    auto tok = Tokenizer::from_json(input);
    if (!tok.ok()) {
      if (tok.error().empty()) std::abort();
      return 0;
    }
    tok->set_limits({256, 0});
    check(*tok, {"Hello, world! [SEP] caf\xC3\xA9", "", "\xE6\x9D\xB1\xE4\xBA\xAC x"});
    return 0;
  }
  static const Tokenizer tok = [] {
    auto loaded = Tokenizer::from_file(TOLVANE_TEST_TOKENIZER);
    if (!loaded.ok()) std::abort();
    loaded->set_limits({256, 0});
    return std::move(*loaded);
  }();
  check(tok, {input, "short"});
  return 0;
}
