#include "storage/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "storage/big_buffer.hpp"
#include "storage/family.hpp"

namespace tolvane::storage {

namespace {

constexpr std::size_t kBlock = 512;

std::string sys_error(int err) { return std::strerror(err); }

// Octal with a NUL at the end, as tar's numeric fields are written.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

// A GNU ustar header for a regular file. Sizes beyond the eleven octal
// digits take GNU's base-256 form.
std::array<char, kBlock> file_header(const std::string& name, std::uint64_t size) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), name.size());
  put_octal(h.data() + 100, 8, 0600);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  if (size < (std::uint64_t{1} << 33)) {
    put_octal(h.data() + 124, 12, size);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  put_octal(h.data() + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar  ", 8);  // GNU magic and version
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 7, "%06o", sum);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Appends the whole file at path to out, read through one descriptor.
Status append_file(std::string& out, const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sys_error(errno));
  const std::size_t start = out.size();
  out.resize(start + size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + start + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      ::close(fd);
      return fail(err != 0 ? sys_error(err) : "the file shrank while it was read");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// The last component of an entry's path, with trailing slashes dropped;
// empty for a path that has none (".", "..", "/").
std::string final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// What a pulled payload unpacks to, a slice at a time: gzip data is
// inflated into one buffer of its own, so that reading a whole archive
// holds that buffer and never the unpacked archive; anything else is
// handed over in one slice as it is (it is in memory already). Damage and
// more than `limit` unpacked bytes are errors, found while reading.
class Unpacked {
 public:
  Unpacked(std::string_view payload, std::size_t limit) : in_(payload), gzip_(is_gzip(payload)), limit_(limit) {}
  ~Unpacked() {
    if (started_) inflateEnd(&z_);
  }
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;

  // The next slice; empty at the end. "synced database is damaged: {}".
  Result<std::string_view> next() {
    if (done_) return std::string_view();
    if (!gzip_) {
      done_ = true;
      return in_;
    }
    if (!started_) {
      if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail("synced database is damaged: decompressor failed to start");
      started_ = true;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      in_left_ = in_.size();
      buffer_.resize(kSlice);
    }
    for (;;) {
      // zlib counts in 32 bits: feed in slices.
      if (z_.avail_in == 0 && in_left_ > 0) {
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left_, 1u << 30));
        in_left_ -= z_.avail_in;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      z_.avail_out = static_cast<uInt>(buffer_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = buffer_.size() - z_.avail_out;
      produced_ += got;
      if (produced_ > limit_) {
        return fail("synced database is damaged: it unpacks to more than " + std::to_string(limit_) + " bytes");
      }
      if (rc == Z_STREAM_END) {
        done_ = true;
        return std::string_view(buffer_.data(), got);
      }
      if (rc == Z_BUF_ERROR && z_.avail_in == 0 && in_left_ == 0) {
        return fail("synced database is damaged: unexpected end of file");
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail("synced database is damaged: " + std::string(z_.msg != nullptr ? z_.msg : "corrupt deflate stream"));
      }
      if (got > 0) return std::string_view(buffer_.data(), got);
    }
  }

 private:
  static constexpr std::size_t kSlice = 256u << 10;

  std::string_view in_;
  bool gzip_;
  std::size_t limit_;
  bool started_ = false;
  bool done_ = false;
  z_stream z_{};
  std::size_t in_left_ = 0;
  std::size_t produced_ = 0;
  std::string buffer_;
};

// A tar reader over an unpacked stream; an unpacking error reads as the
// archive's error.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  bool open(Unpacked& source) {
    archive_read_support_format_tar(a);
    return archive_read_open(a, &source, nullptr, &read_slice, nullptr) == ARCHIVE_OK;
  }
  std::string error() const {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unreadable archive";
  }

 private:
  static la_ssize_t read_slice(archive* a, void* data, const void** buffer) {
    auto slice = static_cast<Unpacked*>(data)->next();
    if (!slice) {
      archive_set_error(a, EIO, "%s", slice.error().c_str());
      return -1;
    }
    *buffer = slice->data();
    return static_cast<la_ssize_t>(slice->size());
  }
};

