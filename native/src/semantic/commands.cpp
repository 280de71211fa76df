/*
 * Carries out the page's commands on the shared SemanticState and turns the results into JSON.
 * Commands that change a setting go through update_settings and then save_settings, and most
 * answer with a fresh semantic_status. Enabling runs in a fixed order: download if needed, load,
 * embed the watchlist, and only then set the enabled flag. The state's downloading flag keeps two
 * downloads from overlapping and blocks a change of link meanwhile.
 */
#include "semantic/commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/url.hpp"
#include "platform/white_space.hpp"

namespace tolvane::semantic {
namespace {

namespace fs = std::filesystem;

// The size test guards the subtraction: with a longer tail it would wrap around and substr would
// throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Prints the float in its shortest form and reads that text back as a double, so the JSON writer
// sees 0.18 and not the widened float. NaN and infinity become null, as JSON has no number for
// them.
Json float_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the text is bounded by written.ptr before strtod reads
  // it.
  return Json(std::strtod(std::string(text, written.ptr).c_str(), nullptr));
}

Json to_json(const SemanticStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["downloaded"] = s.downloaded;
  j["loaded"] = s.loaded;
  j["downloading"] = s.downloading;
  j["threshold"] = float_json(s.threshold);
  j["terms"] = s.terms;
  j["model_url"] = s.model_url;
  j["model_url_is_default"] = s.model_url_is_default;
  return j;
}

Json to_json(const std::vector<SemanticMatch>& matches) {
  Json list = Json::array();
  for (const auto& m : matches) {
    Json j = Json::object();
    j["term"] = m.term;
    j["score"] = float_json(m.score);
    list.push_back(std::move(j));
  }
  return list;
}

// Reduces a link to a base without a trailing slash, to which download_model adds "/" and a file
// name. A link to one of the model's files is cut back to its folder, and repository page links
// are rewritten to their "resolve" form.
Result<std::string> normalize_model_url(std::string_view link) {
  const std::string_view trimmed = trim_white_space(link);
  if (trimmed.empty()) return std::string();
  const std::string invalid = "\"" + std::string(trimmed) + "\" isn't a valid link.";
  auto url = url::parse(trimmed);
  if (!url) return fail(invalid);
  if (url->scheme() != "https") return fail("The link has to start with https://");
  if (!url->has_host() || url->hostname().empty()) return fail(invalid);

  std::string base = url->origin() + url->pathname();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The slash is part of the tail, so only a whole last segment is cut: "/files/config.json"
  // becomes "/files", while "/files/myconfig.json" stays.
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors", "model.fp16.safetensors"}) {
    const std::string tail = std::string("/") + name;
    if (ends_with(base, tail)) {
      base.resize(base.size() - tail.size());
      break;
    }
  }
  // Splits the path and skips empty pieces, so "/org//model/" gives "org" and "model". The pieces
  // come from the full path, not from the shortened base.
  std::vector<std::string> segments;
  {
    const std::string& path = url->pathname();
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (slash > start) segments.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
  }
  const auto tree = std::find(segments.begin(), segments.end(), "tree");
  if (tree != segments.end()) {
    // A repository's browse link to a branch stands for that branch's files.
    if (tree - segments.begin() == 2 && segments.size() >= 4) {
      // "/org/model/tree/dev/sub" becomes "/org/model/resolve/dev": what follows the branch
      // segment is dropped.
      base = url->origin() + "/" + segments[0] + "/" + segments[1] + "/resolve/" + segments[3];
    }
  } else if (segments.size() == 2 && (url->hostname() == MODEL_HUB_HOST || url->hostname() == MODEL_HUB_MIRROR_HOST)) {
    // A bare "/org/model" on either hub host names no branch, so main is taken. On other hosts a
    // two-part path is left as it is.
    base += "/resolve/main";
  }
  // The default link is stored as empty text, so semantic_status reports it as the default even
  // when the user typed it out.
  if (base == DEFAULT_MODEL_URL) return std::string();
  return base;
}

