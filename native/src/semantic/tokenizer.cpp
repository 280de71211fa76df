/*
 * Turns text into the token ids a WordPiece model takes, using rules loaded once from a JSON
 * definition. Loading refuses a definition it cannot follow, so encoding has no error path.
 * Encoding runs in a fixed order: added tokens are cut out of the raw text, the rest is
 * normalised, added tokens marked as normalised are cut out of that, and what remains is split
 * into words and then into vocabulary pieces. Each stage appends to one shared id list, which
 * keeps the ids in text order. Batch encoding then adds truncation, the surrounding special tokens
 * and padding; its limits are set apart from loading.
 */
#include "semantic/tokenizer.hpp"

#include <algorithm>
#include <cstring>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/utf8.hpp"
#include "semantic/model_json.hpp"

namespace tolvane::semantic {
namespace {

using nlohmann::json;

// UTF-8 decoding that never fails: a byte that does not start a valid
// sequence reads as U+FFFD (which the cleaning step then drops).
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = utf8::decode(text, i, cp);
    // Moving on by one byte keeps the loop going, and decoding resumes at the very next byte: a
    // stray 0xFF between "a" and "b" gives three code points, with both letters intact.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) utf8::append(out, cp);
  return out;
}

// The Unicode property also takes in spaces outside ASCII, such as the no-break space U+00A0 and
// the ideographic space U+3000, so these separate words too.
bool is_whitespace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_control(char32_t c) {
  // Tab, line feed and carriage return are control characters by category, so they must be let
  // through before the switch. Otherwise normalize would drop them instead of turning them into
  // spaces, and "a\nb" would become one word.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // In ASCII every printable character that is not a letter or digit counts, including "$", "+"
  // and "~", which Unicode classes as symbols. Beyond ASCII the category decides, so "€", a
  // currency symbol, stays inside its word.
  if (c < 0x80) return c > 0x20 && c < 0x7F && !std::isalnum(static_cast<int>(c));
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_START_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Kana and Hangul are outside these ranges, so they are not spaced apart by normalize and stay
// together as words.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The full lowercase mapping of one character, as in the tokenizer's own
// definition (each character on its own, without context).
void lowercase_into(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // ICU strings are UTF-16, so a code point above U+FFFF needs both units of this buffer.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  // A mapping that fails or does not fit leaves the character as it was, so no input character is
  // lost here.
  if (U_FAILURE(status) || len > 8) {
    out.push_back(c);
    return;
  }
  // The result is read by code point, since a mapping may hold surrogate pairs or more than one
  // character.
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(dst, i, len, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

// Decomposes each character and drops the non-spacing marks: "é" becomes "e" plus U+0301, and only
// "e" is kept. Nothing is composed again, so a character that decomposes into several non-mark
// parts stays in parts. If ICU cannot supply the normaliser, the text comes back unchanged.
std::u32string strip_accents(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return text;
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    icu::UnicodeString decomposed;
    if (!nfd->getDecomposition(static_cast<UChar32>(c), decomposed)) {
      // A character without a decomposition can itself be a mark, as when the input already holds
      // "e" followed by U+0301, so it needs the same test.
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.push_back(c);
      continue;
    }
    for (int32_t i = 0; i < decomposed.length();) {
      UChar32 cp = decomposed.char32At(i);
      if (u_charType(cp) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(cp));
      i += U16_LENGTH(cp);
    }
  }
  return out;
}

// Absent and null both give the fallback, while a value of another type is an error, so a
// malformed setting is not quietly replaced by a default.
Result<bool> flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return fail(std::string(key) + ": " + model_json::invalid_type(*it, "a boolean"));
  return it->get<bool>();
}

Result<std::uint32_t> token_id(const json& value) {
  const auto id = model_json::as_unsigned(value);
  // The range is checked before the cast, because narrowing 4294967296 to 32 bits would silently
  // give id 0.
  if (!id || *id > 0xFFFFFFFFu) return fail(model_json::invalid_type(value, "u32"));
  return static_cast<std::uint32_t>(*id);
}

// Checks that the section is an object before looking for its type, so callers may go on to use
// find on the same section once this succeeds.
Result<std::string> type_of(const json& object, const char* what) {
  if (!object.is_object()) return fail(std::string(what) + ": " + model_json::invalid_type(object, "a map"));
  auto it = object.find("type");
  if (it == object.end()) return fail(std::string(what) + ": missing field `type`");
  if (!it->is_string()) return fail(std::string(what) + ": " + model_json::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = model_json::read_file(path, 64u << 20);
  if (!text) return fail(text.error());
  return from_json(*text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto parsed = model_json::parse(json_text);
  if (!parsed) return fail(parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) return fail(model_json::invalid_type(root, "a tokenizer definition"));
  Tokenizer tok;

  // The WordPiece model and its vocabulary.
  auto model_it = root.find("model");
  if (model_it == root.end()) return fail("missing field `model`");
  auto model_type = type_of(*model_it, "model");
  if (!model_type) return fail(model_type.error());
  if (*model_type != "WordPiece") return fail("unsupported tokenizer model `" + *model_type + "`");
  const json& model = *model_it;
  auto vocab_it = model.find("vocab");
  if (vocab_it == model.end()) return fail("missing field `vocab`");
  if (!vocab_it->is_object()) return fail("vocab: " + model_json::invalid_type(*vocab_it, "a map"));
  tok.vocab_.reserve(vocab_it->size());
  for (const auto& [piece, id_value] : vocab_it->items()) {
    auto id = token_id(id_value);
    if (!id) return fail("vocab: " + id.error());
    tok.vocab_.emplace(piece, *id);
    // The maximum is carried on through the added tokens and the post-processor below, as these
    // may bring ids that are not in the vocabulary.
    tok.max_id_ = std::max(tok.max_id_, *id);
  }
  if (tok.vocab_.empty()) return fail("the vocabulary is empty");
  auto unk_it = model.find("unk_token");
  if (unk_it == model.end()) return fail("missing field `unk_token`");
  if (!unk_it->is_string()) return fail("unk_token: " + model_json::invalid_type(*unk_it, "a string"));
  // The unknown token is resolved while loading, so wordpiece_word has a valid id to fall back on
  // and needs no error path.
  auto unk = tok.vocab_.find(unk_it->get<std::string>());
  if (unk == tok.vocab_.end()) return fail("the unknown token is not in the vocabulary");
  tok.unk_id_ = unk->second;
  if (auto it = model.find("continuing_subword_prefix"); it != model.end() && !it->is_null()) {
    if (!it->is_string()) return fail("continuing_subword_prefix: " + model_json::invalid_type(*it, "a string"));
    tok.prefix_ = it->get<std::string>();
  }
  if (auto it = model.find("max_input_chars_per_word"); it != model.end() && !it->is_null()) {
    const auto chars = model_json::as_unsigned(*it);
    if (!chars) return fail("max_input_chars_per_word: " + model_json::invalid_type(*it, "usize"));
    tok.max_word_chars_ = *chars;
  }

  // The normaliser: the BERT one, or none.
  if (auto it = root.find("normalizer"); it != root.end() && !it->is_null()) {
    auto type = type_of(*it, "normalizer");
    if (!type) return fail(type.error());
    if (*type != "BertNormalizer") return fail("unsupported normalizer `" + *type + "`");
    auto clean = flag(*it, "clean_text", true);
    auto chinese = flag(*it, "handle_chinese_chars", true);
    auto lower = flag(*it, "lowercase", true);
    if (!clean) return fail(clean.error());
    if (!chinese) return fail(chinese.error());
    // This check must stay ahead of the next step, which reads the lowercase value as the fallback
    // for strip_accents.
    if (!lower) return fail(lower.error());
    auto strip = flag(*it, "strip_accents", *lower);  // absent or null: as lowercase
    if (!strip) return fail(strip.error());
    // The values are positional and must follow the field order of Options; all four are bool, so
    // the compiler would not notice a swap.
    tok.options_ = Options{*clean, *chinese, *strip, *lower};
    tok.has_normalizer_ = true;
  }

  // The pre-tokeniser must be the BERT one: whitespace and punctuation.
  {
    // Nothing is stored from this section. wordpiece_text has the splitting rule built in, so a
    // definition asking for another one has to be refused.
    auto it = root.find("pre_tokenizer");
    if (it == root.end() || it->is_null()) return fail("missing pre-tokenizer: BertPreTokenizer expected");
    auto type = type_of(*it, "pre_tokenizer");
    if (!type) return fail(type.error());
    if (*type != "BertPreTokenizer") return fail("unsupported pre-tokenizer `" + *type + "`");
  }

  // Added tokens ([CLS], [SEP], ...) are found in the text before anything else.
  if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return fail("added_tokens: " + model_json::invalid_type(*it, "a sequence"));
    for (const json& entry : *it) {
      if (!entry.is_object()) return fail("added_tokens: " + model_json::invalid_type(entry, "a map"));
      auto id_it = entry.find("id");
      auto content_it = entry.find("content");
      if (id_it == entry.end()) return fail("added_tokens: missing field `id`");
      if (content_it == entry.end()) return fail("added_tokens: missing field `content`");
      auto id = token_id(*id_it);
      if (!id) return fail("added_tokens: " + id.error());
      if (!content_it->is_string()) return fail("added_tokens: " + model_json::invalid_type(*content_it, "a string"));
      auto normalized = flag(entry, "normalized", true);
      if (!normalized) return fail("added_tokens: " + normalized.error());
      std::string content = content_it->get<std::string>();
      // An empty token would match at every position without moving split_added forward, and its
      // loop would not end.
      if (content.empty()) continue;
      tok.max_id_ = std::max(tok.max_id_, *id);
      tok.added_.push_back(AddedToken{std::move(content), *id, *normalized});
    }
    // split_added takes the first match in this order, so the longer token has to come first when
    // one is the start of another. Length is in bytes, and tokens of equal length keep their file
    // order.
    std::stable_sort(tok.added_.begin(), tok.added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  }

  // The post-processor gives the special tokens around a single text.
  if (auto it = root.find("post_processor"); it != root.end() && !it->is_null()) {
    auto type = type_of(*it, "post_processor");
    if (!type) return fail(type.error());
    const json& pp = *it;
    if (*type == "BertProcessing") {
      // Each entry is a pair such as ["[CLS]", 101]. Only the id is kept: cls goes before the text
      // and sep after it.
      for (const char* key : {"cls", "sep"}) {
        auto part = pp.find(key);
        if (part == pp.end()) return fail(std::string("post_processor: missing field `") + key + "`");
        if (!part->is_array() || part->size() != 2 || !(*part)[0].is_string()) {
          return fail(std::string("post_processor: ") + key + ": " + model_json::invalid_type(*part, "a token and an id"));
        }
        auto id = token_id((*part)[1]);
        if (!id) return fail(std::string("post_processor: ") + key + ": " + id.error());
        (std::strcmp(key, "cls") == 0 ? tok.before_ : tok.after_).push_back(*id);
        tok.max_id_ = std::max(tok.max_id_, *id);
      }
    } else if (*type == "TemplateProcessing") {
      auto single = pp.find("single");
      auto specials = pp.find("special_tokens");
      if (single == pp.end()) return fail("post_processor: missing field `single`");
      if (!single->is_array()) return fail("post_processor: single: " + model_json::invalid_type(*single, "a sequence"));
      // Marks which side of the text the template has reached. For [CLS], text, [SEP], the ids of
      // [CLS] go to before_, the text flips the flag, and the ids of [SEP] go to after_.
      bool seen_sequence = false;
      for (const json& piece : *single) {
        if (piece.is_object() && piece.contains("Sequence")) {
          if (seen_sequence) return fail("post_processor: the template names the text twice");
          seen_sequence = true;
          continue;
        }
        // The contains test has to come first: operator[] on a const json object requires the key
        // to exist.
        if (!piece.is_object() || !piece.contains("SpecialToken") || !piece["SpecialToken"].is_object()) {
          return fail("post_processor: single: " + model_json::invalid_type(piece, "a template piece"));
        }
        const json& special = piece["SpecialToken"];
        auto name = special.find("id");
        if (name == special.end() || !name->is_string()) return fail("post_processor: a special token without a name");
        if (specials == pp.end() || !specials->is_object() || !specials->contains(name->get<std::string>())) {
          return fail("post_processor: missing special token `" + name->get<std::string>() + "`");
        }
        const json& entry = (*specials)[name->get<std::string>()];
        if (!entry.is_object() || !entry.contains("ids") || !entry["ids"].is_array()) {
          return fail("post_processor: special token `" + name->get<std::string>() + "` has no ids");
        }
        // One special token may stand for several ids; all are added, in their listed order.
        for (const json& id_value : entry["ids"]) {
          auto id = token_id(id_value);
          if (!id) return fail("post_processor: " + id.error());
          (seen_sequence ? tok.after_ : tok.before_).push_back(*id);
          tok.max_id_ = std::max(tok.max_id_, *id);
        }
      }
      if (!seen_sequence) return fail("post_processor: the template does not name the text");
    } else {
      return fail("unsupported post-processor `" + *type + "`");
    }
  }
  return tok;
}

std::string Tokenizer::normalize(std::string_view text) const {
  if (!has_normalizer_) return std::string(text);
  std::u32string chars = decode(text);
  std::u32string step;
  step.reserve(chars.size());
  for (char32_t c : chars) {
    if (options_.clean_text) {
      // Dropped characters leave no gap, so a zero-width joiner inside a word does not split it.
      // This runs before the whitespace test, which is why is_control spares tabs and line breaks.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    if (options_.handle_chinese_chars && is_chinese_char(c)) {
      // The spaces on both sides make each such character a word of its own in wordpiece_text; the
      // surplus spaces yield no empty words there.
      step.push_back(' ');
      step.push_back(c);
      step.push_back(' ');
    } else {
      step.push_back(c);
    }
  }
  // Accents go first, then case: "É" becomes "E" and then "e". The two options are independent, so
  // either step may run alone.
  if (options_.strip_accents) step = strip_accents(step);
  if (options_.lowercase) {
    std::u32string lower;
    lower.reserve(step.size());
    for (char32_t c : step) lowercase_into(c, lower);
    step = std::move(lower);
  }
  return encode(step);
}

// Splits the text at the added tokens of this pass (raw or normalised),
// leftmost first and longest at each place; what lies between goes on to
// normalisation (raw pass) or to the word pieces (normalised pass).
void Tokenizer::split_added(std::string_view text, bool normalized_pass, std::vector<std::uint32_t>& out) const {
  // start is where the text not yet handed on begins, and pos is the scan position. In "a[SEP]b"
  // the match at 1 flushes "a", adds the id and moves both to 6; the last flush hands on "b".
  std::size_t start = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) {
    if (end <= start) return;
    std::string_view part = text.substr(start, end - start);
    if (normalized_pass) {
      wordpiece_text(part, out);
    } else {
      std::string normalized = normalize(part);
      // The recursion is one level deep, since the normalised pass goes to wordpiece_text instead.
      // The local string outlives the call, and only ids are kept from it.
      split_added(normalized, true, out);
    }
  };
  while (pos < text.size()) {
    const AddedToken* hit = nullptr;
    for (const AddedToken& token : added_) {
      if (token.normalized != normalized_pass) continue;
      // compare shortens the range at the end of the text, so a token longer than what is left
      // simply does not match.
      if (text.compare(pos, token.content.size(), token.content) == 0) {
        hit = &token;
        break;
      }
    }
    if (hit == nullptr) {
      ++pos;
      continue;
    }
    flush(pos);
    out.push_back(hit->id);
    pos += hit->content.size();
    start = pos;
  }
  flush(text.size());
}

void Tokenizer::wordpiece_text(std::string_view normalized, std::vector<std::uint32_t>& out) const {
  // Whitespace separates words; every punctuation character is a word of its own.
  std::u32string chars = decode(normalized);
  std::u32string word;
  auto emit = [&] {
    if (!word.empty()) wordpiece_word(encode(word), out);
    word.clear();
  };
  for (char32_t c : chars) {
    if (is_whitespace(c)) {
      emit();
    } else if (is_punctuation(c)) {
      // Ends the word before the mark, then emits the mark alone: "don't" gives "don", "'" and
      // "t".
      emit();
      word.push_back(c);
      emit();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it and would be lost without this call.
  emit();
}

// Splits one word greedily: the longest vocabulary piece from the left, then the longest from
// where that one ended, with no going back. With "play" and "##ing" known and "playing" not,
// "playing" gives those two pieces.
void Tokenizer::wordpiece_word(std::string_view word, std::vector<std::uint32_t>& out) const {
  // Character boundaries of the word, in bytes.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and start no character. For "é", two bytes,
    // the bounds are 0 and 2, which makes one character; candidates are cut only at these bounds.
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) bounds.push_back(i);
  }
  bounds.push_back(word.size());
  const std::size_t chars = bounds.size() - 1;
  // The limit counts characters, not bytes. At the default of 100 a word of 101 characters becomes
  // one unknown token, which also bounds the search below, whose lookups grow with the square of
  // the length.
  if (chars > max_word_chars_) {
    out.push_back(unk_id_);
    return;
  }
  // Pieces are held back until the whole word is matched. If a later part has no match, the word
  // gives a single unknown id and not a half-finished list.
  std::vector<std::uint32_t> pieces;
  std::string candidate;
  std::size_t start = 0;
  while (start < chars) {
    std::size_t end = chars;
    bool found = false;
    while (start < end) {
      candidate.clear();
      // Only pieces after the first carry the prefix, so "ing" at the start of a word and "##ing"
      // inside one are different entries.
      if (start > 0) candidate = prefix_;
      candidate.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        pieces.push_back(it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      out.push_back(unk_id_);
      return;
    }
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

std::vector<std::uint32_t> Tokenizer::encode_words(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  split_added(text, false, ids);
  return ids;
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string_view>& texts) const {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  const std::size_t specials = before_.size() + after_.size();
  // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge room.
  // With a limit of 256 and two special tokens, 254 are left for the text.
  const std::size_t room = limits_.max_length > specials ? limits_.max_length - specials : 0;
  std::size_t longest = 0;
  for (std::string_view text : texts) {
    std::vector<std::uint32_t> words = encode_words(text);
    // The cut comes before the special tokens are added, so the closing ones survive in a long
    // text.
    if (words.size() > room) words.resize(room);
    Encoding e;
    e.ids.reserve(words.size() + specials);
    e.ids.insert(e.ids.end(), before_.begin(), before_.end());
    e.ids.insert(e.ids.end(), words.begin(), words.end());
    e.ids.insert(e.ids.end(), after_.begin(), after_.end());
    e.attention_mask.assign(e.ids.size(), 1);
    longest = std::max(longest, e.ids.size());
    encodings.push_back(std::move(e));
  }
  // Padding needs a second pass because the longest length is known only once each text is
  // encoded. Lengths 5 and 3 both end at 5, the shorter with mask 1 1 1 0 0.
  for (Encoding& e : encodings) {
    e.ids.resize(longest, limits_.pad_id);
    e.attention_mask.resize(longest, 0);
  }
  return encodings;
}

}  // namespace tolvane::semantic
