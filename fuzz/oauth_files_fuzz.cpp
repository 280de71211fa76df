// The OAuth client's readers of text from outside. The first byte picks
// the reader:
// - session.json: whatever reads is written back without any secret
//   member, and that text reads again to the same sessions, pending
//   requests and current pair;
// - a DID document: whatever reads has the asked-for id and a data server
//   without a trailing slash.
// Neither touches the network, the keyring or a file: the platform calls
// the readers' neighbours make are not linked in, so they are defined
// here and never reached.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oauth/identity.hpp"
#include "oauth/store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/http.hpp"
#include "platform/keyring.hpp"

namespace tolvane {
namespace keyring {
Result<std::optional<std::string>> read(const std::string&, const std::string&) { std::abort(); }
Status write(const std::string&, const std::string&, const std::string&) { std::abort(); }
Status remove(const std::string&, const std::string&) { std::abort(); }
}  // namespace keyring
namespace atomic_file {
Status write(const std::filesystem::path&, std::string_view, unsigned) { std::abort(); }
}  // namespace atomic_file
namespace http {
Result<Response> send(const Request&) { std::abort(); }
std::string status_text(long) { std::abort(); }
std::optional<std::string> Response::header(std::string_view) const { std::abort(); }
}  // namespace http
}  // namespace tolvane

namespace {

using namespace tolvane::oauth;

bool has_secret(const nlohmann::json& records, const auto& names) {
  for (const auto& [key, record] : records.items()) {
    for (auto name : names) {
      if (record.contains(std::string(name))) return true;
    }
  }
  return false;
}

void session_file(std::string_view text) {
  auto read = read_file_text(text);
  if (!read) return;
  std::string written = file_text(*read);
  auto doc = nlohmann::json::parse(written);
  if (has_secret(doc["sessions"], kSessionSecrets) || has_secret(doc["pending"], kPendingSecrets)) std::abort();
  auto again = read_file_text(written);
  if (!again) std::abort();
  if (again->current != read->current || again->sessions.size() != read->sessions.size() ||
      again->pending.size() != read->pending.size()) {
    std::abort();
  }
  for (const auto& [key, record] : read->sessions) {
    if (!again->sessions.count(key)) std::abort();
  }
}

void did_document(std::string_view text) {
  auto doc = read_did_document("did:plc:a", text);
  if (!doc) return;
  if (doc->id != "did:plc:a") std::abort();
  if (doc->pds && !doc->pds->empty() && doc->pds->back() == '/') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) session_file(text);
  else did_document(text);
  return 0;
}
