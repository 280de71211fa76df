// The URL parser: the basic URL parser's state machine of the WHATWG URL
// standard, one state per case below, run over the UTF-8 bytes of the
// input. Every character that the states compare against is ASCII, and a
// non-ASCII code point is percent-encoded byte by byte, so working on bytes
// gives the same result as working on code points.

#include "platform/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/url_internal.hpp"

namespace tolvane::url {

using namespace detail;

namespace {

// Lies outside 0 to 255, so it can't be confused with a byte returned by Parser::at().
constexpr int kEof = -1;

// Checks that `in` is UTF-8. When it is not and `repaired` is given, writes
// `in` there with each maximal ill-formed subsequence replaced by U+FFFD, as
// the WHATWG UTF-8 decoder does.
bool check_utf8(std::string_view in, std::string* repaired) {
  // The three UTF-8 bytes of U+FFFD.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  bool valid = true;
  std::size_t start = 0;  // first byte of the sequence being read
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them, and it then goes back to 0x80 to 0xBF. This shuts out overlong forms (after 0xE0
  // and 0xF0), surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        if (repaired) repaired->push_back(static_cast<char>(b));
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        // A byte that can't start a sequence, such as a stray 0x80 or 0xC0, costs one U+FFFD by
        // itself. Without `repaired` there is nothing to build, so the first error settles the
        // answer.
        if (!repaired) return false;
        valid = false;
        *repaired += kReplacement;
      }
      continue;
    }
    // The sequence is cut short by a byte that doesn't fit. For E2 82 41, the first two bytes give
    // one U+FFFD and 41 is then read again as "A". Dropping it instead would swallow good text.
    if (b < lower || b > upper) {
      if (!repaired) return false;
      valid = false;
      *repaired += kReplacement;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      // Can't pass below zero: `needed` is nonzero here, so a lead byte was read before this one.
      --i;  // read this byte again as the start of a sequence
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    if (++seen == needed) {
      if (repaired) repaired->append(in.substr(start, i + 1 - start));
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence. However many of its bytes were read, they count as one
  // ill-formed part and give one U+FFFD.
  if (needed != 0) {
    if (!repaired) return false;
    valid = false;
    *repaired += kReplacement;
  }
  return valid;
}

// Checks first and repairs in a second pass, so that text which is already valid is handed back
// without building a new string.
std::string decode_utf8_lossy(std::string bytes) {
  if (check_utf8(bytes, nullptr)) return bytes;
  std::string repaired;
  check_utf8(bytes, &repaired);
  return repaired;
}

// Takes both "C:" and "C|"; end_segment() rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The length of the "." or "%2e" at the front of `s`; 0 when there is none.
std::size_t dot_length(std::string_view s) {
  if (s.starts_with('.')) return 1;
  // Setting bit 0x20 folds "E" to "e", so "%2E" and "%2e" both count as a dot.
  if (s.size() >= 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e') return 3;
  return 0;
}

// The test for empty matters: dot_length("") is 0, which equals the size, so an empty segment
// would otherwise pass for a dot and "/a//b" would lose its middle segment.
bool is_single_dot(std::string_view s) { return !s.empty() && dot_length(s) == s.size(); }

// Each dot may be written either way. For ".%2e" the first dot has length 1, and the remaining 3
// bytes must be exactly one more dot; "..." fails because one byte is left over.
bool is_double_dot(std::string_view s) {
  const std::size_t first = dot_length(s);
  return first != 0 && first < s.size() && dot_length(s.substr(first)) == s.size() - first;
}

Error invalid(std::string_view reason) { return fail("invalid URL (" + std::string(reason) + ")"); }

}  // namespace

// One run of the basic URL parser without a state override (the program
// never sets the parts of a URL one by one).
class Parser {
 public:
  // Keeps a view and a pointer, not copies, so the text and the base must outlive run().
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}
  Result<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Takes any index, so states may look ahead past the end and get kEof. The cast to an unsigned
  // byte keeps bytes from 0x80 up from turning negative, where 0xFF would look like kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<std::uint8_t>(in_[i]) : kEof;
  }
  // Reads the scheme already stored in url_, so it answers false until set_scheme() has run or a
  // state has copied special_ from the base.
  bool special() const { return url_.special_ != Url::Special::No; }
  bool file() const { return url_.special_ == Url::Special::File; }
  // The input from `i` on starts with a Windows drive letter.
  bool drive_letter_at(std::ptrdiff_t i) const {
    // The letter and its mark must be a whole segment: "C|/x" and "C:" match, "C:x" doesn't.
    const int third = at(i + 2);
    return is_ascii_alpha(at(i)) && (at(i + 1) == ':' || at(i + 1) == '|') &&
           (third == kEof || third == '/' || third == '\\' || third == '?' || third == '#');
  }
  // Accepts ":" but not "|", since it looks at finished paths, in which end_segment() has already
  // rewritten the mark.
  bool path_starts_with_normalized_drive_letter(const Url& url) const {
    const std::string& p = url.path_;
    return p.size() >= 3 && p[0] == '/' && is_ascii_alpha(p[1]) && p[2] == ':' && (p.size() == 3 || p[3] == '/');
  }

