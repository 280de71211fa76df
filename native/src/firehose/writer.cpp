#include "firehose/writer.hpp"

#include <cstdio>

#include "database/database.hpp"
#include "database/rating_data.hpp"
#include "database/ratings.hpp"
#include "links/links.hpp"
#include "platform/http.hpp"
#include "platform/strict_json.hpp"

namespace tolvane::firehose {
namespace {

// A DID goes into the query as it is; only bytes that no DID may hold are
// percent-encoded, so that no DID from the network can add to or cut the
// request.
std::string query_value(std::string_view did) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(did.size());
  for (char ch : did) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == ':' || c == '%' || c == '-';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RatingData capture_rating(const CaptureTask& task, const std::string& minimal, std::optional<std::string> handle) {
  RatingData r;
  r.id = task.did + ":" + minimal;
  r.handle = std::move(handle);
  r.enjoyment = 10;
  r.time = task.time;
  r.tags = {std::string(kCaptureTag)};
  r.post_text = task.text;
  r.is_explicit_review = false;
  r.is_public = false;
  return r;
}

// A capture never changes a rating that already exists as public (it would
// lose its published record's link) nor one of the user's own ratings:
// when the user posts a link they rated, the capture's id is that rating's.
Result<bool> must_leave_alone(GraphConnection& conn, const std::string& owner, const std::string& rating_id) {
  auto rows = database::run(conn, "MATCH (r:RATING {ratingId: $id}) RETURN r.is_public",
                            {{"id", GraphValue::text(rating_id)}});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return false;
  if (!rows->front().empty() && cell::boolean(rows->front().front())) return true;
  if (owner == kLocalOwner) return true;
  auto did = database::get_config(conn, "atp_did");
  if (!did) return fail(did.error());
  return !did->empty() && *did == owner;
}

}  // namespace

std::optional<std::string> resolve_handle(std::string_view did) {
  return resolve_handle(did, kPublicAppviewUrl, LookupLimits{});
}

std::optional<std::string> resolve_handle(std::string_view did, std::string_view appview_url,
                                          const LookupLimits& limits) {
  http::Request request;
  request.url = std::string(appview_url) + "/xrpc/app.bsky.actor.getProfile?actor=" + query_value(did);
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.total;
  request.max_body = 1u << 20;
  auto response = http::send(request);
  if (!response) return std::nullopt;
  // Whatever the status: an error body simply has no handle.
  auto body = strict_json::parse(response->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("handle");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void store_capture(const AppHandle& app, const CaptureTask& task, HandleCache& cache, const WriterOptions& options) {
  // The look-up happens before the lock: no network wait under it.
  auto handle = cache.get(task.did);
  if (!handle) {
    handle = resolve_handle(task.did, options.appview_url, options.limits);
    if (handle) cache.put(task.did, *handle);
  }
  const std::string minimal = minimize_link(task.url);
  RatingData rating = capture_rating(task, minimal, std::move(handle));

  auto db = app.state<DbState>();
  std::optional<bool> done;
  if (db) done = db->with_conn([&](GraphConnection& conn) {
    auto leave = must_leave_alone(conn, task.did, rating.id);
    if (!leave || *leave) return true;
    if (database::save_rating(conn, std::move(rating))) {
      std::printf("\xE2\x9C\x85 SAVED: %s -> %s\n", task.did.c_str(), minimal.c_str());
      std::fflush(stdout);
    }
    return true;
  });
  if (!done) std::fprintf(stderr, "[firehose] database busy (syncing), dropped capture for %s\n", task.did.c_str());
}

void save_captures(const AppHandle& app, std::shared_ptr<CaptureQueue> queue, std::shared_ptr<HandleCache> cache,
                   WriterOptions options) {
  while (auto task = queue->recv()) store_capture(app, *task, *cache, options);
}

}  // namespace tolvane::firehose