// Creates the file (never through a link: anything standing at the path
// has been removed with the family, so O_EXCL refuses whatever appeared
// since), writes the entry's data blocks at their offsets and starts
// writing it out. Nothing waits for the disk here: while the old family's
// backup exists a crash restores it whatever the new files hold, and the
// discard of that backup syncs the new files first (family.hpp). The
// engine opens the new files meanwhile.
Status write_entry(const std::string& path, archive* a, la_int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_error(errno));
  auto failed = [fd](std::string error) {
    ::close(fd);
    return Status(fail(std::move(error)));
  };
  const void* block = nullptr;
  std::size_t block_size = 0;
  la_int64_t offset = 0;
  int rc;
  while ((rc = archive_read_data_block(a, &block, &block_size, &offset)) == ARCHIVE_OK) {
    const char* data = static_cast<const char*>(block);
    while (block_size > 0) {
      ssize_t n = ::pwrite(fd, data, block_size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(sys_error(errno));
      data += n;
      block_size -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  if (rc != ARCHIVE_EOF) return failed(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
  // A hole at the end of a sparse entry has no block: the size covers it.
  if (::ftruncate(fd, size) != 0) return failed(sys_error(errno));
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) return fail(sys_error(errno));
  return {};
}

}  // namespace

Result<std::string> tar_database(const std::string& db_path) {
  // Members are archived only as regular files, never through a link: a main
  // file that is anything else would make an archive without a database.
  struct stat main_st{};
  if (::lstat(db_path.c_str(), &main_st) != 0) return fail("local database file not found");
  if (!S_ISREG(main_st.st_mode)) return fail("local database file is not a regular file");
  // The whole archive is one allocation: growing it while appending a large
  // member would hold two copies at once.
  std::size_t total = 2 * kBlock;
  for (const auto& member : db_family_paths(db_path)) {
    struct stat st{};
    if (::lstat(member.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += kBlock + (static_cast<std::size_t>(st.st_size) + kBlock - 1) / kBlock * kBlock;
    }
  }
  std::string out;
  reserve_big(out, total);
  for (const auto& member : db_family_paths(db_path)) {
    struct stat st{};
    if (::lstat(member.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = std::filesystem::path(member).filename().string();
    if (name.empty() || name == "." || name == "..") return fail("invalid database path");
    if (name.size() > 100) return fail("failed to archive database: file name too long: " + name);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto header = file_header(name, size);
    out.append(header.data(), header.size());
    if (auto appended = append_file(out, member, size); !appended) {
      return fail("failed to archive database: " + appended.error());
    }
    out.append((kBlock - size % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

Result<std::string> gzip(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(z.msg != nullptr ? z.msg : "compressor failed to start");
  }
  // Time 0, no name, operating system 255: the same bytes give the same
  // archive on every machine.
  gz_header header{};
  header.os = 255;
  if (deflateSetHeader(&z, &header) != Z_OK) {
    deflateEnd(&z);
    return fail("compressor refused its header");
  }
  // Database pages compress well: start at a quarter and grow, rather than
  // touching a buffer as large as the input.
  std::string out = big_buffer(bytes.size() / 4 + (1u << 16));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = 0;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = 0;
  // zlib counts in 32 bits: feed and drain in slices.
  std::size_t in_left = bytes.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
      in_left -= z.avail_in;
    }
    const std::size_t out_used = reinterpret_cast<char*>(z.next_out) - out.data();
    if (out_used == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_used);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - out_used, 1u << 30));
    rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string error = z.msg != nullptr ? z.msg : "compression failed";
      deflateEnd(&z);
      return fail(error);
    }
  }
  out.resize(reinterpret_cast<char*>(z.next_out) - out.data());
  deflateEnd(&z);
  return out;
}

Result<std::string> maybe_gunzip(std::string bytes, std::size_t limit) {
  if (!is_gzip(bytes)) return bytes;
  // The trailer's last four bytes give the size modulo 2^32: a hint for one
  // allocation.
  std::size_t hint = 0;
  if (bytes.size() >= 4) {
    for (int i = 1; i <= 4; ++i) hint = (hint << 8) | static_cast<unsigned char>(bytes[bytes.size() - i]);
  }
  if (hint == 0 || hint >= limit) hint = std::max<std::size_t>(bytes.size() * 4, 1u << 16);
  std::string out;
  reserve_big(out, std::min(limit, hint));
  Unpacked source(bytes, limit);
  for (;;) {
    auto slice = source.next();
    if (!slice) return fail(slice.error());
    if (slice->empty()) return out;
    out.append(*slice);
  }
}

Status check_unpacks(std::string_view payload, std::size_t limit) {
  Unpacked source(payload, limit);
  for (;;) {
    auto slice = source.next();
    if (!slice) return fail(slice.error());
    if (slice->empty()) return {};
  }
}

Status untar_over_database(const std::string& db_path, std::string_view archive) {
  auto folder = family_folder(db_path);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail(ec.message());
  remove_family(db_path);
  const auto names = db_family_names(db_path);

  // First pass: which entry gives each member (a later one of the same name
  // wins), with every header and all data checked, before anything is
  // written: a damaged archive writes nothing, and the main file can be
  // written first whatever the archive's order (see family.hpp).
  std::map<std::string, std::size_t> chosen;  // name -> entry index
  std::size_t unpacked = 0;
  {
    Unpacked source(archive, kMaxUnpackedBytes);
    ArchiveReader reader;
    if (!reader.open(source)) return fail(reader.error());
    for (std::size_t index = 0;; ++index) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(reader.a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(reader.error());
      const char* raw_path = archive_entry_pathname(entry);
      if (raw_path == nullptr) return fail("archive entry has an unreadable path");
      const std::string path = raw_path;
      const std::string name = final_component(path);
      const bool family_name = !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
      // Only regular files land on disk: a link or a device named like a
      // member is skipped like any other foreign entry.
      const bool regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                           archive_entry_symlink(entry) == nullptr;
      if (!family_name || !regular) {
        std::fprintf(stderr, "[vexa] ignoring unexpected file in synced archive: %s\n", path.c_str());
      } else {
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || static_cast<std::uint64_t>(size) > kMaxUnpackedBytes - unpacked) {
          return fail("failed to extract synced database: the archive unpacks to more than " +
                      std::to_string(kMaxUnpackedBytes) + " bytes");
        }
        unpacked += static_cast<std::size_t>(size);
        chosen[name] = index;
      }
      // Reading through the data (not skipping it) finds a cut-short entry.
      const void* block = nullptr;
      std::size_t block_size = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(reader.a, &block, &block_size, &offset)) == ARCHIVE_OK) {
      }
      if (rc != ARCHIVE_EOF) return fail(reader.error());
    }
  }
  if (!chosen.contains(names.front())) return fail("synced archive didn't contain a database");

  // Then each member in family order, main file first, its data blocks
  // written where they belong (holes of sparse entries stay holes). The
  // main file's name is on disk before any side file is created, so that a
  // side file without a backup is never a new one beside an absent main
  // file (family.hpp).
  const auto dir = std::filesystem::path(*folder);
  bool main_written = false;
  for (const auto& name : names) {
    auto it = chosen.find(name);
    if (it == chosen.end()) continue;
    if (main_written) {
      if (auto synced = sync_path(*folder, true); !synced) {
        return fail("failed to extract synced database: " + synced.error());
      }
      main_written = false;
    }
    Unpacked source(archive, kMaxUnpackedBytes);
    ArchiveReader reader;
    if (!reader.open(source)) return fail(reader.error());
    archive_entry* entry = nullptr;
    for (std::size_t index = 0; index <= it->second; ++index) {
      if (archive_read_next_header(reader.a, &entry) < ARCHIVE_WARN) return fail(reader.error());
    }
    if (auto written = write_entry((dir / name).string(), reader.a, archive_entry_size(entry)); !written) {
      return fail("failed to extract synced database: " + written.error());
    }
    main_written = name == names.front();
  }
  if (auto synced = sync_path(*folder, true); !synced) return fail("failed to extract synced database: " + synced.error());
  return {};
}

}  // namespace tolvane::storage
