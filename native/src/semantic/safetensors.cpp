/*
 * Turns a weight file into named tensors and widens the floating-point ones to 32 bits. open maps
 * the file and hands its bytes to from_bytes, which splits off the header and has
 * parse_safetensors_header check the entries against the size of the data section. read_f32 relies
 * on those checks and does not test the byte range again. A file made by open shares ownership of
 * the mapping, which must live as long as the data pointer is used.
 */
#include "semantic/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "semantic/model_json.hpp"

namespace tolvane::semantic {
namespace {

// Larger headers are refused, as the format's own readers do.
constexpr std::uint64_t kMaxHeader = 100u << 20;

// 0 marks an unknown dtype, which the header parser refuses. More types are known here than
// read_f32 can widen: an I64 tensor passes the header check but cannot be read as floats.
std::uint64_t dtype_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise it
      // Shifts until the implicit leading bit appears, lowering the exponent to match. For
      // mantissa 1 the loop runs ten times and leaves e at 9, so the exponent field is 127 - 15 -
      // 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else if (exponent == 0x1F) {
    // Infinity has mantissa 0; a NaN keeps its mantissa bits and so stays a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127,
    // giving 1.0.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace

Result<std::map<std::string, TensorInfo>> parse_safetensors_header(std::string_view header, std::uint64_t data_size) {
  auto parsed = model_json::parse(header, 8);
  if (!parsed) return fail("invalid safetensors header: " + parsed.error());
  if (!parsed->is_object()) return fail("invalid safetensors header: not an object");
  std::map<std::string, TensorInfo> tensors;
  for (const auto& [name, entry] : parsed->items()) {
    if (name == "__metadata__") continue;
    const std::string where = "tensor `" + name + "`: ";
    if (!entry.is_object()) return fail(where + model_json::invalid_type(entry, "a tensor description"));
    auto dtype = entry.find("dtype");
    auto shape = entry.find("shape");
    auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) return fail(where + "missing or invalid `dtype`");
    if (shape == entry.end() || !shape->is_array()) return fail(where + "missing or invalid `shape`");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
        !model_json::as_unsigned((*offsets)[0]) || !model_json::as_unsigned((*offsets)[1])) {
      return fail(where + "missing or invalid `data_offsets`");
    }
    TensorInfo info;
    info.dtype = dtype->get<std::string>();
    const std::uint64_t element = dtype_size(info.dtype);
    if (element == 0) return fail(where + "unknown dtype " + info.dtype);
    std::uint64_t bytes = element;
    for (const auto& dim : *shape) {
      const auto dim_value = model_json::as_unsigned(dim);
      if (!dim_value) return fail(where + "invalid shape");
      const std::uint64_t d = *dim_value;
      // Dividing instead of multiplying keeps the product from overflowing. For F32 with shape [2,
      // 3] and 24 data bytes, 4 <= 24 / 2 gives 8, then 8 <= 24 / 3 gives 24. A dimension of 0
      // makes the size 0, and an empty shape is a single element.
      if (d != 0 && bytes > data_size / d) return fail(where + "shape larger than the file");
      bytes *= d;
      info.shape.push_back(d);
    }
    info.begin = *model_json::as_unsigned((*offsets)[0]);
    info.end = *model_json::as_unsigned((*offsets)[1]);
    if (info.begin > info.end || info.end > data_size) return fail(where + "data offsets out of range");
    if (info.end - info.begin != bytes) {
      return fail(where + "data offsets do not match the shape " + shape_text(info.shape));
    }
    tensors.emplace(name, std::move(info));
  }
  // No two tensors may share bytes.
  std::vector<const TensorInfo*> by_start;
  // Empty tensors hold no bytes, so they may start anywhere, even inside another tensor's range.
  for (const auto& [name, info] : tensors) {
    if (info.end > info.begin) by_start.push_back(&info);
  }
  std::sort(by_start.begin(), by_start.end(), [](auto a, auto b) { return a->begin < b->begin; });
  // With the ranges sorted by start, any overlap also shows up between two neighbours, so
  // comparing adjacent pairs is enough.
  for (std::size_t i = 1; i < by_start.size(); ++i) {
    if (by_start[i]->begin < by_start[i - 1]->end) return fail("invalid safetensors header: overlapping tensors");
  }
  return tensors;
}

struct SafetensorsFile::Mapping {
  void* address = MAP_FAILED;
  std::size_t length = 0;
  // An empty file is never mapped and leaves the address at MAP_FAILED, so there is nothing to
  // unmap.
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

Result<SafetensorsFile> SafetensorsFile::from_bytes(std::string_view bytes) {
  if (bytes.size() < 8) return fail("invalid safetensors file: shorter than its header length");
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the last byte: 10 01 followed by six zero
  // bytes (hex) reads as 0x110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[i]);
  if (header_len > kMaxHeader) return fail("invalid safetensors file: header too large");
  // Compared by subtraction, which cannot wrap because at least 8 bytes are present.
  if (header_len > bytes.size() - 8) return fail("invalid safetensors file: header length past the end of the file");
  const std::uint64_t data_size = bytes.size() - 8 - header_len;
  auto tensors = parse_safetensors_header(bytes.substr(8, header_len), data_size);
  if (!tensors) return fail(tensors.error());
  SafetensorsFile file;
  file.data_ = reinterpret_cast<const unsigned char*>(bytes.data()) + 8 + header_len;
  file.tensors_ = std::move(*tensors);
  return file;
}

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)) + ": " + path.string());
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file: " + path.string());
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->length = static_cast<std::size_t>(st.st_size);
  if (mapping->length > 0) {
    // mmap refuses a length of 0, so an empty file skips it and fails in from_bytes as too short.
    mapping->address = mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  // Saved first because close may overwrite errno. The mapping itself stays valid after the
  // descriptor is closed.
  const int map_errno = errno;
  ::close(fd);
  if (mapping->length > 0 && mapping->address == MAP_FAILED) {
    return fail(std::string(std::strerror(map_errno)) + ": " + path.string());
  }
  std::string_view bytes(mapping->length > 0 ? static_cast<const char*>(mapping->address) : "", mapping->length);
  auto file = from_bytes(bytes);
  if (!file) return fail(file.error());
  // data_ points into the mapping, so the file takes it over here; on the earlier error returns
  // the local pointer unmaps it.
  file->mapping_ = std::move(mapping);
  return std::move(*file);
}

Result<std::vector<float>> SafetensorsFile::read_f32(const std::string& name,
                                                     const std::vector<std::uint64_t>& shape) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return fail("cannot find tensor " + name);
  const TensorInfo& info = it->second;
  if (info.shape != shape) {
    return fail("shape mismatch for " + name + ": expected " + shape_text(shape) + ", found " + shape_text(info.shape));
  }
  const unsigned char* src = data_ + info.begin;
  const std::size_t bytes = info.end - info.begin;
  std::vector<float> out;
  if (info.dtype == "F32") {
    out.resize(bytes / 4);
    std::memcpy(out.data(), src, bytes);  // little-endian on every machine we build for
  } else if (info.dtype == "F16" || info.dtype == "BF16") {
    const bool brain = info.dtype == "BF16";
    out.resize(bytes / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Built from single bytes, so the tensor's offset need not be aligned.
      const std::uint16_t h = static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
      if (brain) {
        // BF16 is the upper half of a 32-bit float, so the shift widens it exactly.
        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        std::memcpy(&out[i], &bits, sizeof(float));
      } else {
        out[i] = half_to_float(h);
      }
    }
  } else {
    return fail("unsupported dtype " + info.dtype + " for tensor " + name);
  }
  return out;
}

}  // namespace tolvane::semantic
