// The command table: the 224 command names of the page, each with the kind
// of its handler and the subsystem that owns its body. Fixed at build time;
// lookup is exact (bytes, case-sensitive), allocation-free, and selects by
// length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mvd::ipc {

enum class CommandKind : std::uint8_t {
  Sync,     // runs on the command thread, in arrival order
  Async,    // runs as a task of the run time
  Decoded,  // sync, with its arguments read by the dispatcher itself
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  std::uint8_t owner;              // number of the subsystem that owns the body
  bool quoted_in_errors = false;   // argument errors name it between double quotes
};

inline constexpr std::size_t kCommandCount = 224;
inline constexpr std::size_t kShortestCommandName = 8;
inline constexpr std::size_t kLongestCommandName = 30;

// Every command, grouped by owner.
std::span<const CommandInfo> command_table();

// The command of exactly this name, or nullptr.
const CommandInfo* find_command(std::string_view name);

// Position of a command in command_table().
inline std::size_t command_index(const CommandInfo& info) {
  return static_cast<std::size_t>(&info - command_table().data());
}

// The name as argument errors print it.
std::string command_error_name(const CommandInfo& info);

}  // namespace mvd::ipc