  // Appends to `out` the run of bytes from the pointer on that are neither
  // in `set` nor a `stop`, leaving the pointer on the last of them; false
  // when there is no such run. The one-at-a-time steps give the same
  // result: this only saves their cost on the long plain stretches of links.
  template <class Stop>
  bool append_run(std::string& out, EncodeSet set, Stop stop) {
    // Callers have ruled out kEof, so the pointer is on a byte of the input here.
    std::size_t end = static_cast<std::size_t>(p_);
    while (end < in_.size() && !in_set(in_[end], set) && !stop(in_[end])) ++end;
    if (end == static_cast<std::size_t>(p_)) return false;
    out.append(in_.data() + p_, end - static_cast<std::size_t>(p_));
    // Stops on the last byte taken, not after it, because the loop in run() moves the pointer on
    // by one.
    p_ = static_cast<std::ptrdiff_t>(end) - 1;
    return true;
  }

  void set_scheme(std::string scheme);
  void copy_authority_from_base();
  void copy_path_from_base();
  void shorten_path();
  Status set_host(std::string_view input, bool opaque);
  void end_segment(int c);

  std::string_view in_;
  // Null when there is no base. States that follow a relative reference use it unchecked, as
  // NoScheme and Scheme let them be reached with a base alone.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed, because a state may step back to -1 so that the loop's increment lands on index 0.
  std::ptrdiff_t p_ = 0;
  // Raw text of the scheme, authority, host or port being read. Each state that uses it up empties
  // it before handing over, since the next one appends to it.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // The path segment being read is kept at the end of url_.path_, behind its
  // "/", from this index on; npos when none is open.
  std::size_t segment_start_ = std::string::npos;
};

void Parser::set_scheme(std::string scheme) {
  using S = Url::Special;
  S special = S::No;
  if (scheme == "http") special = S::Http;
  else if (scheme == "https") special = S::Https;
  else if (scheme == "ws") special = S::Ws;
  else if (scheme == "wss") special = S::Wss;
  else if (scheme == "ftp") special = S::Ftp;
  else if (scheme == "file") special = S::File;
  // Comes after the comparisons, as the move takes the text out of `scheme`.
  url_.scheme_ = std::move(scheme);
  url_.special_ = special;
}

void Parser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.host_type_ = base_->host_type_;
  url_.port_ = base_->port_;
}

// The count has to travel with the path text: shorten_path() trusts segments_ to tell whether
// there is a "/" left to cut at.
void Parser::copy_path_from_base() {
  url_.path_ = base_->path_;
  url_.segments_ = base_->segments_;
  url_.opaque_path_ = base_->opaque_path_;
}

void Parser::shorten_path() {
  if (file() && url_.segments_ == 1 && path_starts_with_normalized_drive_letter(url_)) return;
  // Guards the line below: on an empty path rfind() would return npos, and resize() would throw.
  if (url_.segments_ == 0) return;
  url_.path_.resize(url_.path_.rfind('/'));
  --url_.segments_;
}

// `opaque` is true for the host of a non-special scheme. A failure reason from parse_host()
// becomes the reason in the error message.
Status Parser::set_host(std::string_view input, bool opaque) {
  auto host = parse_host(input, opaque);
  if (!host) return invalid(host.error());
  url_.host_type_ = host->type;
  url_.host_ = std::move(host->text);
  return {};
}

