#pragma once
// One command call of the page as the shell hands it on: the name, the
// argument object and the responder through which it is answered exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {

using Json = nlohmann::ordered_json;

class Responder {
 public:
  // Receives the answer: ok with the value's JSON text, or not ok with the
  // error's JSON text (always a JSON string here). Called at most once, on
  // whichever thread answers.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  // A call that nobody answered (a task that ended by an exception) still
  // settles the page's promise, with a text that says so.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const Json& value);
  void reject(std::string_view text);
  bool answered() const { return answered_.load(); }

 private:
  bool claim() { return !answered_.exchange(true); }
  std::atomic<bool> answered_{false};
  Sink sink_;
};

struct Invocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::shared_ptr<Responder> responder;
};

// JSON text of a value; texts that are not UTF-8 get replacement characters
// rather than failing the answer.
std::string to_json_text(const Json& value);

}  // namespace tolvane
