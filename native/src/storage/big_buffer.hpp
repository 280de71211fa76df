#pragma once
// Buffers that hold a whole archive, sealed or open (tens of megabytes):
// they ask for huge pages before they are first written (see
// platform/huge_pages.hpp).

#include <cstddef>
#include <string>

namespace tolvane::storage {

// `size` zero bytes.
std::string big_buffer(std::size_t size);
// Reserves room for `capacity` bytes in an empty `buffer`.
void reserve_big(std::string& buffer, std::size_t capacity);

}  // namespace tolvane::storage
