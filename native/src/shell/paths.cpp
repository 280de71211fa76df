/*
 * Finds the per-user data directory in two steps: current_inputs reads the environment, and
 * data_home applies the rule to those values alone, so the rule can be tried with made-up inputs.
 * The one-argument app_data_dir joins the two. Failures come back as error texts, and only
 * create_dir_all changes anything on disk.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tolvane::paths {

namespace {

std::optional<std::string> non_empty(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; the buffer is then 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 and a null result, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return non_empty(found->pw_dir);
}

}  // namespace

DataHomeInputs current_inputs() {
  DataHomeInputs in;
  in.xdg_data_home = non_empty(std::getenv("XDG_DATA_HOME"));
  in.home = non_empty(std::getenv("HOME"));
  // The password database is consulted only when HOME is unset or empty.
  if (!in.home) in.passwd_home = passwd_home();
  return in;
}

Result<std::filesystem::path> data_home(const DataHomeInputs& in) {
  if (in.xdg_data_home && !in.xdg_data_home->empty()) {
    std::filesystem::path p(*in.xdg_data_home);
    // A relative value such as "data" is passed over, not reported, and the home directory
    // decides.
    if (p.is_absolute()) return p;
  }
  std::optional<std::string> home = in.home && !in.home->empty() ? in.home : in.passwd_home;
  if (!home || home->empty()) return fail("no home directory to place the data directory in");
  return std::filesystem::path(*home) / ".local" / "share";
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier, const DataHomeInputs& in) {
  auto base = data_home(in);
  if (!base) return fail(base.error());
  return *base / std::string(identifier);
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  return app_data_dir(identifier, current_inputs());
}

Status create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Couldn't create the directory " + dir.string() + ": " + ec.message());
  // create_directories reports success when the path exists as something
  // other than a directory on some library versions.
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail("Couldn't create the directory " + dir.string() + ": " +
                std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

}  // namespace tolvane::paths
