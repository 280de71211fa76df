#pragma once
// Files replaced whole or not at all: written to a sibling temporary file,
// synced, renamed over the target, and the folder synced, so that a crash
// leaves either the old content or the new one.

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace tolvane::atomic_file {

// Creates the parent folder when missing. The temporary sibling is the
// target's name with ".tmp" appended. `mode` applies to a new file.
// Errors name the step, the path and the system's text
// ("couldn't write /x/session.json.tmp: No space left on device"); the
// target is left untouched and the temporary file removed.
Status write(const std::filesystem::path& target, std::string_view content, unsigned mode = 0600);

}  // namespace tolvane::atomic_file