// The path state at a segment's end: `c` is the "/", "\", "?", "#" or EOF
// that ended it.
void Parser::end_segment(int c) {
  std::string& path = url_.path_;
  // A view into `path`, so it must not be read once the path has been resized; both dot tests are
  // therefore done first.
  const std::string_view segment = std::string_view(path).substr(segment_start_);
  const bool slash = c == '/' || (special() && c == '\\');
  const bool single = is_single_dot(segment);
  const bool dots = single || is_double_dot(segment);
  if (!dots) {
    // Limited to the first segment of a file URL. Storing "C|" as "C:" is also what lets
    // shorten_path() recognise the drive letter later and keep it.
    if (file() && url_.segments_ == 0 && is_windows_drive_letter(segment)) path[segment_start_ + 1] = ':';
    ++url_.segments_;
  } else {
    path.resize(segment_start_ - 1);  // drop the "/" and the dots
    // The dots are already gone, so this removes the real segment before them: "/a/b/.." was cut
    // to "/a/b" and now becomes "/a".
    if (!single) shorten_path();
    // When dots end the path, an empty last segment stands in for them: "/a/b/.." ends as "/a/".
    // After a slash nothing is added, because the Path state opens the next segment with its own
    // "/"; "/a/b/../c" gives "/a/c", not "/a//c".
    if (!slash) {
      path += '/';
      ++url_.segments_;
    }
  }
  segment_start_ = std::string::npos;
}

