#include "platform/environment.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace mvd::platform {

std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_bytes(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace mvd::platform
