/*
 * Keeps the login records in memory and splits them on every save: the secret members go to one
 * keyring entry, the rest to session.json. open reads both places and joins them by record key.
 * After that the changing methods go through update, which holds mutex_, applies the change to
 * file_ and calls save, while the reading methods take the same mutex and return copies. canonical
 * fixes the order of members, and is_secret decides on which side of the split a member falls.
 * Within save the keyring comes before the file, so secrets leave an older file only after the
 * keyring has taken them.
 */
#include "oauth/store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "platform/keyring.hpp"
#include "platform/strict_json.hpp"

namespace tolvane::oauth {

namespace {

// Both names together find the entry: after a change to either, secrets kept under the old names
// are no longer found.
constexpr std::string_view kKeyringService = "io.tolvane.oauth";
constexpr std::string_view kKeyringAccount = "store_secrets";

// The order in which a record's members are written; others follow.
constexpr std::string_view kSessionOrder[] = {
    "account_did", "session_id", "host_url", "authserver_url", "authserver_token_endpoint",
    "authserver_revocation_endpoint", "scopes", "dpop_key", "dpop_authserver_nonce", "dpop_host_nonce",
    "iss", "sub", "aud", "scope", "refresh_token", "access_token", "token_type", "expires_at", "resolved_scopes"};
constexpr std::string_view kPendingOrder[] = {
    "state", "authserver_url", "account_did", "scopes", "request_uri", "authserver_token_endpoint",
    "authserver_revocation_endpoint", "pkce_verifier", "dpop_key", "dpop_authserver_nonce"};

// Selects both the member order and the list of secret names; "dpop_key" is secret in either kind,
// "access_token" only in a session.
enum class Kind { Session, Pending };

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A name missing from the lists counts as public and is written to session.json, so a new secret
// member has to be added to its list in store.hpp.
bool is_secret(Kind kind, std::string_view name) {
  return kind == Kind::Session ? listed(kSessionSecrets, name) : listed(kPendingSecrets, name);
}

// Record keeps its members in insertion order, so the order is set by building a new object. A
// session with "zeta", "session_id", "account_did" comes out as "account_did", "session_id",
// "zeta".
Record canonical(Kind kind, const Record& record) {
  Record out = Record::object();
  // Generic because the two order arrays differ in length and so in type.
  auto put_in_order = [&](const auto& order) {
    for (auto name : order) {
      auto it = record.find(std::string(name));
      if (it != record.end()) out[std::string(name)] = *it;
    }
    // Unlisted members are kept, after the listed ones and in the order they had.
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (!listed(order, it.key())) out[it.key()] = it.value();
    }
  };
  if (kind == Kind::Session) put_in_order(kSessionOrder);
  else put_in_order(kPendingOrder);
  // The key as a JSON Web Key is written kty, crv, x, y, d.
  if (auto key = out.find("dpop_key"); key != out.end() && key->is_object()) {
    Record ordered = Record::object();
    for (const char* name : {"kty", "crv", "x", "y", "d"}) {
      if (key->contains(name)) ordered[name] = (*key)[name];
    }
    // Further members of the key, such as "kid", follow the five named ones instead of being lost.
    for (auto it = key->begin(); it != key->end(); ++it) {
      if (!ordered.contains(it.key())) ordered[it.key()] = it.value();
    }
    *key = std::move(ordered);
  }
  return out;
}

// Goes by names alone: a secret member whose value is null still counts.
bool has_any_secret(Kind kind, const Record& record) {
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (is_secret(kind, it.key())) return true;
  }
  return false;
}

// The complement of only_secrets: each member of a record lands in exactly one of the two results,
// and open can put them together again.
Record without_secrets(Kind kind, const Record& record) {
  Record out = Record::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!is_secret(kind, it.key())) out[it.key()] = it.value();
  }
  return out;
}

Record only_secrets(Kind kind, const Record& record) {
  Record out = Record::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (is_secret(kind, it.key())) out[it.key()] = it.value();
  }
  return out;
}

// A missing name gives an empty map; a value or an entry of the wrong type fails the whole read.
Result<std::map<std::string, Record>> read_map(const nlohmann::json& doc, const char* name) {
  std::map<std::string, Record> out;
  auto it = doc.find(name);
  if (it == doc.end()) return out;
  if (!it->is_object()) return fail(std::string("\"") + name + "\" is not an object");
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    if (!entry.value().is_object()) return fail(std::string("an entry of \"") + name + "\" is not an object");
    // The parsed document and Record are different JSON types, so each entry is converted through
    // its text.
    out.emplace(entry.key(), Record::parse(entry.value().dump()));
  }
  return out;
}

