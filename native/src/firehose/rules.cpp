/*
 * Turns a parsed post into at most one capture. The verdict comes from decide, which finds the
 * post's link, normalizes it, checks that it is supported and tries the rules in a fixed order
 * against the lists in Caches. Acting on it falls to apply_rules, which drops the post, hands it
 * to the meaning match or sends it to the queue. Since decide only reads the lists,
 * refresh_if_stale has to run beforehand. Word matching needs both sides lower-cased: terms when
 * parsed, the text just before the search.
 */
#include "firehose/rules.hpp"

#include <algorithm>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "database/database.hpp"
#include "database/queries.hpp"
#include "database/rating_data.hpp"
#include "links/links.hpp"
#include "firehose/supported.hpp"
#include "platform/white_space.hpp"

namespace tolvane::firehose {
namespace {

// Letters (the Alphabetic property) and numbers (Nd, Nl, No).
bool alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Digits are not Alphabetic in Unicode, so the number categories are tested separately.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The character that ends just before byte `i`, or U_SENTINEL at the start.
UChar32 char_before(std::string_view s, std::size_t i) {
  if (i == 0) return U_SENTINEL;
  auto offset = static_cast<int32_t>(i);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, offset, c);
  return c;
}

// The character that starts at byte `i`, or U_SENTINEL at the end.
UChar32 char_at(std::string_view s, std::size_t i, std::size_t* length = nullptr) {
  if (i >= s.size()) return U_SENTINEL;
  auto offset = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), offset, static_cast<int32_t>(s.size()), c);
  // Left unwritten at the end of the text, so a caller must give its variable a starting value.
  if (length) *length = static_cast<std::size_t>(offset) - i;
  return c;
}

