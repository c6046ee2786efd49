// The agent's read-only workspace tools on an SSH workspace: each call opens
// its own session, reads below the profile's remote root over SFTP and ends
// the session. "read_file" and "read_range" read one file; every other tool
// name lists one folder. Nothing is written on the server.
//
// Paths are checked twice: lexically (resolve_remote_path) and then on the
// server, where the REALPATH of the root and of the asked path must still
// nest, so that a link inside the root never leads outside it; the path
// opened is the canonical one, after a STAT that it is a regular file (for a
// read) or a folder (for a listing), so that a FIFO or a device never blocks
// the server. SFTP version 3 has no open relative to a handle: a link
// swapped on the server between the REALPATH and the OPEN is not caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/json/value.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

inline constexpr std::size_t kRemoteReadLimit = 262'144;
inline constexpr std::size_t kRemoteListingLimit = 300;
inline constexpr std::string_view kRemoteReadReason = "workspace listing is read-only";

// The record of one read or listing, or an already translated error: a
// connection report's message, the connection's own failure during the
// read, "ssh.path" or "ssh.read_failed".
Result<workspace::WorkspaceToolResult> run_remote_workspace_read(const SshProfile& profile,
                                                                 const platform::SecretText& secret,
                                                                 std::string_view tool, const json::Value& arguments,
                                                                 const SshConnectOptions& options = {});

// Where the canonical form of a path lies against the canonical root (both
// REALPATH on the server): nested (the root itself or below it; a canonical
// root of "/" nests nothing), outside, or unresolved when either REALPATH
// failed (a missing folder on the way).
enum class CanonicalNesting : std::uint8_t { nested, outside, unresolved };
struct CanonicalPath {
  CanonicalNesting nesting = CanonicalNesting::unresolved;
  std::string path;     // the canonical path when nested
  std::string failure;  // when unresolved: "ssh.read_failed" or the connection's own failure
};
CanonicalPath canonical_path_within_root(SshSession& session, std::string_view root, std::string_view resolved);

// True when a failed read's message is a failure of the connection or its
// secret, which marks the profile disconnected; a path refused, a file that
// cannot be read, local-only mode and a cancel leave the mark alone.
bool remote_read_failure_is_connection(std::string_view message);

// The numbered lines start..end of `text` ("12:line", joined by "\n"; a "\r"
// before a line's "\n" dropped; a final newline opens no last line).
std::string numbered_line_range(std::string_view text, std::uint64_t start, std::uint64_t end);

}  // namespace mvd
