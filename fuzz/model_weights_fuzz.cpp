// Fuzzes the safetensors reader: any bytes open as a file whose every
// tensor lies inside the data, or give an error; every tensor that opens
// reads back at the size its shape gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semantic/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = tolvane::semantic::SafetensorsFile::from_bytes(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file.ok()) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  for (const auto& [name, info] : file->tensors()) {
    if (info.end > size || info.begin > info.end) std::abort();
    auto values = file->read_f32(name, info.shape);
    if (!values.ok()) continue;  // a dtype the encoder does not take
    std::uint64_t count = 1;
    for (auto d : info.shape) count *= d;
    if (values->size() != count) std::abort();
  }
  return 0;
}
