// One command line on the server of an open SSH session: a new exec
// channel per call, each stream kept to its first 12,288 bytes, the exit
// status the server reported. Every line runs under the C locale, so that
// what the server prints is the English text the parsers read.
//
// The call blocks its caller in the session's wait loop (steps of at most
// 100 ms, the session's stop, inactivity limit and keep-alives) until the
// channel ends or the caller's deadline passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/ssh/ssh_session.hpp"

namespace mvd {

inline constexpr std::size_t kRemoteOutputLimit = 12'288;  // bytes per stream
inline constexpr std::string_view kRemoteCommandPrefix = "env LC_ALL=C ";

// Both texts lossy UTF-8 (U+FFFD). No exit status: the command did not end
// with one (an exit signal, a refused channel, a lost connection).
// (glibc defines stdout and stderr as macros of themselves, so the names
// are safe as members.)
struct RemoteCommandOutput {
  std::string stdout;
  std::string stderr;
  std::optional<std::uint32_t> exit_status;

  friend bool operator==(const RemoteCommandOutput&, const RemoteCommandOutput&) = default;
};

struct RemoteCommandRun {
  RemoteCommandOutput output;
  // The deadline passed or the session's stop was raised before the
  // channel ended: its channel is closed and its output is empty.
  bool abandoned = false;
};

// `command` is sent as kRemoteCommandPrefix + command, nothing else added;
// the caller has built it from checked parts. A non-empty `input` is
// written with one "\n" after it, then end-of-file; an empty one sends
// neither. Never fails: a channel the server refuses is the empty output.
RemoteCommandRun run_ssh_command(SshSession& session, std::string_view command, std::string_view input,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace mvd