// Each pass gives one byte, or kEof after the last, to the current state. A state that only
// decides where to go steps p_ back, so that the next state sees the same byte; one that consumes
// it leaves p_ alone. The result is built up in url_, and the first error returns at once.
Result<Url> Parser::run() {
  for (;; ++p_) {
    const int c = at(p_);
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          buffer_.clear();
          // url_ has its scheme by now, so file() and special() answer for the new URL and not for
          // the base.
          if (file()) {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state_ = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over, relative to the base.
          buffer_.clear();
          state_ = State::NoScheme;
          // The increment at the end of this pass makes it 0, so the whole input is read again.
          // This also happens when the input ends without a ":", as with "abc".
          p_ = -1;
        }
        break;

      case State::NoScheme:
        // An opaque path, as in "mailto:x", can't be resolved against; a reference to it may
        // change nothing but the fragment.
        if (!base_ || (base_->opaque_path_ && c != '#')) return invalid("missing-scheme-non-relative-URL");
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          copy_path_from_base();
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else {
          // url_ has no scheme yet on this way in; the File and Relative states fill it in
          // themselves.
          state_ = base_->special_ == Url::Special::File ? State::File : State::Relative;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        // Must come before the test below, because whether "\" counts as a slash depends on the
        // scheme.
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          // Starts from the whole base except its fragment, then takes away what the reference
          // replaces. An empty reference keeps the base's query, "?" swaps the query, "#" adds a
          // fragment, and anything else drops the query and the last segment: "c" against "/a/b"
          // gives "/a/c".
          copy_authority_from_base();
          copy_path_from_base();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          // A reference like "/x" keeps the base's host but starts with an empty path and no
          // query.
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back encoded:
          // "a@b@h" has the user name "a%40b" and the host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            // The first ":" splits name from password and is dropped; later ones are password
            // text. The flag is a member because the credentials may arrive in several pieces, one
            // for each "@".
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, ch, kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return invalid("host-missing");
          // Read the text after the last "@" again, as the host.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else if (!append_run(buffer_, kNoEncoding, [](char ch) {
                     return ch == '@' || ch == '/' || ch == '?' || ch == '#' || ch == '\\';
                   })) {
          // A "\" in a non-special URL gets here: it stops a run but is ordinary text there.
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" the last one alone
        // starts the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return invalid("host-missing");
          if (auto s = set_host(buffer_, !special()); !s) return Error{s.error()};
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Leaves the byte that ended the host for PathStart to read.
          --p_;
          if (special() && buffer_.empty()) return invalid("host-missing");
          if (auto s = set_host(buffer_, !special()); !s) return Error{s.error()};
          buffer_.clear();
          state_ = State::PathStart;
        } else if (!append_run(buffer_, kNoEncoding, [](char ch) {
                     return ch == ':' || ch == '[' || ch == ']' || ch == '/' || ch == '?' || ch == '#' || ch == '\\';
                   })) {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            long port = 0;
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              // Checked after each digit, so `port` can't pass 655359 and a long row of digits
              // can't overflow it. Leading zeros do no harm.
              if (port > 65535) return invalid("port-out-of-range");
            }
            static constexpr int kDefaultPorts[] = {-1, 80, 443, 80, 443, 21, -1};
            url_.port_ = port == kDefaultPorts[static_cast<int>(url_.special_)] ? -1 : static_cast<int>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return invalid("port-invalid");
        }
        break;

      case State::File:
        // Needed when the scheme comes from the base; after "file:" it is already set.
        if (!file()) set_scheme("file");
        url_.host_type_ = HostType::Empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->special_ == Url::Special::File) {
          url_.host_ = base_->host_;
          url_.host_type_ = base_->host_type_;
          copy_path_from_base();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference with its own drive letter replaces the base's path entirely; otherwise
            // it replaces the last segment. The base's host is kept either way.
            if (!drive_letter_at(p_)) {
              shorten_path();
            } else {
              url_.path_.clear();
              url_.segments_ = 0;
            }
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->special_ == Url::Special::File) {
            url_.host_ = base_->host_;
            url_.host_type_ = base_->host_type_;
            if (!drive_letter_at(p_) && path_starts_with_normalized_drive_letter(*base_)) {
              url_.path_.append(base_->path_, 0, 3);
              url_.segments_ = 1;
            }
          }
          state_ = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C|/x": the drive letter is the first path segment.
            url_.path_ += '/';
            // Opens the segment by hand, so the Path state doesn't add a second "/". The byte that
            // ended the buffer is read again there, and end_segment() then counts the segment and
            // turns "|" into ":".
            segment_start_ = url_.path_.size();
            url_.path_ += buffer_;
            buffer_.clear();
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_type_ = HostType::Empty;
            url_.host_.clear();
            state_ = State::PathStart;
          } else {
            if (auto s = set_host(buffer_, false); !s) return Error{s.error()};
            if (url_.host_ == "localhost") {
              url_.host_type_ = HostType::Empty;
              url_.host_.clear();
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        // A segment is opened even when the byte at hand ends it at once. That is how "/a/" keeps
        // its empty last segment and "/a//b" its middle one.
        if (segment_start_ == std::string::npos) {
          url_.path_ += '/';
          segment_start_ = url_.path_.size();
        }
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          end_segment(c);
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::Fragment;
          }
        } else if (!append_run(url_.path_, kPath, [](char ch) { return ch == '/' || ch == '\\'; })) {
          // The run above has no "?" or "#" among its stops; it halts at them because kPath holds
          // both. Dropping either from that set would let it run into the query or fragment.
          append_encoded(url_.path_, static_cast<char>(c), kPath);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is written "%20", so
          // that the serialisation does not end its path with a space.
          const int next = at(p_ + 1);
          // In a row of spaces just the last is encoded: "a  ?q" gives "a %20". The input can't
          // end in a space, as parse() has trimmed it.
          url_.path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof &&
                   !append_run(url_.path_, kC0Control, [](char ch) { return ch == '?' || ch == '#' || ch == ' '; })) {
          append_encoded(url_.path_, static_cast<char>(c), kC0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          // "#" is in both query sets, so a run never passes it.
          const EncodeSet set = special() ? kSpecialQuery : kQuery;
          if (!append_run(*url_.query_, set, [](char) { return false; })) {
            append_encoded(*url_.query_, static_cast<char>(c), set);
          }
        }
        break;

      case State::Fragment:
        // Nothing but the end of the input ends a fragment, so a second "#" is part of its text.
        if (c != kEof && !append_run(*url_.fragment_, kFragment, [](char) { return false; })) {
          append_encoded(*url_.fragment_, static_cast<char>(c), kFragment);
        }
        break;
    }
    // Tested after the switch, so the end of the input gets a pass of its own as kEof. A state
    // that stepped back from it has p_ below the size and so earns another pass, which the next
    // state needs to finish its part.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  // Empties the parser's record, so run() can be used once per Parser.
  return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do all tabs and
  // line breaks.
  auto is_c0_or_space = [](char ch) { return static_cast<std::uint8_t>(ch) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // One scan decides whether any copy is needed; plain ASCII links are parsed straight from the
  // caller's bytes.
  bool line_breaks = false;
  bool non_ascii = false;
  for (char ch : input) {
    line_breaks |= ch == '\t' || ch == '\n' || ch == '\r';
    non_ascii |= (ch & 0x80) != 0;
  }
  std::string owned;
  if (line_breaks) {
    owned.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') owned.push_back(ch);
    }
    // From here the parser may be reading `owned`, which therefore has to live until run()
    // returns.
    input = owned;
  }
  if (non_ascii && !check_utf8(input, nullptr)) {
    // Built in a separate string because `input` may be a view of `owned`, which must stay intact
    // while it is read.
    std::string repaired;
    check_utf8(input, &repaired);
    owned = std::move(repaired);
    input = owned;
  }
  return Parser(input, base).run();
}

