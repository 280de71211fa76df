/*
 * embed() first logs the batch, then either fails with the set error or looks each text up by
 * exact match, falling back to a vector built from its hash. The mutex guards only the log, so
 * finish calling set(), fail_with() and drop_last() before several threads share one instance.
 */
#pragma once
// An embedder for tests: chosen texts map to chosen vectors (normalised
// here); every other text gets a vector derived from its bytes. It records
// each batch it was given and can be told to fail or to come back short.

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/embedder.hpp"

namespace tolvane::test {

class FakeEmbedder : public semantic::Embedder {
 public:
  explicit FakeEmbedder(std::size_t dimension = 4) : dimension_(dimension) {}

  void set(const std::string& text, semantic::Vector v) {
    float norm = 0;
    for (float x : v) norm += x * x;
    norm = std::sqrt(norm);
    // {3, 4} has norm 5 and is stored as {0.6, 0.8}; an all-zero vector stays as it is, since
    // dividing by 0 would give NaN.
    if (norm > 0) {
      for (float& x : v) x /= norm;
    }
    chosen_[text] = std::move(v);
  }
  void fail_with(std::string text) { error_ = std::move(text); }
  void drop_last() { drop_last_ = true; }

  Result<std::vector<semantic::Vector>> embed(const std::vector<std::string_view>& texts) const override {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(texts.begin(), texts.end());
    }
    // The batch is already logged here, so calls() includes failed calls too.
    if (error_) return fail(*error_);
    std::vector<semantic::Vector> out;
    for (auto text : texts) {
      auto found = chosen_.find(std::string(text));
      out.push_back(found != chosen_.end() ? found->second : derived(text));
    }
    if (drop_last_ && !out.empty()) out.pop_back();
    return out;
  }
  std::size_t dimension() const override { return dimension_; }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    // calls() takes the lock and returns a copy; holding the non-recursive mutex here as well
    // would deadlock.
    for (const auto& c : calls()) sizes.push_back(c.size());
    return sizes;
  }

 private:
  semantic::Vector derived(std::string_view text) const {
    semantic::Vector v(dimension_, 0.0f);
    std::size_t h = std::hash<std::string_view>{}(text);
    for (std::size_t k = 0; k < dimension_; ++k) {
      // Each component lies in 1 to 101, so the norm below can't be 0 even if the remainders are.
      v[k] = static_cast<float>((h >> (k * 7)) % 101) + 1.0f;
    }
    float norm = 0;
    for (float x : v) norm += x * x;
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  }

  std::size_t dimension_;
  std::map<std::string, semantic::Vector> chosen_;
  std::optional<std::string> error_;
  bool drop_last_ = false;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> calls_;
};

}  // namespace tolvane::test