// True at the end of the text or before a character that is not
// alphanumeric. A byte that is not UTF-8 counts as a boundary.
bool boundary_at(std::string_view s, std::size_t i) {
  UChar32 c = char_at(s, i);
  return c == U_SENTINEL || c < 0 || !alphanumeric(c);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::int64_t now_us() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

std::string lower_case(std::string_view text) {
  std::string out;
  // The root locale keeps "I" becoming "i" even on a Turkish system. Lower-casing can change the
  // byte length, so offsets in the result do not fit the original text.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::vector<std::string> parse_watchlist_terms(std::string_view watchlist) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  // With "Cats, ,dog*\n" the last round starts at the very end, finds an empty piece and drops it;
  // the result is "cats" and "dog*".
  while (start <= watchlist.size()) {
    std::size_t cut = watchlist.find_first_of(",\n", start);
    if (cut == std::string_view::npos) cut = watchlist.size();
    std::string_view piece = trim_white_space(watchlist.substr(start, cut - start));
    if (!piece.empty()) terms.push_back(lower_case(piece));
    start = cut + 1;
  }
  return terms;
}

bool mentions(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  bool prefix = false;
  if (term.back() == '*') {
    prefix = true;
    term.remove_suffix(1);
    // "cat *" searches for "cat", as the space before the star is not part of the word. A lone "*"
    // leaves nothing and matches no post, instead of every one.
    while (!term.empty()) {
      UChar32 c = char_before(term, term.size());
      if (!is_white_space(static_cast<char32_t>(c))) break;
      term.remove_suffix(U8_LENGTH(c));
    }
    if (term.empty()) return false;
  }
  static constexpr std::string_view kEndings[] = {"s", "es", "'s", "\xE2\x80\x99s"};
  std::size_t from = 0;
  while (true) {
    std::size_t hit = text.find(term, from);
    if (hit == std::string_view::npos) return false;
    UChar32 before = char_before(text, hit);
    // The left side must be a boundary even for a prefix term: "cat*" takes "catalog" but not
    // "bobcat".
    bool left = before == U_SENTINEL || before < 0 || !alphanumeric(before);
    std::size_t end = hit + term.size();
    bool right = prefix || boundary_at(text, end);
    if (!right) {
      std::string_view rest = text.substr(end);
      for (auto ending : kEndings) {
        // The ending must itself finish the word: "cat" matches "cats" but not "catsup".
        if (rest.starts_with(ending) && boundary_at(text, end + ending.size())) {
          right = true;
          break;
        }
      }
    }
    if (left && right) return true;
    // Moves on by one character, not by the whole term, so that overlapping hits are tried. For
    // "o-o" in "xo-o-o" the hit at byte 1 fails on the "x", and the one at byte 3 matches.
    std::size_t step = 1;
    (void)char_at(text, hit, &step);
    from = hit + std::max<std::size_t>(step, 1);
  }
}

std::optional<std::string> link_of_post(const PostRecord& record) {
  // An external embed's uri wins outright: if decide then rejects it, the facets are not tried.
  if (record.embed && record.embed->kind == kExternalEmbed && record.embed->external) {
    return record.embed->external->uri;
  }
  if (record.facets) {
    for (const auto& facet : *record.facets) {
      for (const auto& feature : facet.features) {
        if (feature.kind == kLinkFeature && feature.uri) return feature.uri;
      }
    }
  }
  return std::nullopt;
}

Decision decide(const JetstreamMessage& message, const PostRecord& record, const FirehoseConfig& config,
                const Caches& caches, bool meaning_available, std::int64_t now) {
  Decision d;
  auto link = link_of_post(record);
  if (!link) return d;
  auto captured = normalize_url(*link);
  if (!captured || !is_supported_link(*captured)) return d;
  // Both times are in microseconds and the task takes whole seconds: 1,700,000,900,000 becomes
  // 1,700,000.
  const std::int64_t time = message.time_us.value_or(now) / 1'000'000;
  // The url is moved into the task here, so later steps must read it from d.task.
  d.task = CaptureTask{message.did, std::move(*captured), record.text, time, {}};

  if (config.capture_all) {
    d.rule = Rule::All;
  } else if (config.capture_subscribed && contains(caches.subscribed, message.did)) {
    d.rule = Rule::Subscribed;
  } else if (config.capture_watchlist && !caches.watchlist_terms.empty()) {
    const std::string lowered = lower_case(record.text);
    for (const auto& term : caches.watchlist_terms) {
      if (mentions(lowered, term)) {
        d.rule = Rule::Watchlist;
        d.term = term;
        break;
      }
    }
  }
  // Tests the rule instead of continuing the else chain, because the watchlist branch may have
  // been entered without finding a term. The link is minimized to compare it in the same form as
  // cohort_urls.
  if (d.rule == Rule::None && config.capture_rated &&
      (contains(caches.people, message.did) || contains(caches.cohort_urls, minimize_link(d.task->url)))) {
    d.rule = Rule::Rated;
  }
  if (d.rule == Rule::None && config.capture_watchlist && meaning_available) d.rule = Rule::Meaning;
  return d;
}

std::string match_block(std::string_view term, const JetstreamMessage& message, const PostRecord& record) {
  std::string out = "\n\xF0\x9F\x8E\xAF MATCH: [";
  out += term;
  out += "] | FROM: " + message.did + "\n";
  out += "\xF0\x9F\x93\x9D BODY: \"" + record.text + "\"\n";
  out += "\xF0\x9F\x93\xA6 EMBED: " + debug_form(record.embed) + "\n";
  out += "\xF0\x9F\x94\x97 FACETS: " + debug_form(record.facets) + "\n";
  return out;
}

bool apply_rules(const JetstreamMessage& message, const PostRecord& record, const FirehoseConfig& config,
                 const Caches& caches, const MeaningCheck* meaning, const CaptureSender& sender,
                 const UnstoredCaptures* unstored, std::int64_t now) {
  // An empty function counts as no meaning match, so the call under Rule::Meaning always has a
  // target.
  Decision d = decide(message, record, config, caches, meaning != nullptr && *meaning, now);
  if (d.rule == Rule::None) return true;
  // Every rule but None implies that the task is set. The hold is attached before the task is
  // moved away, so the position travels with it; dropped posts hold nothing.
  if (unstored && message.time_us) d.task->unstored = unstored->hold(*message.time_us);
  switch (d.rule) {
    case Rule::None:
      return true;
    case Rule::Meaning:
      // Whether a check started does not matter: the post is not captured here.
      (void)(*meaning)(record.text, PendingCapture{std::move(*d.task), sender});
      // A declined check must not return false, which the listener takes as a reason to end the
      // connection.
      return true;
    case Rule::Watchlist: {
      std::string block = match_block(d.term, message, record);
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fflush(stdout);
      break;
    }
    default:
      break;
  }
  return sender.send(std::move(*d.task));
}

void Caches::refresh_from(GraphConnection& conn) {
  // Subscriptions and watchlist terms keep their old contents when the read gives no value, while
  // people and cohort_urls are replaced on each run.
  if (auto subs = database::get_subscriptions(conn)) {
    subscribed.clear();
    for (const auto& s : *subs) subscribed.push_back(s.did);
  }
  if (auto text = database::get_config(conn, "watchlist")) watchlist_terms = parse_watchlist_terms(*text);
  // The own identifiers: the local owner, then the connected account's DID.
  // Only the DID setting is read here: nothing under this lock may wait on
  // the keyring, where the account's tokens live.
  std::vector<std::string> own{std::string(kLocalOwner)};
  if (auto did = database::get_config(conn, "atp_did"); did && !did->empty()) own.push_back(*did);
  people = database::get_people_with_shared_interests(conn, own);
  cohort_urls = database::get_cohort_urls(conn, own);
  std::fputs("--- Firehose Cache Updated ---\n", stdout);
  std::fflush(stdout);
}

void Caches::refresh_if_stale(const AppHandle& app, std::chrono::steady_clock::duration max_age) {
  // The listener calls this for each frame, so the usual path is this early return.
  if (last_refresh && std::chrono::steady_clock::now() - *last_refresh <= max_age) return;
  auto db = app.state<DbState>();
  std::optional<bool> ran;
  if (db) ran = db->with_conn([&](GraphConnection& conn) {
    refresh_from(conn);
    last_refresh = std::chrono::steady_clock::now();
    return true;
  });
  if (!ran) {
    std::fputs("[firehose] database busy (syncing), skipped cache refresh this cycle\n", stderr);
    // A skipped refresh is stamped too: the old lists stay in use and the next attempt waits for
    // max_age, instead of being repeated at every frame.
    last_refresh = std::chrono::steady_clock::now();
  }
}

}  // namespace tolvane::firehose