// Lets save choose between writing the keyring entry and removing it.
bool secrets_present(const StoreFile& store) {
  for (const auto& [key, record] : store.sessions) {
    if (has_any_secret(Kind::Session, record)) return true;
  }
  for (const auto& [key, record] : store.pending) {
    if (has_any_secret(Kind::Pending, record)) return true;
  }
  return false;
}

std::string io_error(const std::string& text) { return "I/O error: " + text; }

}  // namespace

SecretSlot SecretSlot::keyring() {
  SecretSlot slot;
  slot.read = [] { return keyring::read(std::string(kKeyringService), std::string(kKeyringAccount)); };
  slot.write = [](const std::string& value) {
    return keyring::write(std::string(kKeyringService), std::string(kKeyringAccount), value);
  };
  slot.remove = [] { return keyring::remove(std::string(kKeyringService), std::string(kKeyringAccount)); };
  return slot;
}

// The same key names a record in the file and in the keyring, which is how open matches them:
// "did:web:a.example" and "s1" give "did:web:a.example/s1".
std::string session_key(std::string_view did, std::string_view session_id) {
  return std::string(did) + "/" + std::string(session_id);
}

std::string file_text(const StoreFile& store) {
  Record doc = Record::object();
  doc["sessions"] = Record::object();
  for (const auto& [key, record] : store.sessions) doc["sessions"][key] = without_secrets(Kind::Session, canonical(Kind::Session, record));
  doc["pending"] = Record::object();
  for (const auto& [key, record] : store.pending) doc["pending"][key] = without_secrets(Kind::Pending, canonical(Kind::Pending, record));
  if (store.current) {
    doc["current"] = Record::array({store.current->first, store.current->second});
  } else {
    // No current session is written as null; read_file_text takes null and a missing member alike.
    doc["current"] = nullptr;
  }
  return doc.dump();
}

// Same layout and keys as file_text without "current". A record with no secrets still appears, as
// an empty object.
std::string secrets_text(const StoreFile& store) {
  Record doc = Record::object();
  doc["sessions"] = Record::object();
  for (const auto& [key, record] : store.sessions) doc["sessions"][key] = only_secrets(Kind::Session, canonical(Kind::Session, record));
  doc["pending"] = Record::object();
  for (const auto& [key, record] : store.pending) doc["pending"][key] = only_secrets(Kind::Pending, canonical(Kind::Pending, record));
  return doc.dump();
}

// All or nothing: the first error is returned and no partly read store gets out.
Result<StoreFile> read_file_text(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("the store is not an object");
  StoreFile out;
  auto sessions = read_map(*parsed, "sessions");
  if (!sessions) return fail(sessions.error());
  auto pending = read_map(*parsed, "pending");
  if (!pending) return fail(pending.error());
  out.sessions = std::move(*sessions);
  out.pending = std::move(*pending);
  if (auto it = parsed->find("current"); it != parsed->end() && !it->is_null()) {
    // The size is tested before the elements are, so a short array never gets indexed.
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_string() || !(*it)[1].is_string()) {
      return fail("\"current\" is not a pair of texts");
    }
    out.current = CurrentPair{(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
  }
  return out;
}

std::shared_ptr<FileAuthStore> FileAuthStore::open(const std::filesystem::path& folder, SecretSlot secrets) {
  // The constructor is private, out of reach for make_shared, hence the plain new.
  std::shared_ptr<FileAuthStore> store(new FileAuthStore(folder / "session.json", std::move(secrets)));
  std::ifstream in(store->path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (in.good() || in.eof()) {
      // On a parse error file_ keeps its initial empty state.
      if (auto read = read_file_text(text.str())) store->file_ = std::move(*read);
    }
  }

  // The keyring's secrets, by record; anything unreadable counts as none.
  std::map<std::string, Record> session_secrets, pending_secrets;
  // Two separate tests: the read succeeded, and the entry exists.
  if (auto value = store->secrets_.read(); value && *value) {
    if (auto parsed = strict_json::parse(**value); parsed && parsed->is_object()) {
      if (auto s = read_map(*parsed, "sessions")) session_secrets = std::move(*s);
      if (auto p = read_map(*parsed, "pending")) pending_secrets = std::move(*p);
    }
  }
  bool legacy = false;
  // Adds the keyring's secrets to the records under the same key. A record that already holds a
  // secret of its own is left alone, so the file's values win over the keyring's.
  auto merge = [&](Kind kind, std::map<std::string, Record>& records, const std::map<std::string, Record>& secrets) {
    for (auto& [key, record] : records) {
      if (has_any_secret(kind, record)) {
        legacy = true;  // written before the keyring held the secrets
        continue;
      }
      auto found = secrets.find(key);
      if (found == secrets.end()) continue;
      for (auto it = found->second.begin(); it != found->second.end(); ++it) {
        // Only secret names are taken over, so the keyring entry can't replace a public member
        // such as "host_url".
        if (is_secret(kind, it.key())) record[it.key()] = it.value();
      }
      // The added secrets stand at the end of the record; this puts them in their places.
      record = canonical(kind, record);
    }
  };
  // Both merges come before the save below, because save rewrites the whole keyring entry from
  // memory and would otherwise drop secrets not yet merged.
  merge(Kind::Session, store->file_.sessions, session_secrets);
  merge(Kind::Pending, store->file_.pending, pending_secrets);

  if (legacy) {
    // Move them: the file is rewritten without them only once the keyring
    // holds every secret; until then the file keeps them.
    std::lock_guard lock(store->mutex_);
    (void)store->save();
  }
  return store;
}

Status FileAuthStore::save() {
  // The folder first: a save that can't have its file leaves the keyring
  // entry as it was.
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail(io_error(ec.message()));
  // With no secret left in any record the entry is removed, not written with empty records.
  if (secrets_present(file_)) {
    // A refusal returns here, before session.json is touched, so an older file keeps the secrets
    // it still holds.
    if (auto written = secrets_.write(secrets_text(file_)); !written) {
      return fail("couldn't keep the login's secrets in the keyring: " + written.error());
    }
  } else if (auto removed = secrets_.remove(); !removed) {
    return fail("couldn't remove the login's secrets from the keyring: " + removed.error());
  }
  std::string text;
  // dump throws on text that isn't valid UTF-8; caught here, it becomes an error and the file
  // isn't written.
  try {
    text = file_text(file_);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("serialization error: ") + e.what());
  }
  if (auto written = atomic_file::write(path_, text); !written) return fail(io_error(written.error()));
  return {};
}

