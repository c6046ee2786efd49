// Our own SFTP version 3 client on a libssh "session" channel (libssh 0.10
// has neither the limits request nor generic extended requests). Packets,
// read lengths and open handles stay within the limits the server gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "remote/ssh/ssh_session.hpp"

namespace mvd {

inline constexpr std::uint32_t kSftpReadLength = 262'144;
inline constexpr std::size_t kSftpReadsInFlight = 32;

struct SftpFileRead {
  std::string data;
  bool longer = false;  // the file held more than max_bytes
};

// At most max_bytes from the start of the file, with several reads in
// flight; never asks for more than max_bytes in all.
Result<SftpFileRead> sftp_read_file(SshSession& session, std::string_view path, std::uint64_t max_bytes);

struct SftpEntry {
  std::string name;
  bool is_directory = false;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
};

// The folder's entries as the server lists them, "." and ".." left out.
Result<std::vector<SftpEntry>> sftp_list_directory(SshSession& session, std::string_view path);

// The read length the client uses for the session's server.
std::uint32_t sftp_read_length(const SshSession& session);

}  // namespace mvd
