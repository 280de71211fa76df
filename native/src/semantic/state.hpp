#pragma once
// The watchlist matcher's shared state: its settings (semantic.json beside
// the model files), the loaded sentence model, the embedded watchlist terms,
// and the meaning check that the listener hands posts to.
//
// One object for the whole run, held by shared pointer: the commands, the
// listener's check task, the blocking-pool jobs and the taste model all keep
// references. Lock order, where locks nest at all: settings, model slot, terms.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "semantic/embedder.hpp"
#include "shell/app.hpp"

namespace tolvane::semantic {

// The hub that serves the public model, a mirror of it, and the download
// base used while no link of the user's own is set.
inline constexpr std::string_view MODEL_HUB_HOST = "huggingface.co";
inline constexpr std::string_view MODEL_HUB_MIRROR_HOST = "hf-mirror.com";
inline constexpr std::string_view DEFAULT_MODEL_URL =
    "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main";

struct Settings {
  bool enabled = false;
  float threshold = 0.18f;
  std::string model_url;  // empty: DEFAULT_MODEL_URL
};

// semantic.json: a whole valid file or the defaults, nothing in between.
Settings read_settings(std::string_view text);
std::string write_settings(const Settings& settings);

struct SemanticMatch {
  std::string term;
  float score = 0;
};

// A post the listener would capture if its text matches by meaning: the
// poster and the text (for the match block) and the delivery of the capture.
struct PendingCapture {
  std::string did;
  std::string text;
  Task deliver;
};

// The text without its link words (words starting with http://, https://
// or www., in any case), words joined by one space.
std::string strip_links(std::string_view text);
// Watchlist text to terms: split at commas and line feeds, trimmed,
// lowercased, empty pieces dropped; order and duplicates kept.
std::vector<std::string> parse_terms(std::string_view watchlist);

// The stored watchlist text, or nullopt when it cannot be read now (the
// database is closed for a swap, or the read failed): callers then keep the
// terms they have rather than take an empty watchlist.
std::optional<std::string> read_watchlist(const AppHandle& app);

class SemanticState : public std::enable_shared_from_this<SemanticState> {
 public:
  // model_dir = <app data>/models/all-MiniLM-L6-v2; settings read from there.
  static std::shared_ptr<SemanticState> create(const std::filesystem::path& app_data_dir);

  const std::filesystem::path& model_dir() const { return model_dir_; }

  Settings settings() const;
  template <class F>
  void update_settings(F&& change) {
    std::unique_lock lock(settings_mutex_);
    change(settings_);
  }
  void save_settings() const;

  Status load();
  bool loaded() const;
  bool active() const;
  bool model_downloaded() const;
  Result<std::shared_ptr<const Embedder>> embedder_or_load() const;
  std::shared_ptr<const Embedder> model() const;
  void unload();

  // Start-up: when enabled and downloaded, loads the model and embeds the
  // stored watchlist on the blocking pool; returns at once.
  void init(const AppHandle& app);

  void set_terms(std::string_view watchlist);
  void clear_terms();
  std::size_t term_count() const;

  Result<std::vector<SemanticMatch>> scores(std::string_view text) const;

  // Starts one meaning check of the post on the run time unless the matcher
  // is inactive or a check is in flight (then the post is skipped, not
  // queued). True when a check was started.
  bool check_in_background(Runtime& runtime, std::string text, PendingCapture next);

  std::atomic<bool>& downloading() { return downloading_; }
  bool is_downloading() const { return downloading_.load(); }
  // Puts a loaded model in place (what load() does after loading).
  void install_model(std::shared_ptr<const Embedder> model);
  bool checking() const { return checking_.load(); }

 private:
  explicit SemanticState(std::filesystem::path model_dir, Settings settings)
      : model_dir_(std::move(model_dir)), settings_(std::move(settings)) {}

  // The best term when it reaches the threshold; none while another
  // blocking check holds the gate.
  std::optional<SemanticMatch> blocking_check(std::string_view text) const;
  void run_check(Runtime& runtime, std::string text, PendingCapture next);

  const std::filesystem::path model_dir_;
  mutable std::shared_mutex settings_mutex_;
  Settings settings_;
  mutable std::shared_mutex model_mutex_;
  std::shared_ptr<const Embedder> model_;
  mutable std::shared_mutex terms_mutex_;
  std::vector<std::pair<std::string, Vector>> terms_;
  mutable std::mutex check_gate_;
  std::atomic<bool> checking_{false};
  std::atomic<bool> downloading_{false};
};

}  // namespace tolvane::semantic
