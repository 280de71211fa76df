#pragma once
// The app-password XRPC client: session creation and refresh, and the
// create, delete and list calls on the io.tolvane.rating collection, with
// the texts the page shows for each failure. `with_retry` renews the tokens
// once when the server refuses the access token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atp/account.hpp"
#include "atp/record.hpp"
#include "database/database.hpp"
#include "oauth/identity.hpp"
#include "platform/result.hpp"

namespace tolvane::atp {

// The default hosting provider's server, a setting of the build.
std::string_view default_pds_host();
// "https://" and that host.
std::string default_pds_base();

// Where an app-password login goes: a handle or a DID is resolved to the
// data server its identity names; anything else (an e-mail address, a
// name without a dot, the empty text) goes to `default_base`.
Result<std::string> pds_for_identifier(const oauth::IdentityResolver& resolver, std::string_view identifier,
                                       const std::string& default_base);

// The account's data server: the one found at login, or (for an account
// stored before it was kept) the one its DID names now.
Result<std::string> resolve_pds(const oauth::IdentityResolver& resolver, const AtpSession& session);

struct CreateSessionResponse {
  std::string did;
  std::string handle;
  std::string access_jwt;
  std::string refresh_jwt;
};

Result<CreateSessionResponse> create_session(const std::string& pds_base, std::string_view identifier,
                                             std::string_view password);
Result<CreateSessionResponse> refresh_session(const std::string& refresh_token, const std::string& pds_base);

// The record key of an AT-URI, or "Invalid AT-URI: {}".
Result<std::string> record_key(std::string_view at_uri);
// An AT-URI must name this repository and the rating collection before a
// deletion by its key is sent (the server answers success for a key it
// does not hold, so a deletion aimed elsewhere would look done).
Status check_own_record(std::string_view at_uri, std::string_view repo_did);

// These use session.pds, which must be set.
Result<std::string> post_record(const AtpSession& session, const PostRatingParams& params);
Status delete_record(const AtpSession& session, std::string_view at_uri);

// Where a listing stops even though the server offers another page: no
// account's ratings come near these (at 100 a page a million records are
// 10,000 pages), so only a faulty or hostile server that keeps handing out
// cursors reaches them.
struct ListingBounds {
  std::size_t max_records = 1'000'000;
  std::size_t max_pages = 20'000;
};
// Each page's records as the page arrives, in the order the server sent
// them; an error stops the listing with that error.
using PageSink = std::function<Status(std::vector<AtpRatingRecord>&& records)>;

// Every record of the collection, page by page (100 a page), handed over a
// page at a time, so that what is held is one page, never the collection.
// A cursor the server gave before, or a listing beyond the bounds, ends it
// with an error: either would never end.
Status list_ratings(const std::string& pds_base, std::string_view did, const std::optional<std::string>& access_token,
                    const PageSink& on_page, const ListingBounds& bounds = {});
// The same, collected into one list.
Result<std::vector<AtpRatingRecord>> list_ratings(const std::string& pds_base, std::string_view did,
                                                  const std::optional<std::string>& access_token);
Status list_own_ratings(const AtpSession& session, const PageSink& on_page);

inline constexpr std::string_view kRefreshFailed = "Session expired and refresh failed. Please log in again.";

// True for an error after which a refresh may help.
bool needs_refresh(std::string_view error);

// Stores a refreshed pair under the lock ("database is busy (syncing)" when
// closed).
Status store_refreshed_tokens(DbState& db, const TokenKeyring& keyring, const TokenPair& tokens);

// Runs the attempt; when it fails with a refused token, refreshes once,
// stores the new pair and runs it once more with the refreshed session.
template <class T>
Result<T> with_retry(DbState& db, const TokenKeyring& keyring, const AtpSession& session,
                     const std::function<Result<T>(const AtpSession&)>& attempt) {
  auto first = attempt(session);
  if (first.ok() || !needs_refresh(first.error())) return first;
  auto renewed = refresh_session(session.refresh_jwt, session.pds);
  if (!renewed) return fail(std::string(kRefreshFailed));
  if (auto st = store_refreshed_tokens(db, keyring, {renewed->access_jwt, renewed->refresh_jwt}); !st)
    return fail(st.error());
  AtpSession next{renewed->did, renewed->handle, renewed->access_jwt, renewed->refresh_jwt, session.pds};
  return attempt(next);
}

}  // namespace tolvane::atp
