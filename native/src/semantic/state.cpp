/*
 * Scores texts against the terms of a watchlist by comparing embeddings, and holds the settings,
 * model and term vectors this needs. A model must be installed before set_terms, which embeds the
 * terms with it; init does both in that order on the blocking pool. A background check runs from
 * check_in_background through run_check to blocking_check and scores, and a match is printed
 * before its delivery is spawned. Settings, model and terms have a mutex each, and checking_ lets
 * one background check run at a time.
 */
#include "semantic/state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include "database/database.hpp"
#include "platform/atomic_file.hpp"
#include "platform/white_space.hpp"
#include "semantic/model_json.hpp"

namespace tolvane::semantic {
namespace {

namespace fs = std::filesystem;

constexpr char kSettingsFile[] = "semantic.json";

bool regular_file(const fs::path& path) {
  // The error_code overload turns a file system error into false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Code points of UTF-8 text with their byte ranges; bytes that are not
// UTF-8 read as single non-space characters.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c;
    std::int32_t next = static_cast<std::int32_t>(i);
    // U8_NEXT moves past at least one byte even on ill-formed input, where c comes out negative,
    // so the loop ends.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next, static_cast<std::int32_t>(text.size()), c);
    f(c, i, static_cast<std::size_t>(next));
    i = static_cast<std::size_t>(next);
  }
}

std::string lowercase(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language, such as the Turkish rules
  // for the letter i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// A total order on floats: -NaN, -inf ... -0, +0 ... +inf, +NaN.
std::uint32_t order_key(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // The bits of negative floats grow as the value falls, so they are flipped; the others get the
  // top bit to sort above them. -2, -1 and 1 become 0x3FFFFFFF, 0x407FFFFF and 0xBF800000.
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace

// All or nothing: a missing or mistyped enabled or threshold gives the defaults for every field,
// and so does a model_url that is not a string. Only model_url may be absent.
Settings read_settings(std::string_view text) {
  auto parsed = model_json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  const auto& j = *parsed;
  auto enabled = j.find("enabled");
  auto threshold = j.find("threshold");
  if (enabled == j.end() || !enabled->is_boolean()) return {};
  if (threshold == j.end() || !threshold->is_number()) return {};
  Settings s;
  s.enabled = enabled->get<bool>();
  s.threshold = static_cast<float>(threshold->get<double>());
  if (auto url = j.find("model_url"); url != j.end()) {
    if (!url->is_string()) return {};
    s.model_url = url->get<std::string>();
  }
  return s;
}

std::string write_settings(const Settings& settings) {
  char number[32];
  // to_chars writes the shortest text that reads back as the same float, with a decimal point
  // whatever the locale.
  auto written = std::to_chars(number, number + sizeof number, settings.threshold);
  // Goes through the JSON library for escaping; bytes that are not UTF-8 are replaced in dump
  // below rather than making it throw.
  nlohmann::json url = settings.model_url;
  return std::string("{\"enabled\":") + (settings.enabled ? "true" : "false") + ",\"threshold\":" +
         std::string(number, written.ptr) + ",\"model_url\":" + url.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

std::string strip_links(std::string_view text) {
  std::string out;
  std::size_t word_start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    std::string_view word = text.substr(word_start, end - word_start);
    word_start = std::string::npos;
    std::string lower;
    for (std::size_t i = 0; i < std::min<std::size_t>(word.size(), 8); ++i) {
      const char c = word[i];
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    const std::string_view l = lower;
    if (l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("www.", 0) == 0) return;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  };
  for_each_char(text, [&](UChar32 c, std::size_t begin, std::size_t) {
    if (is_white_space(static_cast<char32_t>(c))) {
      flush(begin);
    } else if (word_start == std::string::npos) {
      word_start = begin;
    }
  });
  // The last word has no white space after it to end it.
  flush(text.size());
  return out;
}

std::vector<std::string> parse_terms(std::string_view watchlist) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  // Running one past the end treats the end as a separator. "AI, ,Rust" gives "ai" and "rust": the
  // blank piece is dropped, while duplicates are kept.
  for (std::size_t i = 0; i <= watchlist.size(); ++i) {
    if (i < watchlist.size() && watchlist[i] != ',' && watchlist[i] != '\n') continue;
    std::string_view piece = trim_white_space(watchlist.substr(start, i - start));
    if (!piece.empty()) terms.push_back(lowercase(piece));
    start = i + 1;
  }
  return terms;
}

std::optional<std::string> read_watchlist(const AppHandle& app) {
  auto db = app.state<DbState>();
  if (!db) return std::nullopt;
  auto read = db->with_conn([](GraphConnection& conn) { return database::get_config(conn, "watchlist"); });
  if (!read || !read->ok()) return std::nullopt;
  return std::move(read->value());
}

std::shared_ptr<SemanticState> SemanticState::create(const fs::path& app_data_dir) {
  fs::path dir = app_data_dir / "models" / "all-MiniLM-L6-v2";
  Settings settings;
  if (auto text = model_json::read_file(dir / kSettingsFile, 1u << 20)) settings = read_settings(*text);
  return std::shared_ptr<SemanticState>(new SemanticState(std::move(dir), std::move(settings)));
}

Settings SemanticState::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void SemanticState::save_settings() const {
  // Works on a copy, so settings_mutex_ is not held during the disk write.
  const Settings copy = settings();
  std::error_code ec;
  fs::create_directories(model_dir_, ec);
  // Written whole or not at all: a crash mid-write keeps the old settings.
  (void)atomic_file::write(model_dir_ / kSettingsFile, write_settings(copy), 0644);
}

// On failure the model already installed stays in use.
Status SemanticState::load() {
  auto loaded = Embedder::load(model_dir_);
  if (!loaded) return fail(loaded.error());
  install_model(std::move(*loaded));
  return {};
}

void SemanticState::install_model(std::shared_ptr<const Embedder> model) {
  std::shared_ptr<const Embedder> previous;
  {
    std::unique_lock lock(model_mutex_);
    previous = std::exchange(model_, std::move(model));
  }
  // `previous` is released here, outside the lock, unless a check still holds it.
}

// Returns a counted reference, so a caller can embed without the lock and keeps its model even if
// another is installed meanwhile.
std::shared_ptr<const Embedder> SemanticState::model() const {
  std::shared_lock lock(model_mutex_);
  return model_;
}

bool SemanticState::loaded() const { return model() != nullptr; }

// The terms stay stored, but without a model active() is false and scores() fails.
void SemanticState::unload() {
  install_model(nullptr);
}

// The three answers come from separate locks and may be stale by the time they are used, which is
// why run_check asks again.
bool SemanticState::active() const {
  if (!settings().enabled) return false;
  if (!loaded()) return false;
  return term_count() > 0;
}

bool SemanticState::model_downloaded() const {
  return regular_file(model_dir_ / "config.json") && regular_file(model_dir_ / "tokenizer.json") &&
         embedder::weights_path(model_dir_).has_value();
}

Result<std::shared_ptr<const Embedder>> SemanticState::embedder_or_load() const {
  if (auto current = model()) return current;
  // A model loaded here goes to the caller only; it is not installed in this state.
  if (model_downloaded()) return Embedder::load(model_dir_);
  return fail(
      "The semantic watchlist's model isn't downloaded yet: turn on \"Also match by meaning\" in the Algo tab once.");
}

void SemanticState::init(const AppHandle& app) {
  if (!settings().enabled || !model_downloaded()) return;
  // Keeps the state alive until the task ends; this requires an object owned by a shared_ptr, as
  // create() makes it.
  auto self = shared_from_this();
  (void)app.runtime().spawn_blocking([self, app] {
    if (auto loaded = self->load(); !loaded) {
      std::fprintf(stderr, "[semantic] could not load model: %s\n", loaded.error().c_str());
      return;
    }
    // Must follow the load: without a model set_terms would clear the terms.
    if (auto watchlist = read_watchlist(app)) self->set_terms(*watchlist);
  });
}

void SemanticState::clear_terms() {
  std::unique_lock lock(terms_mutex_);
  terms_.clear();
}

std::size_t SemanticState::term_count() const {
  std::shared_lock lock(terms_mutex_);
  return terms_.size();
}

void SemanticState::set_terms(std::string_view watchlist) {
  std::vector<std::string> terms = parse_terms(watchlist);
  auto embedder = model();
  if (!embedder) {
    clear_terms();
    return;
  }
  std::vector<std::string> prompts;
  prompts.reserve(terms.size());
  // The term is embedded inside a sentence, but the bare term is stored and reported with a match.
  for (const auto& term : terms) prompts.push_back("This is about " + term + ".");
  auto vectors = embedder->embed(std::vector<std::string_view>(prompts.begin(), prompts.end()));
  // Unlike a missing model, a failed embedding leaves the previous terms in place.
  if (!vectors) {
    std::fprintf(stderr, "[semantic] embedding watchlist failed: %s\n", vectors.error().c_str());
    return;
  }
  std::vector<std::pair<std::string, Vector>> pairs;
  const std::size_t n = std::min(terms.size(), vectors->size());
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(std::move(terms[i]), std::move((*vectors)[i]));
  // Locked only for the swap, so checks are not held up while the terms are embedded.
  std::unique_lock lock(terms_mutex_);
  terms_ = std::move(pairs);
}

Result<std::vector<SemanticMatch>> SemanticState::scores(std::string_view text) const {
  auto embedder = model();
  if (!embedder) return fail("model not loaded");
  const std::string cleaned = strip_links(text);
  // A text of nothing but links or white space is an empty result, not an error.
  if (cleaned.empty()) return std::vector<SemanticMatch>{};
  auto vectors = embedder->embed({cleaned});
  if (!vectors) return fail(vectors.error());
  if (vectors->empty()) return fail("no embedding");
  const Vector& v = vectors->back();
  std::shared_lock lock(terms_mutex_);
  std::vector<SemanticMatch> out;
  out.reserve(terms_.size());
  for (const auto& [term, tv] : terms_) {
    float score = 0;
    const std::size_t n = std::min(v.size(), tv.size());
    // For unit vectors this is the cosine: (0.6, 0.8) with (1, 0) scores 0.6.
    for (std::size_t i = 0; i < n; ++i) score += v[i] * tv[i];
    out.push_back(SemanticMatch{term, score});
  }
  // Best first, with equal scores in watchlist order. order_key keeps the comparison consistent
  // for NaN, which a plain > would not.
  std::stable_sort(out.begin(), out.end(),
                   [](const SemanticMatch& a, const SemanticMatch& b) { return order_key(a.score) > order_key(b.score); });
  return out;
}

std::optional<SemanticMatch> SemanticState::blocking_check(std::string_view text) const {
  // Gives up at once when another check holds the gate, so nullopt can mean busy as well as no
  // match or an error.
  std::unique_lock gate(check_gate_, std::try_to_lock);
  if (!gate.owns_lock()) return std::nullopt;
  const float threshold = settings().threshold;
  auto list = scores(text);
  if (!list || list->empty()) return std::nullopt;
  const SemanticMatch& best = list->front();
  if (!(best.score >= threshold)) return std::nullopt;  // NaN never matches
  return best;
}

bool SemanticState::check_in_background(Runtime& runtime, std::string text, PendingCapture next) {
  if (!active()) return false;
  // Claims the flag only after active() has passed; run_check must clear it on each way out, or
  // later checks would all be skipped.
  if (checking_.exchange(true)) return false;  // one check in flight; this post is skipped
  auto self = shared_from_this();
  // The runtime is captured by reference and has to outlive the task; the text and the capture are
  // moved in.
  runtime.spawn([self, &runtime, text = std::move(text), next = std::move(next)]() mutable {
    self->run_check(runtime, std::move(text), std::move(next));
  });
  return true;
}

void SemanticState::run_check(Runtime& runtime, std::string text, PendingCapture next) {
  bool still_active = false;
  {
    // Locks settings before terms. Code that held the terms lock while waiting to write settings
    // could deadlock with this.
    std::shared_lock settings_lock(settings_mutex_);
    if (settings_.enabled && loaded()) {
      std::shared_lock terms_lock(terms_mutex_);
      still_active = !terms_.empty();
    }
  }
  if (!still_active) {
    checking_.store(false);
    return;
  }
  auto self = shared_from_this();
  // The embedding runs on the blocking pool, and this task waits for its result.
  auto joined = runtime.spawn_blocking([self, text] { return self->blocking_check(text); }).join();
  // Cleared before the match is reported, so the next check need not wait for the delivery.
  checking_.store(false);
  // The outer test covers a task that failed, the inner one a check without a match.
  if (!joined || !*joined) return;
  const SemanticMatch& match = **joined;
  std::printf("\n\xF0\x9F\x8E\xAF SEMANTIC MATCH: [%s] %.2f | FROM: %s\n\xF0\x9F\x93\x9D BODY: \"%s\"\n",
              match.term.c_str(), static_cast<double>(match.score), next.did.c_str(), next.text.c_str());
  std::fflush(stdout);
  if (next.deliver) runtime.spawn(std::move(next.deliver));
}

}  // namespace tolvane::semantic
