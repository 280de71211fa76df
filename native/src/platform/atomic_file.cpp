/*
 * Replaces a file in one step by preparing the full content under a neighbouring name and renaming
 * it into place. The order carries the guarantee: content synced, descriptor closed, rename, then
 * the folder synced so that the new name itself survives a crash. Descriptors are held by Fd,
 * which closes them on early returns.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolvane::atomic_file {

namespace {

// Sole owner of a descriptor; copying is off because two owners would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (a late write error) is seen.
  int close() {
    int r = ::close(fd_);
    // Marks it closed so the destructor doesn't close the number again, which may by then belong
    // to another file.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Error io_error(const std::string& what, const std::filesystem::path& p, int err) {
  return Error{what + " " + p.string() + ": " + std::strerror(err)};
}

}  // namespace

Status write(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{"couldn't create " + folder.string() + ": " + ec.message()};

  // Same folder as the target, because rename can't cross file systems.
  auto tmp = target;
  tmp += ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return io_error("couldn't create", tmp, errno);
    // A temporary file left by an earlier run keeps its own mode: set it.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return io_error("couldn't set the mode of", tmp, errno);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        // Interrupted by a signal before anything was written: try again.
        if (errno == EINTR) continue;
        int err = errno;
        ::unlink(tmp.c_str());
        return io_error("couldn't write", tmp, err);
      }
      // A write may take only part of the bytes; go on with the rest.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
      // Saved before unlink, which may change errno.
      int err = errno;
      ::unlink(tmp.c_str());
      return io_error("couldn't write", tmp, err);
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error("couldn't replace", target, err);
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return io_error("couldn't sync the folder", folder, errno);
  return {};
}

}  // namespace tolvane::atomic_file
