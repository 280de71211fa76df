/*
 * Answers page requests from a table of Brotli-compressed files. serve turns the request path into
 * a key through percent_decode_path, tries that key and its fallbacks in a linear search, and
 * hands the entry it finds to brotli_decompress. The key that matched, not the path that was asked
 * for, decides the content type and the HTML flag. Nothing is cached, so a repeated request
 * decompresses its file again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <vector>

namespace tolvane::assets {

namespace {

// Returns -1 for a character that is no hex digit, which makes percent_decode_path keep the '%' as
// plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there;
// `advance` is how many bytes a replacement character stands for (the
// maximal subpart of an invalid sequence, as browsers count it).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& advance) {
  auto byte = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
  unsigned char c = byte(i);
  advance = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds narrow the second byte only. The minimum after E0 and F0 shuts out overlong
  // forms, the maximum after ED shuts out surrogates, and the maximum after F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // For E2 82 41, the byte 82 fits and advance becomes 2, then 41 fails and 0 is returned.
    // utf8_lossy writes one U+FFFD for both bytes and goes on at 41.
    advance = k + 1;
  }
  return need + 1;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t advance;
    std::size_t n = utf8_sequence(s, i, advance);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += advance;
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const Entry* find(Table table, std::string_view key) {
  for (const auto& e : table) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" stays as it is. Decoded output is
    // not scanned again: "%2541" gives "%41", not "A".
    if (path[i] == '%' && i + 2 < path.size()) {
      int h = hex_value(path[i + 1]), l = hex_value(path[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // The UTF-8 check waits until all escapes are joined, because one character can span several of
  // them: "%C3%A9" is only valid as the pair C3 A9.
  return utf8_lossy(bytes);
}

std::string_view content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

Result<Served> serve(Table table, std::string_view request_path) {
  std::string decoded = percent_decode_path(request_path);
  std::string key;
  if (decoded.empty()) {
    key = "/index.html";
  } else {
    key = "/" + (decoded.front() == '/' ? decoded.substr(1) : decoded);
  }
  const Entry* entry = nullptr;
  // The order decides which file wins: an exact key comes before the guesses. The path "/" tries
  // "/", "/.html" and "//index.html" in vain and is answered by the last candidate.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((entry = find(table, candidate)) != nullptr) break;
  }
  if (entry == nullptr) return fail("the page's files have no /index.html");
  auto bytes = brotli_decompress(entry->brotli);
  if (!bytes) return fail(std::string(entry->key) + ": " + bytes.error());
  Served served;
  served.key = std::string(entry->key);
  served.bytes = std::move(*bytes);
  served.content_type = content_type_for(entry->key);
  served.is_html = ends_with(entry->key, ".html");
  return served;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("out of memory");
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::vector<std::uint8_t> buffer(64 * 1024);
  BrotliDecoderResult result;
  // The whole input is given at once and the buffer is reused for each round, so only a full
  // buffer calls for another. A request for more input therefore means that the stream ended
  // early.
  do {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    // The error code lives in the decoder state, so it has to be read before the state is
    // destroyed.
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    error = "truncated Brotli stream";
  }
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return fail("Brotli: " + error);
  return out;
}

std::string brotli_compress(std::string_view data) {
  // size goes in as the buffer's capacity and comes back as the length written, hence the resize
  // at the end. A bound of 0 means that the library could not compute one.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    // An empty result signals failure, since even empty data compresses to at least one byte.
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace tolvane::assets
