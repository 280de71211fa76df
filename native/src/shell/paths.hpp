#pragma once
// The per-user application data directory: the desktop's data home
// (XDG_DATA_HOME when it is an absolute path, otherwise .local/share in the
// home directory) with the application identifier joined to it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tolvane::paths {

// What the rule reads from the environment; empty values count as unset.
struct DataHomeInputs {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;             // $HOME
  std::optional<std::string> passwd_home;      // the user's entry in the password database
};

DataHomeInputs current_inputs();

// The data home, or an error text when there is none.
Result<std::filesystem::path> data_home(const DataHomeInputs& in);
Result<std::filesystem::path> app_data_dir(std::string_view identifier, const DataHomeInputs& in);
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Creates the directory with its missing parents (an existing directory is
// fine); the error names the directory and the cause.
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace tolvane::paths
