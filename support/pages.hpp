// Advice to the kernel about memory a program is about to fill. Pure advice:
// every buffer works the same without it. Safe from any thread.
#pragma once

#include <cstddef>

namespace vorn::support {

// Makes the pages of a large buffer about to be written present in one call
// (in huge pages where the system allows). Written page by page, fresh
// memory takes a fault per 4 KiB, which on a virtual machine costs more than
// the writing itself. Buffers under a megabyte are left alone.
void prefault(char* begin, std::size_t length);

}  // namespace vorn::support
