/*
 * Fetches the model's files over HTTP into the model folder and reports progress to the page. A
 * first pass asks for every size, and a second streams each absent file into its ".part" sibling
 * and renames it. The byte count runs across all files, so progress describes the whole model and
 * not one file. A failure ends the call, but files already renamed stay and are skipped next time.
 */
#include "semantic/download.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/http.hpp"

namespace tolvane::semantic {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kProgressStep = 524'288;

void emit_progress(const AppHandle& app, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json payload = Json::object();
  payload["downloaded"] = downloaded;
  payload["total"] = total ? Json(*total) : Json(nullptr);
  (void)app.emit("semantic-download-progress", payload);  // a lost event changes nothing
}

// The client's text for an answer that is not a success.
std::string status_error(long status, const std::string& url) {
  // Each kind carries its own trailing space, so 404 starts "HTTP status client error (" and 302
  // starts "HTTP status (" without a double space.
  const char* kind = status >= 400 && status <= 499   ? "client error "
                     : status >= 500 && status <= 599 ? "server error "
                                                      : "";
  return "HTTP status " + std::string(kind) + "(" + http::status_text(status) + ") for url (" + url + ")";
}

// Reads errno, so it must be called right after the failing call, before another library call can
// overwrite it.
std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::generic_category().message(errno);
}

// A ".part" file open for writing, closed on every path.
struct PartFile {
  // Null means not opened yet or already closed; the destructor then does nothing.
  std::FILE* file = nullptr;
  ~PartFile() {
    if (file) std::fclose(file);
  }
};

}  // namespace

Status download_model(const AppHandle& app, const fs::path& model_dir, const std::string& base_url,
                      const DownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) return fail(ec.message());

  // All sizes first: a wrong link fails before anything is fetched.
  std::optional<std::uint64_t> total = 0;
  for (const char* name : MODEL_FILES) {
    http::Request head;
    head.method = http::Method::Head;
    head.url = base_url + "/" + name;
    head.https_redirects_only = options.https_redirects_only;
    auto answer = http::send(head);
    if (!answer) return fail("Download failed: " + answer.error());
    if (!answer->success()) {
      return fail("Download failed: " + base_url + "/" + name + " answered " + http::status_text(answer->status) +
                  " - check the model download link.");
    }
    // One missing length makes the total unknown for good: after sizes 600 and none, a third of
    // 900 can't revive it, and the page gets null.
    if (total && answer->content_length) {
      *total += *answer->content_length;
    } else {
      total.reset();
    }
  }

  std::uint64_t downloaded = 0;
  for (const char* name : MODEL_FILES) {
    const fs::path target = model_dir / name;
    if (fs::is_regular_file(target, ec)) {
      const auto size = fs::file_size(target, ec);
      // The total covers files already present, so their sizes count as downloaded. A size that
      // can't be read adds 0.
      downloaded += ec ? 0 : size;
      continue;
    }
    const fs::path part = model_dir / (std::string(name) + ".part");
    http::Request get;
    get.url = base_url + "/" + name;
    get.https_redirects_only = options.https_redirects_only;
    get.total_timeout = std::chrono::milliseconds(0);
    get.stall_timeout = options.stall_timeout;
    PartFile out;
    // Count at this file's last progress event. From 0, reaching exactly 524,288 bytes sends
    // nothing; one byte more sends an event and moves the mark there.
    std::uint64_t mark = 0;
    // Errors of our own (the file system) keep their text; the client's get a prefix.
    std::optional<std::string> local_error;
    auto answer = http::send_streaming(
        get,
        [&](const http::Response& response) -> Status {
          // Only a success is a model file: a redirect left unfollowed or
          // any other status is never saved.
          if (!response.success()) return fail(status_error(response.status, response.url));
          out.file = std::fopen(part.c_str(), "wb");
          if (!out.file) {
            local_error = errno_text("couldn't create", part);
            return fail(*local_error);
          }
          return {};
        },
        [&](std::string_view chunk) -> Status {
          if (std::fwrite(chunk.data(), 1, chunk.size(), out.file) != chunk.size()) {
            local_error = errno_text("couldn't write", part);
            return fail(*local_error);
          }
          downloaded += chunk.size();
          if (downloaded > mark + kProgressStep) {
            emit_progress(app, downloaded, total);
            mark = downloaded;
          }
          return {};
        });
    // Checked before the client's answer, because a failed callback also ends the transfer and its
    // message would otherwise get the download prefix.
    if (local_error) return fail(*local_error);
    if (!answer) return fail("Download failed: " + answer.error());
    if (!out.file) return fail("Download failed: " + status_error(answer->status, answer->url));
    // fclose writes out what is still buffered, so a full disk may show only here. The pointer is
    // cleared at once, or the destructor would close the file a second time.
    const bool closed = std::fclose(out.file) == 0;
    out.file = nullptr;
    if (!closed) return fail(errno_text("couldn't write", part));
    // The final name appears only after the whole body was written and closed. A ".part" left by a
    // failure is emptied by the next attempt's "wb".
    fs::rename(part, target, ec);
    if (ec) return fail(ec.message());
  }
  // Reports the end count, which the stepwise events may have stopped short of, and also covers a
  // run where nothing was fetched.
  emit_progress(app, downloaded, total);
  return {};
}

}  // namespace tolvane::semantic
