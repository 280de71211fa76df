#include "storage/big_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tolvane::storage {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The whole huge pages inside [data, data + size); the ragged ends keep
// small pages.
void advise_huge_pages(char* data, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void reserve_big(std::string& buffer, std::size_t capacity) {
  buffer.reserve(capacity);
  advise_huge_pages(buffer.data(), buffer.capacity());
}

std::string big_buffer(std::size_t size) {
  std::string out;
  reserve_big(out, size);
  out.resize(size);
  return out;
}

}  // namespace tolvane::storage
