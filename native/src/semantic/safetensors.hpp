#pragma once
// A reader of safetensors weight files, memory-mapped. The header is checked
// against the file before anything is read: its length, every tensor's
// dtype, shape and byte range (inside the data, of the size its shape
// gives, not overlapping another tensor), so that a damaged or hostile file
// is refused with an error rather than read out of bounds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::semantic {

struct TensorInfo {
  std::string dtype;                  // "F32", "F16", "BF16", "I64", ...
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;            // byte range inside the data section
  std::uint64_t end = 0;
};

// The tensors a header describes, checked against the size of the data
// section that follows the header. Exposed for the fuzzer and the tests.
Result<std::map<std::string, TensorInfo>> parse_safetensors_header(std::string_view header,
                                                                  std::uint64_t data_size);

class SafetensorsFile {
 public:
  static Result<SafetensorsFile> open(const std::filesystem::path& path);
  // Over bytes already in memory (tests, fuzzing); the bytes must outlive it.
  static Result<SafetensorsFile> from_bytes(std::string_view bytes);

  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  bool contains(const std::string& name) const { return tensors_.count(name) != 0; }

  // The tensor widened to 32-bit floats, checked to have the given shape.
  Result<std::vector<float>> read_f32(const std::string& name, const std::vector<std::uint64_t>& shape) const;

 private:
  struct Mapping;
  std::shared_ptr<Mapping> mapping_;  // keeps the file mapped
  const unsigned char* data_ = nullptr;
  std::map<std::string, TensorInfo> tensors_;
};

}  // namespace tolvane::semantic
