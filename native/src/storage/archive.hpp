#pragma once
// The database archive that the sync carries: a tar of the family's regular
// files (GNU ustar headers, names without folders), gzip-compressed with a
// fixed header so that equal databases give equal bytes. Reading accepts
// plain and GNU sparse file entries, only regular files named like a family
// member, and never writes outside the database's folder.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tolvane::storage {

// What a pulled archive may unpack to, in all: a gzip bomb or a sparse
// entry claiming a huge size is refused before it fills memory or disk.
inline constexpr std::size_t kMaxUnpackedBytes = std::size_t{1} << 30;

// Needs the database closed, so that the engine has written everything.
// "local database file not found", "invalid database path",
// "failed to archive database: {}".
Result<std::string> tar_database(const std::string& db_path);

// One gzip member at level 6 with the header 1F 8B 08 00 00000000 00 FF.
Result<std::string> gzip(const std::string& bytes);
// Gzip data (it starts with 1F 8B) decompressed, anything else unchanged.
// "synced database is damaged: {}"; more than `limit` bytes unpacked is
// damage too.
Result<std::string> maybe_gunzip(std::string bytes, std::size_t limit = kMaxUnpackedBytes);
// The same checks without keeping what the payload unpacks to: it is read
// through a buffer of a fixed size.
Status check_unpacks(std::string_view payload, std::size_t limit = kMaxUnpackedBytes);

// Writes the family files of an archive (a tar, or its gzip) into the
// database's folder, the main file first, unpacking it as a stream while
// the files are written: what is held is a buffer, never the unpacked
// archive. The family is removed first; the caller has backed it up.
Status untar_over_database(const std::string& db_path, std::string_view archive);

}  // namespace tolvane::storage
