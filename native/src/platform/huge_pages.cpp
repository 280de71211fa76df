/*
 * Trims a buffer inward to 2 MiB bounds and passes that range to madvise.
 */
#include "platform/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tolvane {

void advise_huge_pages(void* data, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  // A 1 MiB buffer at 2.5 MiB gives begin 4, end 2: subtracting would wrap.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tolvane
