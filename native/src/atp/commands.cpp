/*
 * Carries out the account commands: session query, login, logout, posting and deleting a rating,
 * and pulling the account's ratings into the database. Posting and deleting find the account with
 * signed_in and then send either through its OAuth session or, for an app password, through
 * with_retry once the data server is known. A pull streams pages into a PulledRatingsSaver, which
 * stores them in groups and counts what could not be saved. Its finish must run before its answer
 * is asked for, since the last group is often a partial one.
 */
#include "atp/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "atp/xrpc.hpp"
#include "database/ratings.hpp"
#include "links/links.hpp"
#include "platform/http.hpp"
#include "platform/strict_json.hpp"

namespace tolvane::atp {

namespace {

void log_line(FILE* to, const std::string& line) {
  // The newline goes out in the same write as the text, so the line isn't split by another writer
  // to the same stream.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The connected account, or "Not logged in.".
Result<AtpSession> connected_account(AtpContext& ctx) {
  // There are two levels to check: the outer result carries a store error, while an empty inner
  // optional means that no account is connected.
  auto session = get_atp_session(ctx.db, ctx.keyring);
  if (!session) return fail(session.error());
  if (!*session) return fail(std::string(kNotLoggedIn));
  return std::move(**session);
}

// The connected account and, when it signed in through OAuth, its session
// on this device (null for an app password).
struct SignedIn {
  AtpSession account;
  std::shared_ptr<oauth::Session> oauth;
};

Result<SignedIn> signed_in(AtpContext& ctx) {
  auto account = connected_account(ctx);
  if (!account) return fail(account.error());
  auto auth = auth_method(ctx.db);
  if (!auth) return fail(auth.error());
  // The null session is what sends callers down the app-password path.
  if (!is_oauth(*auth)) return SignedIn{std::move(*account), nullptr};
  auto session = oauth_session(ctx.oauth, account->did);
  if (!session) return fail(session.error());
  return SignedIn{std::move(*account), std::move(*session)};
}

// The app-password account with its data server known.
Result<AtpSession> with_server(AtpContext& ctx, AtpSession session) {
  // The server is set on this copy of the session only; nothing is saved here.
  auto pds = resolve_pds(ctx.oauth.client().resolver(), session);
  if (!pds) return fail(pds.error());
  session.pds = std::move(*pds);
  return session;
}

// How an XRPC exchange through the OAuth session failed: the transport's
// text, or the status with the server's error name and message.
std::string describe_failure(const http::Response& res) {
  // A body with error "InvalidRequest" and message "bad" gives the status text followed by ":
  // InvalidRequest: bad". Fields that are absent or not readable as strings are left out, and a
  // body that isn't a JSON object is appended as it stands.
  std::string text = http::status_text(res.status);
  auto body = strict_json::parse(res.body);
  if (body && body->is_object()) {
    auto error = strict_json::optional_string_field(*body, "error");
    auto message = strict_json::optional_string_field(*body, "message");
    if (error.ok() && *error) text += ": " + **error;
    if (message.ok() && *message) text += ": " + **message;
    return text;
  }
  return res.body.empty() ? text : text + ": " + res.body;
}

// A procedure call through the OAuth session; `failed` prefixes every failure.
Result<http::Response> oauth_procedure(oauth::Session& session, std::string_view nsid, const nlohmann::json& body,
                                       std::string_view failed) {
  http::Request r;
  r.method = http::Method::Post;
  r.url = pds_url(session) + "/xrpc/" + std::string(nsid);
  // With the replace handler, invalid UTF-8 in the record becomes a replacement character; the
  // default handler would throw from dump.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.headers.push_back({"Content-Type", "application/json"});
  auto res = session.send(std::move(r));
  if (!res) return fail(std::string(failed) + res.error());
  // An answer with a failure status becomes an error here, so callers only have to handle
  // successful responses.
  if (!res->success()) return fail(std::string(failed) + describe_failure(*res));
  return res;
}

}  // namespace

// The atp:: qualifier is needed because the member has the same name as the function and would
// hide it in the initializer.
AtpContext::AtpContext(DbState& db_state, oauth::OAuth& oauth_client)
    : db(db_state), oauth(oauth_client), default_pds_base(atp::default_pds_base()) {}

Result<std::shared_ptr<oauth::Session>> oauth_session(oauth::OAuth& oauth, std::string_view did) {
  auto session = oauth.session();
  if (!session) return fail(session.error());
  // The session must belong to the account named in the settings; without the comparison, a
  // request could act on another account's repository.
  if (!*session || (**session)->did() != did) return fail(std::string(kNotConnectedHere));
  return std::move(**session);
}

std::string pds_url(const oauth::Session& session) {
  std::string url = session.host_url();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<Json> get_atp_session_command(DbState& db, const TokenKeyring& keyring) {
  auto session = get_atp_session(db, keyring);
  if (!session) return fail(session.error());
  // No connected account is a normal answer, JSON null, and not an error.
  if (!*session) return Json(nullptr);
  return page_form(**session);
}

Result<Json> atp_login(AtpContext& ctx, const std::string& handle, const std::string& password) {
  auto pds = pds_for_identifier(ctx.oauth.client().resolver(), handle, ctx.default_pds_base);
  if (!pds) return fail(pds.error());
  // Both network steps come before any change, so a wrong password or an unreachable server leaves
  // the current account as it was.
  auto created = create_session(*pds, handle, password);
  if (!created) return fail(created.error());
  // The new account replaces any OAuth one, whatever the sign-out answers.
  (void)ctx.oauth.sign_out();
  auto stored = with_db(ctx.db, [&](GraphConnection& conn) -> Status {
    // The tokens first: when the keyring refuses them nothing else changes.
    if (auto st = store_tokens(conn, ctx.keyring, {created->access_jwt, created->refresh_jwt}); !st) return st;
    for (auto [key, value] : {std::pair{kDidKey, &created->did}, std::pair{kHandleKey, &created->handle},
                              std::pair{kPdsKey, &*pds}}) {
      if (auto st = database::save_config(conn, key, *value); !st) return st;
    }
    // Empty isn't "oauth", so signed_in will treat the account as an app-password one.
    return database::save_config(conn, kAuthKey, "");
  });
  if (!stored) return fail(stored.error());
  // The token fields can stay blank because page_form reads only the did and the handle.
  return page_form(AtpSession{created->did, created->handle, "", "", ""});
}

Result<Json> atp_logout(AtpContext& ctx) {
  // Unlike at login, a failed sign-out stops the command here, with the stored account still in
  // place.
  if (auto st = ctx.oauth.sign_out(); !st) return fail(st.error());
  auto cleared = with_db(ctx.db, [&](GraphConnection& conn) -> Status {
    // An empty atp_did is what makes the account read as not connected.
    for (auto key : {kDidKey, kHandleKey, kPdsKey}) {
      if (auto st = database::save_config(conn, key, ""); !st) return st;
    }
    if (auto st = clear_tokens(conn, ctx.keyring); !st) return st;
    return database::save_config(conn, kAuthKey, "");
  });
  if (!cleared) return fail(cleared.error());
  return Json(nullptr);
}

Result<Json> atp_post_rating(AtpContext& ctx, const PostRatingParams& params) {
  auto user = signed_in(ctx);
  if (!user) return fail(user.error());

  if (const auto& oauth = user->oauth) {
    // The repository is the session's own did, which oauth_session has matched with the account's.
    nlohmann::json request{{"repo", oauth->did()}, {"collection", kCollection}, {"record", rating_record(params)}};
    auto res = oauth_procedure(*oauth, "com.atproto.repo.createRecord", request, "Post failed: ");
    if (!res) return fail(res.error());
    auto body = strict_json::parse(res->body);
    // A body that doesn't parse and one without a string uri end in the same decoding error. The
    // server has already accepted the record by then, so this error doesn't mean that nothing was
    // posted.
    auto uri = body ? strict_json::string_field(*body, "uri") : Result<std::string>(fail(body.error()));
    if (!uri) return fail("Post failed: error decoding response body");
    return Json(*uri);
  }

  auto session = with_server(ctx, std::move(user->account));
  if (!session) return fail(session.error());
  // The callback must use the session it is handed and not the outer one, because with_retry can
  // call it again after a token refresh.
  auto uri = with_retry<std::string>(ctx.db, ctx.keyring, *session,
                                     [&](const AtpSession& s) { return post_record(s, params); });
  if (!uri) return fail(uri.error());
  return Json(*uri);
}

Result<Json> atp_delete_atmosphere_rating(AtpContext& ctx, const std::string& rating_id, const std::string& at_uri) {
  log_line(stdout, "[delete] Attempting to delete from PDS: " + at_uri);
  auto user = signed_in(ctx);
  if (!user) return fail(user.error());

  if (const auto& oauth = user->oauth) {
    // Ownership is checked before any request is sent, and before record_key, whose result is used
    // below without a test.
    if (auto st = check_own_record(at_uri, oauth->did()); !st) return fail(st.error());
    auto key = record_key(at_uri);
    nlohmann::json request{{"repo", oauth->did()}, {"collection", kCollection}, {"rkey", *key}};
    auto res = oauth_procedure(*oauth, "com.atproto.repo.deleteRecord", request, "Delete failed: ");
    if (!res) return fail(res.error());
  } else {
    // This check has to precede the move of user->account into with_server, which takes the did
    // with it.
    if (auto st = check_own_record(at_uri, user->account.did); !st) return fail(st.error());
    auto session = with_server(ctx, std::move(user->account));
    if (!session) return fail(session.error());
    // An empty value type, since with_retry works on a Result and a deletion has nothing to
    // return.
    struct Done {};
    auto deleted = with_retry<Done>(ctx.db, ctx.keyring, *session, [&](const AtpSession& s) -> Result<Done> {
      if (auto st = delete_record(s, at_uri); !st) return fail(st.error());
      return Done{};
    });
    if (!deleted) return fail(deleted.error());
  }

  // The local rating goes only after the server has accepted the deletion; if that fails, the
  // command has returned and the rating stays.
  auto removed = with_db(ctx.db, [&](GraphConnection& conn) { return database::delete_rating(conn, rating_id); });
  if (!removed) return fail(removed.error());
  return Json(nullptr);
}

Result<Json> atp_sync_ratings(AtpContext& ctx) {
  log_line(stdout, "[sync] Starting sync process...");
  auto got = get_atp_session(ctx.db, ctx.keyring);
  if (!got) return fail(got.error());
  if (!*got) {
    log_line(stderr, "[sync] Aborted: " + std::string(kNotLoggedIn));
    return fail(std::string(kNotLoggedIn));
  }
  AtpSession account = std::move(**got);
  log_line(stdout, "[sync] Authenticated as: " + account.handle);
  auto auth = auth_method(ctx.db);
  if (!auth) return fail(auth.error());

  // Each page goes to the saver as it arrives: a collection of any size is
  // pulled holding one page and one group of records.
  PulledRatingsSaver saver(ctx.db, account);
  // The sink reports success even when records can't be stored, so a save failure doesn't end the
  // listing; the saver counts it for answer().
  const PageSink to_saver = [&](std::vector<AtpRatingRecord>&& page) -> Status {
    saver.add(std::move(page));
    return {};
  };
  Status listed;
  if (is_oauth(*auth)) {
    auto session = oauth_session(ctx.oauth, account.did);
    if (!session) return fail(session.error());
    // This listing runs once, outside with_retry, so the saver needs no restart before it.
    listed = list_ratings(pds_url(**session), account.did, std::nullopt, to_saver);
  } else if (auto session = with_server(ctx, account); !session) {
    listed = fail(session.error());
  } else {
    struct Done {};
    auto done = with_retry<Done>(ctx.db, ctx.keyring, *session, [&](const AtpSession& s) -> Result<Done> {
      saver.restart();  // a listing after a refresh starts from its first page
      if (auto st = list_own_ratings(s, to_saver); !st) return fail(st.error());
      return Done{};
    });
    if (!done) listed = fail(done.error());
  }
  if (!listed) {
    // The groups saved so far stay (a pull merges, so repeating it is
    // safe); the records of the unfinished group are not saved.
    saver.restart();
    log_line(stderr, "[sync] network/protocol error: " + listed.error());
    return fail(listed.error());
  }

  // n counts the records taken from the listing, including those that could not be stored;
  // answer() below makes that difference.
  const auto n = saver.finish();
  log_line(stdout, "[sync] Found " + std::to_string(n) + " records on the PDS.");
  auto answer = saver.answer();
  if (!answer) {
    log_line(stderr, "[sync] " + answer.error());
    return answer;
  }
  log_line(stdout, "[sync] Completed. Total synced: " + std::to_string(n));
  return answer;
}

namespace {

// The pull's lines, kept until the group they belong to is saved and then
// written in their order: the normal ones together, each error line after
// the normal lines before it.
class PullLog {
 public:
  PullLog(FILE* out, FILE* err) : out_(out), err_(err) {}
  // Writes the normal lines that no later error has flushed, on whatever path the log's scope
  // ends.
  ~PullLog() { flush(); }
  void line(const std::string& text) { (held_ += text) += '\n'; }
  void error(const std::string& text) {
    // Held lines go out before the error line; otherwise an error could appear ahead of the
    // "Processing" line it belongs to.
    flush();
    log_line(err_, text);
  }
  void flush() {
    if (held_.empty()) return;
    std::fwrite(held_.data(), 1, held_.size(), out_);
    std::fflush(out_);
    held_.clear();
  }

 private:
  FILE* out_;
  FILE* err_;
  std::string held_;
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A group size of 0 is raised to 1, because add compares the size after a push and would not find
// 0, leaving everything to finish.
PulledRatingsSaver::PulledRatingsSaver(DbState& db, const AtpSession& account, FILE* out, FILE* err,
                                       std::size_t group_size)
    : db_(db),
      did_(account.did),
      handle_(account.handle),
      out_(out),
      err_(err),
      group_size_(std::max<std::size_t>(group_size, 1)) {}

void PulledRatingsSaver::add(std::vector<AtpRatingRecord>&& records) {
  for (auto& record : records) {
    held_.push_back(std::move(record));
    // Equality is enough because save_held empties held_. With groups of 3, seven records are
    // saved after the third and the sixth, and the last one waits for finish.
    if (held_.size() == group_size_) save_held();
  }
}

std::size_t PulledRatingsSaver::finish() {
  save_held();
  return taken_;
}

Result<Json> PulledRatingsSaver::answer() const {
  // Records that were listed but not stored must not read as synced.
  if (not_saved_ > 0) {
    // With 5 taken and 2 failed the text starts "2 of 5 records could not be saved: " and ends
    // with the first reason.
    return fail(std::to_string(not_saved_) + " of " + std::to_string(taken_) +
                " records could not be saved: " + first_failure_);
  }
  return Json(taken_);
}

// Drops the unsaved group and sets the counts back to zero, so a repeated listing isn't counted
// twice. Records already stored are not touched.
void PulledRatingsSaver::restart() {
  held_.clear();
  taken_ = 0;
  not_saved_ = 0;
  first_failure_.clear();
}

// Prepares the whole group before asking for the connection, saves it in one with_conn call, then
// writes the log lines and counts failures after that call has returned. An empty group does
// nothing, so finish may follow a group that was just saved.
void PulledRatingsSaver::save_held() {
  if (held_.empty()) return;
  PullLog log(out_, err_);
  std::vector<RatingData> group;
  group.reserve(held_.size());
  // What each record's save is preceded by: its "Processing" line and,
  // without a readable time, the warning.
  std::vector<std::string> before;
  before.reserve(held_.size());
  for (auto& record : held_) {
    RatingData data;
    // The id is the did, a colon and the minimized link, so two spellings of a link that minimize
    // to the same text share one rating.
    data.id = did_ + ":" + firehose::minimize_link(record.value.url);
    std::string lines = "[sync] Processing record " + std::to_string(++taken_) + ": " + data.id;
    std::optional<std::int64_t> time;
    // The time stays empty both when created_at is absent and when it can't be parsed; the two
    // cases get the same fallback and warning.
    if (record.value.created_at) time = parse_rfc3339(*record.value.created_at);
    if (!time) {
      time = now_seconds();
      // The warning is joined to the same string so that before keeps one entry per record and can
      // be indexed together with ids.
      lines += "\n[sync] Warning: Missing timestamp for " + data.id + ", using current time.";
    }
    data.handle = handle_;
    data.enjoyment = record.value.enjoyment;
    data.time = *time;
    data.tags = std::move(record.value.tags);
    data.review_text = std::move(record.value.review_text);
    data.is_explicit_review = record.value.is_explicit_review;
    data.is_public = true;
    data.at_uri = std::move(record.uri);
    before.push_back(std::move(lines));
    group.push_back(std::move(data));
  }
  // The records have been moved from, and the group is given up here whatever the save answers: a
  // failed group is counted, not tried again.
  held_.clear();
  std::vector<std::string> ids;
  ids.reserve(group.size());
  // The ids are copied because group is moved into save_ratings, and the log lines below still
  // need them.
  for (const auto& data : group) ids.push_back(data.id);

  // An empty result means the connection was not available, and the whole group then counts as
  // failed. Otherwise there is one result per record, in the group's order.
  auto saved = db_.with_conn([&](GraphConnection& conn) { return database::save_ratings(conn, std::move(group)); });
  auto count_failure = [&](std::string reason) {
    // Only the first reason is kept, for answer(); later ones appear just in the log.
    if (not_saved_++ == 0) first_failure_ = std::move(reason);
  };
  for (std::size_t k = 0; k < ids.size(); ++k) {
    log.line(before[k]);
    if (!saved) {
      log.error("[sync] database busy (syncing), skipped " + ids[k]);
      count_failure(std::string(kBusySyncing));
    } else if (!(*saved)[k]) {
      log.error("[sync] Database error saving " + ids[k] + ": " + (*saved)[k].error());
      count_failure((*saved)[k].error());
    } else {
      log.line("[sync] Successfully saved/merged: " + ids[k]);
    }
  }
}

// Saves a list that is already complete. The counts go with the local saver, so failures show only
// in the log lines.
void save_pulled(DbState& db, const AtpSession& account, std::vector<AtpRatingRecord> records, FILE* out, FILE* err,
                 std::size_t group_size) {
  PulledRatingsSaver saver(db, account, out, err, group_size);
  saver.add(std::move(records));
  saver.finish();
}

}  // namespace tolvane::atp
