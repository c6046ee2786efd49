#include "platform/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace mvd::platform {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void reserve_large(std::string& s, std::size_t bytes) {
  const std::size_t before = s.capacity();
  s.reserve(bytes);
  if (s.capacity() < kLargeBufferMin || s.capacity() == before) return;
  // Only the whole large pages past what the string holds: the advice
  // never touches its bytes.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto base = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t from = (base + s.size() + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (base + s.capacity()) & ~(kHuge - 1);
  if (to <= from) return;
  void* at = reinterpret_cast<void*>(from);
  (void)::madvise(at, to - from, MADV_HUGEPAGE);
  (void)::madvise(at, to - from, MADV_POPULATE_WRITE);
}

}  // namespace mvd::platform
