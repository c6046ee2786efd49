#include "platform/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace mvd::platform {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void reserve_large(std::string& s, std::size_t bytes) { reserve_large(s, bytes, kLargeBufferMin); }

void reserve_large(std::string& s, std::size_t bytes, std::size_t min) {
  const std::size_t before = s.capacity();
  s.reserve(bytes);
  if (s.capacity() < min || s.capacity() == before) return;
  // Only the pages past what the string holds: the advice never touches
  // its bytes. Large pages where whole ones fit.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = std::uintptr_t{4} << 10;
  const auto base = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t from = (base + s.size() + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (base + s.capacity()) & ~(kPage - 1);
  if (to <= from) return;
  const std::uintptr_t huge_from = (from + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t huge_to = to & ~(kHuge - 1);
  if (huge_to > huge_from) (void)::madvise(reinterpret_cast<void*>(huge_from), huge_to - huge_from, MADV_HUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace mvd::platform
