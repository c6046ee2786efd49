#include "remote/admin/tool_arguments.hpp"

#include <algorithm>
#include <utility>

#include "app/message_catalog.hpp"

namespace mvd {

std::string text_argument(const json::Value& arguments, std::string_view key) {
  const std::string* text = arguments.is_object() ? arguments.get_string(key) : nullptr;
  return text != nullptr ? *text : std::string();
}

std::optional<std::uint64_t> non_negative_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.is_object() ? arguments.get(key) : nullptr;
  if (v == nullptr || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

bool argument_keys_within(const json::Value& arguments, std::span<const std::string_view> accepted) {
  if (!arguments.is_object()) return true;
  return std::all_of(arguments.as_object().begin(), arguments.as_object().end(), [&](const json::Member& m) {
    return std::find(accepted.begin(), accepted.end(), m.key) != accepted.end();
  });
}

workspace::WorkspaceToolResult remote_tool_refusal(std::string_view family, std::string reason) {
  workspace::WorkspaceToolResult r;
  r.tool = std::string(family);
  r.reason = std::move(reason);
  return r;
}

workspace::WorkspaceToolResult remote_confirmation_needed(std::string_view tool, std::string confirmation) {
  workspace::WorkspaceToolResult r;
  r.tool = std::string(tool);
  r.reason = i18n_translate("ssh.admin.confirm_required");
  r.text = std::move(confirmation);
  return r;
}

}  // namespace mvd
