/*
 * Builds the refusal texts for calls whose arguments can't be read or whose body throws, and finds
 * the argument that read_command_arg then decodes.
 */
#include "ipc/command_args.hpp"

namespace mvd::ipc {

std::string invalid_args_text(const CommandInfo& info, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_error_name(info);
  out += "`: ";
  out += reason;
  return out;
}

std::string missing_key_reason(const CommandInfo& info, std::string_view key) {
  std::string out = "command ";
  out += command_error_name(info);
  out += " missing required key ";
  out += key;
  return out;
}

std::string bytes_payload_reason(const CommandInfo& info, std::string_view key) {
  std::string out = "command ";
  out += command_error_name(info);
  out += " expected a value for key ";
  out += key;
  out += " but the IPC call used a bytes payload";
  return out;
}

// Uses the table's name directly, where the argument errors go through command_error_name.
std::string unexpected_fault_text(const CommandInfo& info, std::string_view reason) {
  std::string out = "command ";
  out += info.name;
  out += " failed unexpectedly: ";
  out += reason;
  return out;
}

namespace detail {

// The returned pointer refers into the payload, so it is usable only while the payload stays alive
// and unmoved.
ArgLookup lookup_arg(const Payload& payload, std::string_view key) {
  if (std::holds_alternative<RawBytes>(payload)) return ArgLookup{nullptr, true};
  const json::Value& v = std::get<json::Value>(payload);
  // An array or scalar payload counts as having no keys: an optional argument reads as none, a
  // required one is refused as missing.
  if (!v.is_object()) return ArgLookup{};
  return ArgLookup{v.as_object().find(key), false};
}

}  // namespace detail
}  // namespace mvd::ipc