// ------------------------------------------------------------- parts ----

std::string Url::href() const {
  std::string out;
  // The 16 covers the separators and the port, at most 13 characters: ":", "//", ":", "@",
  // ":65535", "?" and "#".
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  if (has_host()) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_ >= 0) {
      out += ':';
      out += std::to_string(port_);
    }
  } else if (!opaque_path_ && segments_ > 1 && path_.starts_with("//")) {
    // Without "/." the empty first segment would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  switch (special_) {
    case Special::Http:
    case Special::Https:
    case Special::Ws:
    case Special::Wss:
    case Special::Ftp:
      // host() carries the port when one is stored; credentials are left out.
      return scheme_ + "://" + host();
    case Special::File:
      return "null";
    case Special::No:
      break;
  }
  if (scheme_ == "blob") {
    auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
  }
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (port_ < 0) return host_;
  return host_ + ":" + std::to_string(port_);
}

std::string Url::port() const { return port_ < 0 ? std::string() : std::to_string(port_); }

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::optional<std::uint16_t> Url::port_number() const {
  if (port_ < 0) return std::nullopt;
  // The cast loses nothing, because the Port state rejects values above 65535.
  return static_cast<std::uint16_t>(port_);
}

std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  if (opaque_path_) return segments;
  // The "<=" matters: a path ending in "/" has one more, empty segment starting at its size. "/a/"
  // gives "a" and "", "/" gives one empty segment, and an empty path gives none.
  for (std::size_t start = 1; start <= path_.size();) {
    const auto slash = path_.find('/', start);
    const std::size_t end = slash == std::string::npos ? path_.size() : slash;
    segments.emplace_back(path_, start, end - start);
    start = end + 1;
  }
  return segments;
}

FormPairs Url::query_pairs() const { return query_ ? parse_form(*query_) : FormPairs{}; }

void Url::set_query_pairs(const FormPairs& pairs) {
  std::string query = serialize_form(pairs);
  // Empty for no pairs alone, since even a pair of two empty strings is written as "=".
  if (query.empty()) {
    query_.reset();
  } else {
    query_ = std::move(query);
  }
}

// ------------------------------------------------------ form encoding ----

std::string percent_encode(std::string_view input, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (unsigned char c : input) {
    // The bound at 0x80 keeps std::isalnum() from accepting further letters under another locale.
    bool kept = (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
                also_kept.find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half comes first: byte 0xE9 becomes "%E9". `c` is unsigned, so both indexes stay
      // within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // An escape cut off by the end, such as "%4", is copied as it stands.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      // Skips the two digits so that output isn't decoded again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

FormPairs parse_form(std::string_view input) {
  FormPairs pairs;
  auto decode = [](std::string_view bytes) {
    std::string plus_as_space(bytes);
    // Has to come before the percent-decoding, or a "+" written as "%2B" would turn into a space
    // too.
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    // UTF-8 is checked last, because a character's bytes may be spread over several escapes.
    return decode_utf8_lossy(percent_decode(plus_as_space));
  };
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    // Stray "&" characters make no pairs: "a=1&&b=2" gives two.
    if (sequence.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c". A name without "=" gets an empty
    // value.
    const auto eq = sequence.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(sequence), std::string());
    } else {
      pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (char ch : text) {
      // Spaces are taken out here because they become "+" and not "%20", which parse_form() turns
      // back.
      if (ch == ' ') {
        out.push_back('+');
      } else {
        append_encoded(out, ch, kForm);
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

// Compares serialised hosts and looks at the type first, so a domain name that begins with "127."
// doesn't pass for an address. Opaque, empty and absent hosts give false.
bool is_loopback_host(const Url& u) {
  const std::string& host = u.hostname();
  if (u.host_type() == HostType::Domain) return host == "localhost";
  // A prefix test: rfind() from position 0 can match nowhere but at the start.
  if (u.host_type() == HostType::IPv4) return host.rfind("127.", 0) == 0;
  if (u.host_type() == HostType::IPv6) return host == "[::1]";
  return false;
}

}  // namespace tolvane::url
