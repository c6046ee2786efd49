// Inside the SSH folder: what a session holds and the one wait loop that
// every operation on it uses (connect, authentication, SFTP, commands).
// libssh's types are only named, never included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "remote/ssh/ssh_session.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace mvd {

using SshClock = std::chrono::steady_clock;

enum class SshWait { ready, stopped, timed_out, inactive, failed };

// The server's limits as the limits extension gave them; 0 is no limit.
struct SftpLimits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_handles = 0;
};

struct SftpState {
  ssh_channel_struct* channel = nullptr;
  std::string input;  // channel bytes not yet taken as packets
  std::uint32_t next_id = 1;
  std::uint32_t version = 0;
  bool hardlink = false, fsync = false, expand_path = false, statvfs = false, limits_announced = false;
  SftpLimits limits;
};

struct SshSessionState {
  ssh_session_struct* ssh = nullptr;
  int fd = -1;  // ours: closed after libssh is done with it
  SshConnectOptions options;
  SshClock::time_point last_received{};
  SshClock::time_point last_keepalive{};
  std::uint64_t bytes_received = 0;  // the kernel's count at the last wake-up
  bool authenticated = false;  // keep-alives only then: sshd takes no global request before
  std::string fingerprint;
  std::string home;
  bool root_exists = false;
  bool root_writable = false;
  SftpState sftp;

  SshSessionState() = default;
  SshSessionState(const SshSessionState&) = delete;
  SshSessionState& operator=(const SshSessionState&) = delete;
  ~SshSessionState();  // frees the channel and the session (no disconnect message)
};

// One wake-up: waits at most 100 ms (less when the deadline is nearer) for
// the socket to be readable, or writable while libssh has output pending,
// then checks the stop, the deadline, the inactivity limit, and sends a
// keep-alive when one is due. `ready` means: call libssh again.
SshWait ssh_wait(SshSessionState& state, std::optional<SshClock::time_point> deadline = std::nullopt);

// The translated message for a wait that ended the operation.
std::string ssh_wait_message(SshWait outcome);

// Starts the SFTP client on a new "session" channel: subsystem, INIT and
// VERSION, the limits request when announced.
Result<void> sftp_start(SshSessionState& state);
// REALPATH's first name.
Result<std::string> sftp_realpath(SshSessionState& state, std::string_view path);

struct SftpAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
};
Result<SftpAttrs> sftp_stat(SshSessionState& state, std::string_view path);

}  // namespace mvd
