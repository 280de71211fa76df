#pragma once
// The account commands of the page: the connection (get_atp_session,
// atp_login, atp_logout) and publishing (atp_post_rating,
// atp_delete_atmosphere_rating, atp_sync_ratings), for both kinds of login.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "atp/account.hpp"
#include "atp/record.hpp"
#include "database/database.hpp"
#include "oauth/client.hpp"
#include "platform/result.hpp"
#include "shell/invoke.hpp"

namespace tolvane::atp {

inline constexpr std::string_view kNotConnectedHere =
    "Your account isn't connected on this device yet. Connect it in the Data tab.";

// What the commands work with: the store, the OAuth client (its sessions,
// its sign-out and its identity resolver), the keyring of the tokens and
// the server of identifiers that name no account.
struct AtpContext {
  DbState& db;
  oauth::OAuth& oauth;
  TokenKeyring keyring = TokenKeyring::desktop();
  std::string default_pds_base;

  AtpContext(DbState& db, oauth::OAuth& oauth);
};

// The live OAuth session of the account `did`, or the text the page shows:
// a session of another account (a database brought from another
// installation) is not this account's connection on this device.
Result<std::shared_ptr<oauth::Session>> oauth_session(oauth::OAuth& oauth, std::string_view did);

// The session's data server without trailing "/".
std::string pds_url(const oauth::Session& session);

Result<Json> get_atp_session_command(DbState& db, const TokenKeyring& keyring = TokenKeyring::desktop());
Result<Json> atp_login(AtpContext& ctx, const std::string& handle, const std::string& password);
Result<Json> atp_logout(AtpContext& ctx);
Result<Json> atp_post_rating(AtpContext& ctx, const PostRatingParams& params);
Result<Json> atp_delete_atmosphere_rating(AtpContext& ctx, const std::string& rating_id, const std::string& at_uri);
Result<Json> atp_sync_ratings(AtpContext& ctx);

// Saves the records a pull lists as public ratings of the account while the
// listing goes on, with the pull's lines for each record on `out` and
// `err`: records are held until `group_size` of them have come, then saved
// together under one lock of the store, so that a pull holds one group and
// one page, whatever the size of the collection.
inline constexpr std::size_t kPullGroup = 1000;
class PulledRatingsSaver {
 public:
  PulledRatingsSaver(DbState& db, const AtpSession& account, FILE* out = stdout, FILE* err = stderr,
                     std::size_t group_size = kPullGroup);
  // Records in listing order; each group that fills up is saved at once.
  void add(std::vector<AtpRatingRecord>&& records);
  // Saves the records still held; the number of records taken.
  std::size_t finish();
  // The pull's answer once finished: the number of records taken, or, when
  // any of them could not be saved, how many and the first reason.
  Result<Json> answer() const;
  // The listing starts over (after a refresh) or failed: the records held
  // are dropped unsaved and counting starts from the beginning.
  void restart();

 private:
  void save_held();

  DbState& db_;
  std::string did_;
  std::string handle_;
  FILE* out_;
  FILE* err_;
  std::size_t group_size_;
  std::vector<AtpRatingRecord> held_;
  std::size_t taken_ = 0;
  std::size_t not_saved_ = 0;
  std::string first_failure_;
};

// All the records at once (the same lines, the same groups).
void save_pulled(DbState& db, const AtpSession& account, std::vector<AtpRatingRecord> records, FILE* out = stdout,
                 FILE* err = stderr, std::size_t group_size = kPullGroup);

}  // namespace tolvane::atp
