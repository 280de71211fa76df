/*
 * Allocates large strings in one step and advises huge pages for their memory before any content
 * is written.
 */
#include "storage/big_buffer.hpp"

#include "platform/huge_pages.hpp"

namespace tolvane::storage {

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
