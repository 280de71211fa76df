#pragma once
// The sentence embedder: short texts in, vectors of unit length out, so that
// a dot product of two vectors is their cosine similarity. One loaded model
// is immutable and shared by reference count; embed() may run on several
// threads at once over the same model without a lock.
//
// `Embedder::load` reads a model directory (config.json, tokenizer.json and
// model.safetensors or model.fp16.safetensors) into the BERT encoder of this
// folder. Tests of the parts that only need vectors may derive their own
// Embedder that maps chosen texts to chosen vectors.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::semantic {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector per text, in the order of the input.
  virtual Result<std::vector<Vector>> embed(const std::vector<std::string_view>& texts) const = 0;
  // The length of every vector.
  virtual std::size_t dimension() const = 0;

  static Result<std::shared_ptr<const Embedder>> load(const std::filesystem::path& model_dir);
};

namespace embedder {
// model.safetensors when it is a regular file, else model.fp16.safetensors
// when that is one, else nullopt.
std::optional<std::filesystem::path> weights_path(const std::filesystem::path& model_dir);
}  // namespace embedder

}  // namespace tolvane::semantic
