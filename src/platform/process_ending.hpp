// Ending a process found by an earlier scan of the process table, without
// ever hitting another one: the id is signalled only while its start time
// and name still equal the scan's (a reused id is left alone) and only when
// this user may signal it. Also whether a service manager supervises a
// process, read from its control group.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvd::platform {

// What a scan saw of a process.
struct SeenProcess {
  std::uint32_t pid = 0;
  std::string name;             // /proc/<pid>/comm
  std::uint64_t start_time = 0;  // /proc/<pid>/stat, clock ticks after boot
};

// The process as it is now; nothing when it is gone.
std::optional<SeenProcess> see_process(std::uint32_t pid);

enum class EndOutcome { ended, gone, changed, not_permitted, still_running };

// SIGTERM, then SIGKILL once `grace` has passed with the process still
// there; each signal only after the identity check.
EndOutcome end_seen_process(const SeenProcess& seen, std::chrono::milliseconds grace = std::chrono::seconds(2));

// The text of /proc/<pid>/cgroup names a systemd service unit (its last path
// component ends in ".service"), other than `own_cgroup_text`'s: a process
// of this program's own unit, or of a session scope, is not supervised.
bool cgroup_names_other_service(std::string_view cgroup_text, std::string_view own_cgroup_text);
// The same for a live process against this one; false when unreadable.
bool process_supervised_by_service(std::uint32_t pid);

}  // namespace mvd::platform
