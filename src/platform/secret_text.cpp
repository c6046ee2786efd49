#include "platform/secret_text.hpp"

#include <sodium.h>

namespace mvd::platform {

void secure_wipe(void* data, std::size_t n) {
  if (data && n) sodium_memzero(data, n);
}

}  // namespace mvd::platform