SemanticStatus semantic_status(const SemanticState& state) {
  // One copy of the settings, so that the enabled flag, threshold and link in the answer belong
  // together.
  const Settings settings = state.settings();
  SemanticStatus s;
  s.enabled = settings.enabled;
  s.threshold = settings.threshold;
  s.downloaded = state.model_downloaded();
  s.loaded = state.loaded();
  s.downloading = state.is_downloading();
  s.terms = state.term_count();
  s.model_url_is_default = settings.model_url.empty();
  s.model_url = settings.model_url.empty() ? std::string(DEFAULT_MODEL_URL) : settings.model_url;
  return s;
}

SemanticStatus semantic_disable(SemanticState& state) {
  state.update_settings([](Settings& s) { s.enabled = false; });
  state.save_settings();
  state.unload();
  state.clear_terms();
  return semantic_status(state);
}

// Disables first, so the model is unloaded before its files go. The list includes the
// half-precision weights, which MODEL_FILES leaves out. Removal errors are dropped; the returned
// status asks the state afresh whether the model is there.
SemanticStatus semantic_delete_model(SemanticState& state) {
  (void)semantic_disable(state);
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors", "model.fp16.safetensors"}) {
    std::error_code ec;
    fs::remove(state.model_dir() / name, ec);
  }
  return semantic_status(state);
}

Result<SemanticStatus> semantic_set_model_url(SemanticState& state, std::string_view link) {
  if (state.downloading().load()) return fail("Wait for the current download to finish first.");
  auto normalized = normalize_model_url(link);
  if (!normalized) return fail(normalized.error());
  state.update_settings([&](Settings& s) { s.model_url = std::move(*normalized); });
  state.save_settings();
  return semantic_status(state);
}

// Returns the value kept, not the one asked for: 1.7 is stored and returned as 1.0. This relies on
// update_settings running the callback before it returns.
float semantic_set_threshold(SemanticState& state, float threshold) {
  float stored = 0;
  state.update_settings([&](Settings& s) {
    s.threshold = std::clamp(threshold, 0.0f, 1.0f);
    stored = s.threshold;
  });
  state.save_settings();
  return stored;
}

Result<std::vector<SemanticMatch>> semantic_test(const AppHandle& app, const std::shared_ptr<SemanticState>& state,
                                                 std::string text) {
  // The job holds its own shared_ptr and text. Two results are nested: the outer one tells whether
  // the job ran, the inner one whether scoring worked.
  auto joined = app.runtime().spawn_blocking([state, text = std::move(text)] { return state->scores(text); }).join();
  if (!joined) return fail(joined.error());
  return std::move(*joined);
}

Result<SemanticStatus> semantic_enable(const AppHandle& app, const std::shared_ptr<SemanticState>& state,
                                       const DownloadOptions& options) {
  if (!state->model_downloaded()) {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
    // only one goes on to download.
    if (state->downloading().exchange(true)) return fail("The model is already downloading.");
    std::string base = state->settings().model_url;
    if (base.empty()) base = DEFAULT_MODEL_URL;
    Status downloaded = download_model(app, state->model_dir(), base, options);
    state->downloading().store(false);
    if (!downloaded) return fail(downloaded.error());
  }
  auto job = app.runtime().spawn_blocking([state, app]() -> Status {
    if (!state->loaded()) {
      if (auto loaded = state->load(); !loaded) {
        // download_model skips files that are present, so files that fail to load must go, or a
        // later download would keep them.
        for (const char* name : MODEL_FILES) {
          std::error_code ec;
          fs::remove(state->model_dir() / name, ec);
        }
        return fail("Could not load the model: " + loaded.error());
      }
    }
    // A database closed for a swap is not an empty watchlist: the terms in
    // force stay until it can be read.
    if (auto watchlist = read_watchlist(app)) state->set_terms(*watchlist);
    return {};
  });
  auto joined = job.join();
  if (!joined) return fail(joined.error());
  if (!*joined) return fail(joined->error());
  // Reached only when the job succeeded, so a failed download or load leaves the saved enabled
  // setting as it was.
  state->update_settings([](Settings& s) { s.enabled = true; });
  state->save_settings();
  return semantic_status(*state);
}

}  // namespace tolvane::semantic
