#pragma once
// Large buffers that are written fresh (an archive, a batch's activations)
// pay a page fault per 4 KiB page on first touch, and under virtualisation
// each fault is dear: filling a new 50 MB buffer took 200 to 300 ms in
// 13,000 faults, against under 30 ms with 2 MiB pages.

#include <cstddef>

namespace tolvane {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks the kernel for transparent huge pages on the whole huge pages inside
// [data, data + size) before the memory is first written; the ragged ends
// keep small pages. Only a request: without it the memory works the same.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace tolvane
