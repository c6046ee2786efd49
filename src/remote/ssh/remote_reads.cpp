#include "remote/ssh/remote_reads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/message_catalog.hpp"
#include "platform/process_output.hpp"
#include "remote/ssh/sftp_client.hpp"
#include "remote/ssh/ssh_transport.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

using workspace::WorkspaceToolResult;

Error read_failed() { return Error(i18n_translate("ssh.read_failed")); }
Error path_refused() { return Error(i18n_translate("ssh.path")); }

std::string path_argument(const json::Value& arguments) {
  const std::string* path = arguments.is_object() ? arguments.get_string("path") : nullptr;
  return path == nullptr ? std::string() : *path;
}

// A JSON integer of 0 or more; anything else is none.
std::optional<std::uint64_t> line_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.is_object() ? arguments.get(key) : nullptr;
  if (v == nullptr || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

// The canonical form of `resolved`, refused unless it nests in the
// canonical root.
Result<std::string> canonical_within_root(SshSession& session, const std::string& root, const std::string& resolved) {
  CanonicalPath canonical = canonical_path_within_root(session, root, resolved);
  if (canonical.nesting == CanonicalNesting::unresolved) return Error(std::move(canonical.failure));
  if (canonical.nesting == CanonicalNesting::outside) return path_refused();
  return std::move(canonical.path);
}

// Only a regular file is read and only a folder listed: an OPEN of a FIFO
// or a device would hold the server's sftp-server.
Result<void> require_type(SshSessionState& state, const std::string& path, mode_t type) {
  auto attrs = sftp_stat(state, path);
  if (!attrs) return std::move(attrs).error();
  if (!attrs->permissions || (*attrs->permissions & S_IFMT) != type) return read_failed();
  return {};
}

Result<void> read_file_into(SshSession& session, const SshProfile& profile, std::string_view tool,
                            const json::Value& arguments, WorkspaceToolResult& record) {
  const auto base = TRY(resolve_remote_path(profile.remote_root, ""));
  const auto resolved = TRY(resolve_remote_path(profile.remote_root, path_argument(arguments)));
  const auto canonical = TRY(canonical_within_root(session, profile.remote_root, resolved));
  TRY(require_type(session.state(), canonical, S_IFREG));
  // One byte past the limit tells a longer file apart.
  auto read = sftp_read_file(session, canonical, kRemoteReadLimit + 1);
  if (!read) return std::move(read).error();
  std::string data = std::move(read->data);
  record.truncated = read->longer || data.size() > kRemoteReadLimit;
  if (data.size() > kRemoteReadLimit) data.resize(kRemoteReadLimit);

  std::string relative = resolved.substr(base.size());
  relative.erase(0, std::min(relative.find_first_not_of('/'), relative.size()));
  record.files.push_back(std::move(relative));
  record.text = platform::decode_utf8_lossy(data);
  if (tool == "read_range") {
    const std::uint64_t start = line_argument(arguments, "start_line").value_or(1);
    const std::uint64_t end = line_argument(arguments, "end_line").value_or(start);
    record.text = numbered_line_range(record.text, start, end);
  }
  return {};
}

Result<void> list_folder_into(SshSession& session, const SshProfile& profile, const json::Value& arguments,
                              WorkspaceToolResult& record) {
  const auto resolved = TRY(resolve_remote_path(profile.remote_root, path_argument(arguments)));
  const auto canonical = TRY(canonical_within_root(session, profile.remote_root, resolved));
  TRY(require_type(session.state(), canonical, S_IFDIR));
  auto entries = sftp_list_directory(session, canonical);
  if (!entries) return std::move(entries).error();
  const auto base = TRY(resolve_remote_path(profile.remote_root, ""));
  for (const SftpEntry& e : *entries) {
    if (record.files.size() == kRemoteListingLimit) {
      record.truncated = true;
      break;
    }
    auto entry = resolve_remote_path(profile.remote_root, e.name);
    if (entry && remote_path_within_root(base, *entry)) record.files.push_back(e.name);
  }
  std::sort(record.files.begin(), record.files.end());
  return {};
}

}  // namespace

CanonicalPath canonical_path_within_root(SshSession& session, std::string_view root, std::string_view resolved) {
  auto canonical_root = sftp_realpath(session.state(), root);
  if (!canonical_root) return {CanonicalNesting::unresolved, {}, canonical_root.message()};
  auto canonical = sftp_realpath(session.state(), resolved);
  if (!canonical) return {CanonicalNesting::unresolved, {}, canonical.message()};
  if (*canonical_root == "/" || !remote_path_within_root(*canonical_root, *canonical))
    return {CanonicalNesting::outside, {}};
  return {CanonicalNesting::nested, std::move(canonical).value(), {}};
}

bool remote_read_failure_is_connection(std::string_view message) {
  return message != i18n_translate("ssh.read_failed") && message != i18n_translate("ssh.path") &&
         message != kSshLocalOnlyRefusal && message != ssh_wait_message(SshWait::stopped);
}

std::string numbered_line_range(std::string_view text, std::uint64_t start, std::uint64_t end) {
  std::string out;
  bool first = true;
  std::uint64_t n = 0;
  std::size_t at = 0;
  while (at < text.size() && n < end) {
    std::size_t stop = text.find('\n', at);
    const bool last = stop == std::string_view::npos;
    if (last) stop = text.size();
    std::string_view line = text.substr(at, stop - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    ++n;
    if (n >= start) {
      if (!first) out += '\n';
      first = false;
      out += std::to_string(n);
      out += ':';
      out += line;
    }
    at = last ? text.size() : stop + 1;
  }
  return out;
}

Result<WorkspaceToolResult> run_remote_workspace_read(const SshProfile& profile, const platform::SecretText& secret,
                                                      std::string_view tool, const json::Value& arguments,
                                                      const SshConnectOptions& options) {
  SshConnectResult outcome = connect_ssh_session(profile, secret, true, options);
  if (auto* failure = std::get_if<SshConnectFailure>(&outcome)) return Error(failure->text());
  SshSession& session = std::get<SshSession>(outcome);

  WorkspaceToolResult record;
  record.tool = std::string(tool);
  record.ok = true;
  record.reason = std::string(kRemoteReadReason);
  const Result<void> done = tool == "read_file" || tool == "read_range"
                                ? read_file_into(session, profile, tool, arguments, record)
                                : list_folder_into(session, profile, arguments, record);
  if (!done) return Error(done.message());
  disconnect_ssh_session(session);
  return record;
}

}  // namespace mvd
