// mvd_workspace_preview (src/workspace/preview/): the loopback web servers
// that show workspace pages: the demo servers of workspace folders and the
// single validation page with its action guard. Calls mvd_workspace_files,
// mvd_agent_tasks (activity and pause state), mvd_net, mvd_ipc, records and
// mvd_platform.
//
// Demo servers: plain HTTP/1.1 on 127.0.0.1 and a system-chosen port, one per
// canonical workspace folder, at most four, serving the folder read-only
// (no hidden entries, no links out of it, a fixed set of content types).
// Each has an accept thread and one detached thread per connection (at most
// 16 live); the process-wide registry is guarded by one mutex that server
// threads never take, except an accept loop removing its own dead entry.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_registry.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::workspace {

struct PreviewStatus {
  std::string workspace;
  std::string url;
  bool running = true;

  static constexpr auto json_fields() {
    using P = PreviewStatus;
    return codec::record<P>("PreviewStatus", codec::field("workspace", &P::workspace), codec::field("url", &P::url),
                            codec::field("running", &P::running));
  }
};

Result<PreviewStatus> workspace_preview_start(std::string_view workspace, std::string_view entry);
Result<void> workspace_preview_stop(std::string_view workspace);
Result<std::vector<PreviewStatus>> workspace_preview_list();
json::Value preview_status_to_json(const PreviewStatus& status);

// Asks every server to end and empties the registry (at exit).
void stop_all_previews();

// A request path (as on the request line) to a servable file under the
// canonical `root`: the file's canonical path, or "Bad URL", "Forbidden",
// "Not found".
Result<std::filesystem::path> resolve_preview_request(const std::filesystem::path& root, std::string_view target);

// File-system and socket seams for tests: called between the resolution of
// a request and the opening of the file; and in place of accept4.
struct PreviewServerSeams {
  std::function<void(const std::filesystem::path&)> before_open;
  std::function<int(int fd)> accept;
};
void set_preview_server_seams(PreviewServerSeams seams);

}  // namespace mvd::workspace

namespace mvd::ipc {

void bind_workspace_preview_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
