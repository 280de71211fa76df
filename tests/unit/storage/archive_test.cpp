/*
 * Checks the archive code in both directions: database files packed into a gzipped tar, and
 * archives unpacked over a database. Packing is compared with what GNU tar and gzip make of the
 * result. For unpacking, small helpers build tar entries byte by byte, with types, names and sizes
 * that the writer doesn't produce, and gzip streams that grow far beyond their own length. Each
 * extraction case starts in a fresh directory with a file outside the database's folder, which has
 * to survive untouched.
 */
#include "storage/archive.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/family.hpp"
#include "storage_helpers.hpp"
#include "test_support.hpp"

using namespace tolvane;
using namespace tolvane::storage;
using testing::HasSubstr;
namespace fs = std::filesystem;
using tolvane::test::command_output;

namespace {

// One ustar entry written by hand, for archives that our writer never makes.
std::string entry(const std::string& name, char type, const std::string& data, const std::string& link = "",
                  std::uint64_t claimed_size = UINT64_MAX) {
  // Starting from zeros leaves every field that isn't set below empty and ends short names with a
  // NUL.
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // UINT64_MAX stands for "use the real length". Another value goes into the header only, so an
  // entry can claim more data than follows it.
  const std::uint64_t size = claimed_size == UINT64_MAX ? data.size() : claimed_size;
  // Eleven octal digits hold 33 bits, so sizes from 8 GiB up need the binary form.
  if (size < (1ull << 33)) {
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  } else {
    // The top bit of the first byte marks a binary size, stored with the highest byte first at the
    // end of the field. For 16 GiB, which is 2 to the power of 34, only h[131] is set, to 4.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so this must come after all other fields
  // are filled and before the sum is taken.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out += data;
  // Pads the data to a full block: 15 bytes get 497 zeros, while 0 or 512 bytes get none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// A tar archive ends with two zero blocks of 512 bytes.
std::string end_of_archive() { return std::string(1024, '\0'); }

// Lists direct children only. The iterator throws when the folder is missing, so callers make sure
// that it exists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A gzip stream that unpacks to `size` zero bytes, built without holding them.
std::string zero_bomb(std::size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  // The size must be above zero, or the loop doesn't run and no stream is written.
  for (std::size_t left = size; left > 0 || z.avail_in > 0;) {
    const std::size_t n = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    // Reduced before the deflate call, so that the last piece is the one sent with Z_FINISH. For 3
    // MiB that is the third pass.
    left -= n;
    // A full output buffer means more may be waiting; spare room means this input has been used
    // up.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

// The archive as GNU tar and gzip see it: one entry per existing member in
// family order, named without folders, the fixed gzip header, and contents
// that extract byte for byte.
TEST(ArchiveFormat, GnuToolsListTestAndExtractOurArchives) {
  test::TempDir dir;
  const auto db = dir.file("data/tolvane.db");
  test::make_db(db, "a", 3);
  for (bool with_side_file : {false, true}) {
    // 700 bytes don't fill whole blocks, so the second round also covers padding between members.
    if (with_side_file) test::write_file(db + ".shadow", std::string(700, 's'));
    auto tar = tar_database(db);
    ASSERT_TRUE(tar.ok()) << tar.error();
    auto gz = gzip(*tar);
    ASSERT_TRUE(gz.ok());
    // The length is given because the header contains NULs. Its time field is zero, so the header
    // doesn't depend on when the archive is made.
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    const auto file = dir.file("out.tar.gz");
    test::write_file(file, *gz);
    EXPECT_TRUE(command_output("gzip -t '" + file + "' 2>&1").has_value());
    auto listing = command_output("tar -tzf '" + file + "'");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(*listing, with_side_file ? "tolvane.db\ntolvane.db.shadow\n" : "tolvane.db\n");
    fs::create_directories(dir.path() / "x");
    ASSERT_TRUE(command_output("tar -xzf '" + file + "' -C '" + dir.file("x") + "'").has_value());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole databases.
    EXPECT_TRUE(test::read_file(dir.file("x/tolvane.db")) == test::read_file(db));
    EXPECT_EQ(tar->size() % 512, 0u);
    EXPECT_EQ(tar->substr(tar->size() - 1024), end_of_archive());
    // Our reader gives the same bytes back.
    EXPECT_EQ(maybe_gunzip(*gz).value(), *tar);
  }
  fs::remove(db);
  // The side file is still there, but without the main file there is nothing to archive.
  EXPECT_EQ(tar_database(db).error(), "local database file not found");
  // A main file behind a link is refused rather than left out of the archive.
  test::write_file(dir.file("real.db"), "main");
  fs::create_symlink(dir.file("real.db"), db);
  EXPECT_EQ(tar_database(db).error(), "local database file is not a regular file");
}

TEST(ArchiveFormat, GunzipOnlyWhatStartsLikeGzip) {
  // Both leading bytes must match. Empty input, a lone first byte or a wrong second byte is
  // returned unchanged as a success.
  for (std::string plain : {std::string(), std::string("\x1f"), std::string("plain tar"), std::string("\x1f\x8c")}) {
    EXPECT_EQ(maybe_gunzip(plain).value(), plain);
  }
  const std::string gz = gzip(std::string(5000, 'q')).value();
  struct Case {
    std::string data;
    std::size_t limit;
    const char* error;
  };
  // The trailer's CRC-32, then its size, made wrong by one bit.
  auto flipped = [&](std::size_t from_end) {
    std::string d = gz;
    // The trailer is the last eight bytes, so 8 hits the first byte of the CRC and 4 the first
    // byte of the size.
    d[d.size() - from_end] ^= 1;
    return d;
  };
  // Once the two leading bytes match, bad content is an error and no longer passes as plain data.
  // The last case unpacks to 3 MiB against a limit of 1 MiB, and the message gives that limit in
  // bytes.
  const std::vector<Case> damaged = {
      {gz.substr(0, gz.size() / 2), kMaxUnpackedBytes, "synced database is damaged: unexpected end of file"},
      {flipped(8), kMaxUnpackedBytes, "synced database is damaged: incorrect data check"},
      {flipped(4), kMaxUnpackedBytes, "synced database is damaged: incorrect length check"},
      {std::string("\x1f\x8b") + "not deflate at all", kMaxUnpackedBytes, "synced database is damaged: "},
      {std::string("\x1f\x8b\x00", 3), kMaxUnpackedBytes, "synced database is damaged: "},
      {zero_bomb(3u << 20), 1u << 20, "synced database is damaged: it unpacks to more than 1048576 bytes"},
  };
  for (const auto& c : damaged) {
    auto r = maybe_gunzip(c.data, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), testing::StartsWith(c.error));
    // The check that reads through without keeping anything says the same.
    auto checked = check_unpacks(c.data, c.limit);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), r.error());
  }
  EXPECT_EQ(maybe_gunzip(zero_bomb(3u << 20), 4u << 20).value().size(), 3u << 20);
  // Unpacking to exactly the limit is allowed.
  EXPECT_TRUE(check_unpacks(zero_bomb(3u << 20), 3u << 20).ok());
  EXPECT_TRUE(check_unpacks(gz).ok());
  // The limit holds for gzip data only: these nine plain bytes pass with a limit of 1.
  EXPECT_TRUE(check_unpacks("plain tar", 1).ok());
}

// Pulled archives of every shape: what lands in the database's folder, what
// is refused, and that nothing is ever written outside it.
TEST(Extract, OnlyRegularFamilyFilesLandAndOnlyInTheFolder) {
  const std::string db_bytes = "main file bytes";
  struct Case {
    const char* what;
    std::string tar;
    const char* error;  // empty: success
    // Names expected in the database's folder afterwards. Refused archives must leave none, not
    // even a partial file.
    std::set<std::string> files;
  };
  // Folders in names are dropped, so "../../tolvane.db" lands as tolvane.db. Types 1, 2, 3 and 5
  // are hard link, symbolic link, character device and directory, and none of them counts as a
  // member. In the cut archive, 1500 bytes less the 512 of the header leave 988 of the promised
  // 3000. A side file without a main file isn't kept either.
  const std::vector<Case> cases = {
      {"folder parts and a foreign file",
       entry("some/dir/tolvane.db", '0', db_bytes) + entry("notes.txt", '0', "x") + end_of_archive(), "",
       {"tolvane.db"}},
      {"climbing and absolute names",
       entry("../../tolvane.db", '0', db_bytes) + entry("/etc/tolvane.db.wal", '0', "w") + end_of_archive(), "",
       {"tolvane.db", "tolvane.db.wal"}},
      {"a later entry of the same name wins",
       entry("tolvane.db", '0', "first") + entry("tolvane.db", '0', db_bytes) + end_of_archive(), "",
       {"tolvane.db"}},
      {"links and devices named like members",
       entry("tolvane.db", '2', "", "../outside/victim") + entry("tolvane.db.wal", '1', "", "../outside/victim") +
           entry("tolvane.db.shadow", '3', "") + entry("tolvane.db.tmp", '5', "") + end_of_archive(),
       "synced archive didn't contain a database", {}},
      {"no main file", entry("tolvane.db.wal", '0', "w") + end_of_archive(), "synced archive didn't contain a database",
       {}},
      {"cut short", (entry("tolvane.db", '0', std::string(3000, 'd')) + end_of_archive()).substr(0, 1500), "Truncated",
       {}},
      {"an entry claiming 16 GiB", entry("tolvane.db", '0', "", "", 16ull << 30) + end_of_archive(), "more than",
       {}},
      {"not an archive", "hello, this is not a tar archive", "Unrecognized archive format", {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "outside");
    // The link entries point here from the live folder, so following one would change this text.
    test::write_file(dir.file("outside/victim"), "untouched");
    const auto db = dir.file("live/tolvane.db");
    testing::internal::CaptureStderr();
    auto r = untar_over_database(db, c.tar);
    // Capturing ends before the assertions, since a failed ASSERT returns at once and would leave
    // stderr captured.
    const auto err = testing::internal::GetCapturedStderr();
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(test::read_file(db), db_bytes) << c.what;
    }
    EXPECT_EQ(fs::exists(dir.path() / "live") ? names_in(dir.path() / "live") : std::set<std::string>{}, c.files)
        << c.what;
    // The live folder is created even for a refused archive. Any further name here would mean that
    // something was written outside it.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"live", "outside"})) << c.what;
    EXPECT_EQ(names_in(dir.path() / "outside"), std::set<std::string>{"victim"}) << c.what;
    EXPECT_EQ(test::read_file(dir.file("outside/victim")), "untouched") << c.what;
    if (std::string(c.what).starts_with("folder parts")) {
      EXPECT_EQ(err, "[vexa] ignoring unexpected file in synced archive: notes.txt\n");
    }
  }
}

TEST(Extract, ForeignEntriesArePrintedAndLinksInTheFolderAreNotFollowed) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "live");
  test::write_file(dir.file("victim"), "untouched");
  const auto db = dir.file("live/tolvane.db");
  // Writing through this link would overwrite the victim, so extraction has to replace the link
  // itself with a regular file.
  fs::create_symlink(dir.file("victim"), db + ".wal");
  testing::internal::CaptureStderr();
  auto r = untar_over_database(db, entry("tolvane.db", '0', "m") + entry("x/notes.txt", '0', "n") +
                                       entry("tolvane.db.wal", '0', "w") + end_of_archive());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vexa] ignoring unexpected file in synced archive: x/notes.txt\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::is_symlink(db + ".wal"));
  EXPECT_EQ(test::read_file(db + ".wal"), "w");
  EXPECT_EQ(test::read_file(dir.file("victim")), "untouched");
}

// GNU tar stores a file with holes as a sparse entry; it reads back whole.
TEST(Extract, ReadsGnuSparseEntries) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "src");
  const auto src = dir.file("src/tolvane.db");
  // Gives a file of 3 MiB and 3 bytes, with text at both ends and a hole between.
  ASSERT_TRUE(
      command_output("printf start > '" + src + "' && truncate -s 3M '" + src + "' && printf end >> '" + src + "'"));
  ASSERT_TRUE(command_output("tar --sparse --format=gnu -C '" + dir.file("src") + "' -cf '" +
                             dir.file("sparse.tar") + "' tolvane.db"));
  const std::string tar = test::read_file(dir.file("sparse.tar"));
  // Byte 156 is the entry type. Without this check a plain entry would pass and prove nothing
  // about sparse ones.
  EXPECT_EQ(tar[156], 'S') << "GNU tar did not write a sparse entry";
  const auto db = dir.file("live/tolvane.db");
  auto r = untar_over_database(db, tar);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(test::read_file(db) == test::read_file(src));
}