// The callback runs with mutex_ held, and the mutex isn't recursive: it must work on the StoreFile
// it is given and never call back into this store.
Status FileAuthStore::update(const std::function<void(StoreFile&)>& change) {
  std::lock_guard lock(mutex_);
  change(file_);
  return save();
}

std::optional<Record> FileAuthStore::get_session(std::string_view did, std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = file_.sessions.find(session_key(did, session_id));
  if (it == file_.sessions.end()) return std::nullopt;
  // A copy, secrets included, so the caller can use it after the lock is gone.
  return it->second;
}

Status FileAuthStore::store_session(const Record& record) {
  // The record must be a JSON object, since value throws on other types. A missing id counts as
  // empty text.
  std::string key = session_key(record.value("account_did", ""), record.value("session_id", ""));
  return update([&](StoreFile& f) { f.sessions[key] = canonical(Kind::Session, record); });
}

// Replaces a session only while it exists, so a late update doesn't bring back one removed in the
// meantime. The save runs either way.
Status FileAuthStore::update_session(const Record& record) {
  std::string key = session_key(record.value("account_did", ""), record.value("session_id", ""));
  return update([&](StoreFile& f) {
    if (auto it = f.sessions.find(key); it != f.sessions.end()) it->second = canonical(Kind::Session, record);
  });
}

Status FileAuthStore::remove_session(std::string_view did, std::string_view session_id) {
  std::string key = session_key(did, session_id);
  // Erasing an unknown key changes nothing and isn't an error; "current" is left as it is.
  return update([&](StoreFile& f) { f.sessions.erase(key); });
}

std::optional<Record> FileAuthStore::get_pending(std::string_view state) const {
  std::lock_guard lock(mutex_);
  auto it = file_.pending.find(std::string(state));
  if (it == file_.pending.end()) return std::nullopt;
  return it->second;
}

Status FileAuthStore::store_pending(std::string_view state, const Record& record) {
  return update([&](StoreFile& f) {
    // Cleared in the same change as the insert, so no reader sees two pending requests or none in
    // between.
    f.pending.clear();
    f.pending[std::string(state)] = canonical(Kind::Pending, record);
  });
}

Status FileAuthStore::remove_pending(std::string_view state) {
  return update([&](StoreFile& f) { f.pending.erase(std::string(state)); });
}

std::optional<CurrentPair> FileAuthStore::current() const {
  std::lock_guard lock(mutex_);
  return file_.current;
}

Status FileAuthStore::set_current(std::optional<CurrentPair> pair) {
  // An empty pair means no current session.
  return update([&](StoreFile& f) { f.current = std::move(pair); });
}

// Leaves no secrets, so save removes the keyring entry and writes
// {"sessions":{},"pending":{},"current":null}.
Status FileAuthStore::clear() {
  return update([](StoreFile& f) {
    f.sessions.clear();
    f.pending.clear();
    f.current.reset();
  });
}

StoreFile FileAuthStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return file_;
}

}  // namespace tolvane::oauth
