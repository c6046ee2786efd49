#include "agent/patch_candidate.hpp"

#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace mvd {

std::string patch_edit_error_json(std::string_view code, std::string_view path,
                                  std::optional<std::size_t> replacement, std::string_view message) {
  json::Object out;
  out.set("code", json::Value(code));
  out.set("message", json::Value(message));
  out.set("path", json::Value(path));
  out.set("replacement", replacement ? json::Value(static_cast<unsigned long long>(*replacement)) : json::Value());
  return json::to_compact(json::Value(std::move(out)));
}

}  // namespace mvd
