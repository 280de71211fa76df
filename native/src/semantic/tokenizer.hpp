#pragma once
// The WordPiece tokenizer of BERT models, read from tokenizer.json in its
// published format: the BERT normaliser, the BERT pre-tokeniser, a
// WordPiece vocabulary, special tokens matched in the raw text, and a
// post-processor that wraps each text in its special tokens ([CLS] ... [SEP]).
// Padding and truncation are not read from the file: the caller fixes them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::semantic {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for a token, 0 for padding
};

struct TokenizerLimits {
  std::size_t max_length = 256;  // per text, special tokens included
  std::uint32_t pad_id = 0;
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_json(std::string_view json_text);
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  void set_limits(TokenizerLimits limits) { limits_ = limits; }

  // Each text with its special tokens, cut to max_length from the end,
  // then padded on the right to the longest of the batch.
  std::vector<Encoding> encode_batch(const std::vector<std::string_view>& texts) const;
  // One text, neither cut nor padded (the tokens between the special ones).
  std::vector<std::uint32_t> encode_words(std::string_view text) const;

  // The largest id any encoding can hold.
  std::uint32_t max_id() const { return max_id_; }

 private:
  struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
    bool normalized = false;
  };
  struct Options {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
  };

  std::string normalize(std::string_view text) const;
  void split_added(std::string_view text, bool normalized_pass, std::vector<std::uint32_t>& out) const;
  void wordpiece_text(std::string_view normalized, std::vector<std::uint32_t>& out) const;
  void wordpiece_word(std::string_view word, std::vector<std::uint32_t>& out) const;

  Options options_;
  bool has_normalizer_ = false;
  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::string prefix_ = "##";
  std::uint32_t unk_id_ = 0;
  std::size_t max_word_chars_ = 100;
  std::vector<AddedToken> added_;  // longest first
  std::vector<std::uint32_t> before_;  // special tokens around one text
  std::vector<std::uint32_t> after_;
  std::uint32_t max_id_ = 0;
  TokenizerLimits limits_;
};

}  // namespace tolvane::semantic
