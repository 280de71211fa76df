#pragma once
// Buffers that hold a whole archive, sealed or open (tens of megabytes). On
// first touch every 4 KiB page of fresh memory costs a page fault, and
// under virtualisation each fault is dear: filling a new 50 MB buffer took
// 200 to 300 ms in 13,000 faults, against under 30 ms with 2 MiB pages. So
// these buffers ask the kernel for transparent huge pages before they are
// first written (only a request: without them the buffer works the same).

#include <cstddef>
#include <string>

namespace tolvane::storage {

// `size` zero bytes.
std::string big_buffer(std::size_t size);
// Reserves room for `capacity` bytes in an empty `buffer`.
void reserve_big(std::string& buffer, std::size_t capacity);

}  // namespace tolvane::storage
