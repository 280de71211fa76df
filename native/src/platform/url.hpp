#pragma once
// Links as browsers read them: a parser that follows the WHATWG URL standard,
// its serialisation and the parts the URL API shows, and the
// application/x-www-form-urlencoded reading and writing of a query's pairs.
//
// Input is UTF-8; byte sequences that are not UTF-8 are read as U+FFFD, as
// a browser decoding the text would. Every serialisation is ASCII.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

enum class HostType : std::uint8_t {
  None,    // no host at all (mailto:x, io.tolvane:/oauth/callback)
  Domain,  // ASCII, lower case, IDN labels in Punycode
  IPv4,    // written as four decimal numbers
  IPv6,    // written compressed, inside brackets
  Opaque,  // host of a non-special scheme, percent-encoded as given
  Empty,   // the empty host: file:///x, sc://
};

class Url;

// Parses `input`, relative to `base` when given. Fails with
// "invalid URL (<reason>)" where the reason is the standard's name of the
// validation error that stopped it, e.g. "host-missing".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

class Url {
 public:
  // The parts as the URL API gives them.
  std::string href() const;
  std::string origin() const;      // "null" for an opaque origin
  std::string protocol() const;    // scheme and ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;        // hostname, then ":port" when there is a port
  const std::string& hostname() const { return host_; }  // "" when there is no host
  std::string port() const;        // "" when none (a scheme's default port is never kept)
  const std::string& pathname() const { return path_; }
  std::string search() const;      // "?query", or "" when the query is absent or empty
  std::string hash() const;        // "#fragment", or "" when absent or empty

  // The record beneath.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const { return special_ != Special::No; }
  HostType host_type() const { return host_type_; }
  bool has_host() const { return host_type_ != HostType::None; }
  std::optional<std::uint16_t> port_number() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The path's segments, still percent-encoded; empty for an opaque path.
  std::vector<std::string> path_segments() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The query's name-value pairs, form-decoded (empty without a query).
  FormPairs query_pairs() const;
  // Replaces the query with `pairs` form-encoded, as URLSearchParams does:
  // no pairs leave no query at all (and no "?" in the serialisation).
  void set_query_pairs(const FormPairs& pairs);

 private:
  friend class Parser;  // the only maker of a Url
  Url() = default;

  enum class Special : std::uint8_t { No, Http, Https, Ws, Wss, Ftp, File };

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host; "" for None and Empty
  HostType host_type_ = HostType::None;
  Special special_ = Special::No;
  bool opaque_path_ = false;
  std::int32_t port_ = -1;  // -1: no port
  // A list path is kept serialised ("/a/b"): each segment behind its own "/".
  // Segments never hold a "/", so the segment count is the count of slashes.
  std::string path_;
  std::uint32_t segments_ = 0;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// True when the host names this machine: localhost, 127.0.0.0/8 or [::1].
bool is_loopback_host(const Url& u);

// application/x-www-form-urlencoded: "a=1&b=x+y" and back.
FormPairs parse_form(std::string_view input);
std::string serialize_form(const FormPairs& pairs);

// Percent-decoding of bytes: "%41" becomes "A"; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string percent_decode(std::string_view input);

// Percent-encoding of bytes: ASCII letters and digits, "-", ".", "_", "~"
// and the bytes of `also_kept` stay as they are; every other byte becomes
// "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view input, std::string_view also_kept = {});

}  // namespace tolvane::url
