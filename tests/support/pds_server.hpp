#pragma once
// The reference AT Protocol data server with its identity directory, as a
// test peer: installed by tests/pds/install.sh (scripts/setup.sh runs it),
// started here on 127.0.0.1 with a fresh data folder and a preload that
// keeps it from reaching anything beyond loopback, stopped at the end.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "local_http_server.hpp"
#include "test_support.hpp"

namespace tolvane::test {

struct PdsAccount {
  std::string did;
  std::string handle;
  std::string password;      // the account's own
  std::string access_jwt;
  std::string refresh_jwt;
  std::string app_password;  // made with createAppPassword
};

class PdsServer {
 public:
  // Null with a reason in `why_not` when the install is missing (setup
  // makes it, so callers fail) or the server does not come up.
  static std::unique_ptr<PdsServer> start(std::string& why_not);
  ~PdsServer();
  PdsServer(const PdsServer&) = delete;
  PdsServer& operator=(const PdsServer&) = delete;

  // http://localhost:<port>: the data server (its DID documents name this
  // link) and the identity directory.
  const std::string& pds_url() const { return pds_url_; }
  const std::string& plc_url() const { return plc_url_; }
  const std::string& jwt_secret() const { return jwt_secret_; }

  // A stand-in for the handles' own web sites: GET
  // <handle_site_template with {handle} filled in> answers what
  // https://{handle}/.well-known/atproto-did would.
  std::string handle_site_template() const;
  // A DNS-over-HTTPS stand-in that knows no name.
  std::string empty_doh_url() const;

  // A new account "<name>.test" with an app password.
  PdsAccount create_account(const std::string& name);

  // An access token like `token` (same subject and scope) that expired an
  // hour ago, signed with the server's secret.
  std::string expired_copy(const std::string& token) const;

 private:
  PdsServer() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::unique_ptr<TempDir> data_;
  std::string pds_url_, plc_url_, jwt_secret_;
  std::unique_ptr<LocalHttpServer> handle_sites_;
  std::unique_ptr<LocalHttpServer> doh_;
};

}  // namespace tolvane::test
