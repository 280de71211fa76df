/*
 * Parses one JSON frame straight into the message structs, without building a tree, and renders
 * parsed pieces as debug text. The typed readers hand callbacks to two structural walkers, which
 * deal with brackets, commas and nesting while the callbacks consume the values. Unknown keys are
 * skipped, yet their values must still be well-formed JSON. The first error ends the parse: false
 * passes up through every caller, and the half-filled message is dropped. The debug forms are
 * built from small formatters that nest in the same way as the structs.
 */
#include "firehose/jetstream.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include "platform/utf8.hpp"

namespace tolvane::firehose {
namespace {

// A single-pass reader over one frame. Each read_* and skip_* starts at the
// first byte of its value (white space already skipped) and leaves the
// position just after it; on failure the error names the offending offset.
class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The frame must be one object with only white space around it. Just `did` is required; a
  // missing time or commit leaves its optional empty.
  bool message(JetstreamMessage& m) {
    ws();
    if (!at('{')) return fail("invalid type, expected struct JetstreamMessage");
    bool did = false, time = false, commit = false;
    bool ok = object([&](std::string_view key) {
      if (key == "did") {
        if (!first(did, "did")) return false;
        return string(m.did);
      }
      if (key == "time_us") {
        if (!first(time, "time_us")) return false;
        // A null reads like an absent key, but the key already counts as seen, so a second
        // `time_us` is still a duplicate.
        if (null()) return true;
        std::int64_t t = 0;
        if (!integer(t)) return false;
        m.time_us = t;
        return true;
      }
      if (key == "commit") {
        if (!first(commit, "commit")) return false;
        if (null()) return true;
        // emplace creates the commit before its content is read, so an empty object gives a
        // present commit without a record, unlike null.
        return read_commit(m.commit.emplace());
      }
      return skip_value();
    });
    if (!ok) return false;
    if (!did) return fail("missing field `did`");
    ws();
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

  std::string error() const { return error_; }

 private:
  bool read_commit(Commit& c) {
    if (!at('{')) return fail("invalid type, expected struct Commit");
    bool record = false;
    return object([&](std::string_view key) {
      if (key == "record") {
        if (!first(record, "record")) return false;
        if (null()) return true;
        return read_record(c.record.emplace());
      }
      return skip_value();
    });
  }

  bool read_record(PostRecord& r) {
    if (!at('{')) return fail("invalid type, expected struct PostRecord");
    bool text = false, facets = false, embed = false;
    // No key is required here: without `text` the string keeps its initial value. A null `text` is
    // an error, though, while null facets or embed count as absent.
    return object([&](std::string_view key) {
      if (key == "text") {
        if (!first(text, "text")) return false;
        return string(r.text);
      }
      if (key == "facets") {
        if (!first(facets, "facets")) return false;
        if (null()) return true;
        auto& list = r.facets.emplace();
        // The element is added first and then filled in place. The reference stays good because
        // the list does not grow again until that facet has been read.
        return array([&] { return read_facet(list.emplace_back()); });
      }
      if (key == "embed") {
        if (!first(embed, "embed")) return false;
        if (null()) return true;
        return read_embed(r.embed.emplace());
      }
      return skip_value();
    });
  }

  bool read_facet(Facet& f) {
    if (!at('{')) return fail("invalid type, expected struct Facet");
    bool features = false;
    bool ok = object([&](std::string_view key) {
      if (key == "features") {
        if (!first(features, "features")) return false;
        // Unlike the record's facets, `features` must be present and must be an array; null fails
        // in array().
        return array([&] { return read_feature(f.features.emplace_back()); });
      }
      return skip_value();
    });
    // Required keys can be checked only after the closing brace, since keys may come in any order.
    // Testing ok first leaves an earlier error in charge.
    if (ok && !features) return fail("missing field `features`");
    return ok;
  }

  bool read_feature(Feature& f) {
    if (!at('{')) return fail("invalid type, expected struct Feature");
    bool kind = false, uri = false;
    bool ok = object([&](std::string_view key) {
      if (key == "$type") {
        if (!first(kind, "$type")) return false;
        return string(f.kind);
      }
      if (key == "uri") {
        if (!first(uri, "uri")) return false;
        if (null()) return true;
        return string(f.uri.emplace());
      }
      return skip_value();
    });
    if (ok && !kind) return fail("missing field `$type`");
    return ok;
  }

  bool read_embed(Embed& e) {
    if (!at('{')) return fail("invalid type, expected struct Embed");
    bool kind = false, external = false;
    bool ok = object([&](std::string_view key) {
      if (key == "$type") {
        if (!first(kind, "$type")) return false;
        return string(e.kind);
      }
      if (key == "external") {
        if (!first(external, "external")) return false;
        if (null()) return true;
        return read_external(e.external.emplace());
      }
      return skip_value();
    });
    if (ok && !kind) return fail("missing field `$type`");
    return ok;
  }

  bool read_external(External& x) {
    if (!at('{')) return fail("invalid type, expected struct External");
    bool uri = false;
    bool ok = object([&](std::string_view key) {
      if (key == "uri") {
        if (!first(uri, "uri")) return false;
        return string(x.uri);
      }
      return skip_value();
    });
    if (ok && !uri) return fail("missing field `uri`");
    return ok;
  }

  // --- structure -----------------------------------------------------------

  // Calls on_key(key) with the position at the key's value, for each key.
  template <class OnKey>
  bool object(OnKey&& on_key) {
    // The caller has already checked for the opening brace. A failure leaves the depth raised,
    // which does no harm because the parse ends there.
    if (!enter()) return false;
    ++p_;
    ws();
    if (at('}')) return leave();
    while (true) {
      if (!at('"')) return fail("expected a key");
      std::string_view key;
      if (!read_key(key)) return false;
      ws();
      if (!at(':')) return fail("expected `:`");
      ++p_;
      ws();
      // The callback must consume exactly the value. It has to compare the key before reading,
      // because a nested object may overwrite the scratch buffer behind the view.
      if (!on_key(key)) return false;
      ws();
      if (at(',')) {
        ++p_;
        ws();
        // After a comma the loop demands another key, so {"a":1,} fails with "expected a key"
        // instead of passing as a trailing comma.
        continue;
      }
      if (at('}')) return leave();
      return fail("expected `,` or `}`");
    }
  }

  template <class OnElement>
  bool array(OnElement&& on_element) {
    if (!at('[')) return fail("invalid type, expected a sequence");
    if (!enter()) return false;
    ++p_;
    ws();
    if (at(']')) return leave();
    while (true) {
      // An element reader gets no sign of the end: in [1,] it meets the closing bracket and fails,
      // which is how a trailing comma is refused.
      if (!on_element()) return false;
      ws();
      if (at(',')) {
        ++p_;
        ws();
        continue;
      }
      if (at(']')) return leave();
      return fail("expected `,` or `]`");
    }
  }

  bool enter() {
    // Objects and arrays share this count, including those inside skipped values. It bounds the
    // recursion, so a deeply nested frame yields an error and not a stack overflow. Exactly
    // kMaxNesting levels still pass.
    if (++depth_ > kMaxNesting) return fail("recursion limit exceeded");
    return true;
  }
  bool leave() {
    ++p_;
    --depth_;
    return true;
  }

  // Recurses through the same walkers as the typed readers, so skipped content meets the same
  // syntax and depth checks. Its strings are checked without being copied.
  bool skip_value() {
    if (p_ >= end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case '{':
        return object([&](std::string_view) { return skip_value(); });
      case '[':
        return array([&] { return skip_value(); });
      case '"':
        return scan_string<false>(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Everything else lands here, stray characters too; skip_number rejects what does not
        // start like a number.
        return skip_number();
    }
  }

  // --- scalars -------------------------------------------------------------

  // Consumes a null; false (and nothing consumed) for anything else.
  bool null() {
    // What follows the word is left to the caller: in {"commit":nullx} the null is consumed, then
    // the x fails as "expected `,` or `}`".
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("expected a value");
    }
    p_ += word.size();
    return true;
  }

  bool skip_number() {
    if (at('-')) ++p_;
    // A leading zero stands alone. For 01 only the 0 is consumed, and the 1 then trips the
    // caller's check for a comma or a closing bracket.
    if (at('0')) {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return fail("expected a value");
    }
    if (at('.')) {
      ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
    }
    return true;
  }

  // A JSON integer in the signed 64-bit range: no fraction, no exponent.
  bool integer(std::int64_t& out) {
    bool negative = at('-');
    if (negative) ++p_;
    if (!digit()) return fail("invalid type, expected i64");
    std::uint64_t magnitude = 0;
    bool too_big = false;
    if (at('0')) {
      ++p_;
    } else {
      while (digit()) {
        auto d = static_cast<std::uint64_t>(*p_ - '0');
        // Tests before multiplying whether magnitude * 10 + d would pass the unsigned maximum
        // 18446744073709551615. With magnitude 1844674407370955161 a digit 5 still fits and a 6
        // does not. The flag must stick, because the wrapped magnitude may look small again while
        // the remaining digits are consumed.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) too_big = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    // The digit test catches a number such as 01, which gets the same error text as 1.5 or 1e3.
    if (at('.') || at('e') || at('E') || digit()) return fail("invalid type: floating point, expected i64");
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    if (too_big || magnitude > kMax + (negative ? 1 : 0)) return fail("integer out of range, expected i64");
    if (negative) {
      // The lowest value is set directly, as its magnitude has no positive signed counterpart that
      // could be negated.
      out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    } else {
      out = static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  bool string(std::string& out) {
    if (!at('"')) return fail("invalid type, expected a string");
    // scan_string appends, so old content must go first.
    out.clear();
    return scan_string<true>(&out);
  }

  // A key without escapes is a view of the frame; one with escapes is
  // decoded into a scratch buffer (only used before the value is read).
  bool read_key(std::string_view& key) {
    const char* start = p_ + 1;
    const char* q = start;
    // The fast scan stops at anything it cannot pass on unchecked, non-ASCII bytes included. Only
    // a closing quote accepts its result; otherwise p_ is still on the opening quote and the full
    // scan starts over from there.
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
           static_cast<unsigned char>(*q) < 0x80) {
      ++q;
    }
    if (q < end_ && *q == '"') {
      // This view points into the frame, whose bytes must outlive the reader.
      key = std::string_view(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    key_scratch_.clear();
    if (!scan_string<true>(&key_scratch_)) return false;
    key = key_scratch_;
    return true;
  }

  // From the opening quote to after the closing one, checking escapes,
  // control characters and UTF-8; appends the decoded text when kKeep.
  template <bool kKeep>
  bool scan_string(std::string* out) {
    ++p_;
    // Start of the bytes not yet copied. They are appended in one piece at the next escape or at
    // the closing quote: for ab\ncd that is "ab", then the decoded line feed, then "cd".
    const char* run = p_;
    while (true) {
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= end_) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if constexpr (kKeep) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        // A valid sequence stays part of the current run and is copied with it.
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if constexpr (kKeep) out->append(run, p_);
      // When nothing is kept, out is null; escape() touches it only if keep is true. The run
      // restarts after the escape so that its raw characters are not copied.
      if (!escape(out, kKeep)) return false;
      run = p_;
    }
  }

  bool escape(std::string* out, bool keep) {
    ++p_;  // the backslash
    if (p_ >= end_) return fail("EOF while parsing a string");
    char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // Surrogates are checked in skipped strings as well. A trailing half may appear only
        // directly after a leading one, where the branch below consumes it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate in hex escape");
          p_ += 2;
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (keep) utf8::append(*out, cp);
        return true;
      }
      default:
        return fail("invalid escape");
    }
    if (keep) out->push_back(plain);
    return true;
  }

  // The caller must pass cp as zero, because each digit is shifted in below what is already there.
  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return fail("EOF while parsing a string");
    for (int i = 0; i < 4; ++i) {
      char h = *p_++;
      std::uint32_t v;
      if (h >= '0' && h <= '9') {
        v = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      cp = cp << 4 | v;
    }
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms,
  // no surrogates, nothing above U+10FFFF).
  bool utf8_sequence() {
    const std::size_t n = utf8::length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    // Zero means no valid sequence starts here, including one cut off by the end of the frame. The
    // position has not moved, so the error names the first byte.
    if (n == 0) return fail("invalid unicode code point");
    p_ += n;
    return true;
  }

  // --- helpers -------------------------------------------------------------

  bool first(bool& seen, std::string_view key) {
    // Marks the key before its value is read. Only known keys are tracked; repeated unknown keys
    // are skipped each time.
    if (seen) return fail("duplicate field `" + std::string(key) + "`");
    seen = true;
    return true;
  }

  // False at the end of the input, so callers can test a character without a bounds check of their
  // own.
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail(std::string_view what) {
    // Keeps the first error, the one closest to the cause, even if a caller fails again while
    // unwinding. Returning false lets callers write `return fail(...)`. A frame of [] reports its
    // type error "at offset 0".
    if (error_.empty()) {
      error_ = std::string(what) + " at offset " + std::to_string(p_ - begin_);
    }
    return false;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  int depth_ = 0;
  std::string key_scratch_;
  std::string error_;
};

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Decodes one code point; an invalid byte counts as itself (length 1).
std::uint32_t decode_one(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A sequence that would run past the end falls back to one byte,
  // so i moves forward on every call and the loop in debug_text ends.
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    ++i;
    return c;
  }
  // The mask drops the length bits: for C3 A9, n is 2, C3 & 1F gives 3, and 3 shifted left by six
  // with 29 added gives U+00E9.
  std::uint32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

template <class T, class F>
std::string option_form(const std::optional<T>& value, F&& form) {
  if (!value) return "None";
  return "Some(" + form(*value) + ")";
}

template <class T, class F>
std::string list_form(const std::vector<T>& items, F&& form) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += form(items[i]);
  }
  return out + "]";
}

std::string external_form(const External& x) { return "External { uri: " + debug_text(x.uri) + " }"; }

std::string feature_form(const Feature& f) {
  return "Feature { kind: " + debug_text(f.kind) + ", uri: " +
         option_form(f.uri, [](const std::string& u) { return debug_text(u); }) + " }";
}

std::string facet_form(const Facet& f) { return "Facet { features: " + list_form(f.features, feature_form) + " }"; }

std::string embed_form(const Embed& e) {
  return "Embed { kind: " + debug_text(e.kind) + ", external: " + option_form(e.external, external_form) + " }";
}

}  // namespace

Result<JetstreamMessage> read_message(std::string_view frame) {
  Reader reader(frame);
  JetstreamMessage message;
  // Inside Reader its own fail hides this one, which builds the error Result.
  if (!reader.message(message)) return fail(reader.error());
  return message;
}

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = decode_one(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_control(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // Copies the original bytes instead of encoding the code point again, so a stray byte
          // above 0x9F passes through unchanged.
          out.append(text, start, i - start);
        }
    }
  }
  return out + "\"";
}

std::string debug_form(const std::optional<Embed>& embed) { return option_form(embed, embed_form); }

// An absent list prints as None and an empty one as Some([]), so a log tells the two apart.
std::string debug_form(const std::optional<std::vector<Facet>>& facets) {
  return option_form(facets, [](const std::vector<Facet>& list) { return list_form(list, facet_form); });
}

}  // namespace tolvane::firehose
