/*
 * Rounds a buffer of at least kWorthIt inward to whole pages, then advises huge pages and
 * populates that range writable in one call.
 */
#include "vorn/support/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vorn::support {

void prefault(char* begin, std::size_t length) {
  constexpr std::size_t kWorthIt = 1u << 20;
  if (length < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Start rounds up and end rounds down, so only whole pages inside the buffer are advised.
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + length) & ~(page - 1);
  if (last <= first) return;
  void* at = reinterpret_cast<void*>(first);
  ::madvise(at, last - first, MADV_HUGEPAGE);
  ::madvise(at, last - first, MADV_POPULATE_WRITE);
}

}  // namespace vorn::support
