/*
 * Lets a test steer the timing of embedding as well as its results: call hold(), start the work on
 * another thread, use wait_for_caller() to know that embed() is blocked, then release(). One mutex
 * guards the state that changes, and one condition variable announces both a caller's arrival and
 * the release.
 */
#pragma once
// An Embedder for the matcher's tests: chosen texts give chosen vectors,
// any other text a fixed one; it can hold every call until released and
// counts the texts it was given.

#include <condition_variable>
#include <map>
#include <mutex>

#include "semantic/embedder.hpp"

namespace tolvane::semantic::test {

class FakeEmbedder final : public Embedder {
 public:
  explicit FakeEmbedder(std::map<std::string, Vector> table, Vector other = {0, 0, 1})
      : table_(std::move(table)), other_(std::move(other)) {}

  Result<std::vector<Vector>> embed(const std::vector<std::string_view>& texts) const override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // Waiting gives up the mutex, so release() can get in. When nothing is held, waiting_ rises
    // and falls under one lock, so wait_for_caller() only ever notices a held call.
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    std::vector<Vector> out;
    for (auto text : texts) {
      seen_.emplace_back(text);
      if (std::string(text) == failing_) return fail("embedding broke");
      auto it = table_.find(std::string(text));
      out.push_back(it == table_.end() ? other_ : it->second);
    }
    return out;
  }
  std::size_t dimension() const override { return other_.size(); }

  void hold() { std::lock_guard lock(mutex_); held_ = true; }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_for_caller() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void fail_on(std::string text) { std::lock_guard lock(mutex_); failing_ = std::move(text); }
  std::vector<std::string> seen() const { std::lock_guard lock(mutex_); return seen_; }

 private:
  std::map<std::string, Vector> table_;
  Vector other_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int waiting_ = 0;
  mutable std::vector<std::string> seen_;
  bool held_ = false;
  std::string failing_;
};

}  // namespace tolvane::semantic::test
