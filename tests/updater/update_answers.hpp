// The answer lines of the update commands as mvd-ipc prints them, for the
// tests that drive those commands.
#pragma once

#include <string>
#include <string_view>

#include "records/json/writer.hpp"

namespace mvd::updater {

inline std::string quoted(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

inline std::string failed(std::string_view text) { return R"({"id":1,"ok":false,"error":)" + quoted(text) + "}"; }

// A signature refused carries the code the page decides on.
inline std::string refused_signature(std::string_view text) {
  return R"({"id":1,"ok":false,"error":)" + quoted(text) + R"(,"code":"bad_signature"})";
}

}  // namespace mvd::updater
