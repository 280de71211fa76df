#pragma once
// Which posts become captures. A post qualifies only with a link to a
// supported site; then the first rule that holds takes it: everything,
// subscribed authors, watchlist words, people who share the user's taste or
// links the user rated highly, and last the meaning match, which decides in
// the background. The rules read four lists that are kept in memory and
// refreshed from the store at most once per refresh interval.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/graph.hpp"
#include "firehose/capture.hpp"
#include "firehose/control.hpp"
#include "firehose/jetstream.hpp"
#include "shell/app.hpp"

namespace tolvane::firehose {

// The system clock in microseconds since the Unix epoch; 0 before it.
std::int64_t now_us();

// The meaning match: given a post's text and the capture to release on a
// match, starts a background check (true) or declines at once (false).
using MeaningCheck = std::function<bool(const std::string& text, PendingCapture continuation)>;

struct Caches {
  std::vector<std::string> subscribed;       // DIDs, in the store's order
  std::vector<std::string> watchlist_terms;  // trimmed, lower case, none empty
  std::vector<std::string> people;           // identifiers with shared interests
  std::vector<std::string> cohort_urls;      // minimal links the user rated highly
  // None until the first refresh (stale).
  std::optional<std::chrono::steady_clock::time_point> last_refresh;

  // Refreshes from the shell's store when more than `max_age` has passed
  // since the last refresh (or skipped refresh).
  void refresh_if_stale(const AppHandle& app, std::chrono::steady_clock::duration max_age);
  // The reads themselves, on a connection the caller holds locked.
  void refresh_from(GraphConnection& conn);
};

// The watchlist text split at commas and line feeds, each piece trimmed of
// white space and lower-cased, empty pieces dropped.
std::vector<std::string> parse_watchlist_terms(std::string_view watchlist);

// Whether the (lower-cased) text mentions the term as a word, allowing the
// plural and possessive endings; a term ending in "*" matches as a prefix.
bool mentions(std::string_view text, std::string_view term);

// Full Unicode lower case, the same whatever the locale.
std::string lower_case(std::string_view text);

// The post's link: an external embed's uri, else the first link facet's.
std::optional<std::string> link_of_post(const PostRecord& record);

enum class Rule { None, All, Subscribed, Watchlist, Rated, Meaning };

struct Decision {
  Rule rule = Rule::None;    // None: dropped (no usable link, or no rule held)
  std::optional<CaptureTask> task;  // set whenever the post has an accepted link
  std::string term;          // the watchlist term that matched
};

// Decides on one post, without side effects. `now_seconds` stands in for a
// missing time_us. Rule::Meaning means "hand it to the meaning match", which
// is only chosen when `meaning_available`.
Decision decide(const JetstreamMessage& message, const PostRecord& record, const FirehoseConfig& config,
                const Caches& caches, bool meaning_available, std::int64_t now_us);

// Applies the rules: prints the match block for the word rule, queues the
// capture (waiting while the queue is full) or hands it to the meaning
// match. A capture of a timed message holds its position in `unstored`,
// when given, until the writer is done with it. `now` stands in for a
// missing time_us. False only when the queue is closed.
bool apply_rules(const JetstreamMessage& message, const PostRecord& record, const FirehoseConfig& config,
                 const Caches& caches, const MeaningCheck* meaning, const CaptureSender& sender,
                 const UnstoredCaptures* unstored = nullptr, std::int64_t now = now_us());

// The match block printed when a watchlist word takes a post.
std::string match_block(std::string_view term, const JetstreamMessage& message, const PostRecord& record);


}  // namespace tolvane::firehose
