/*
 * Ends a process that an earlier scan recorded, and tells whether a service unit other than this
 * program's own holds a process. A process is identified by pid, start time and name together,
 * read afresh before signalling and at every poll, so a reused pid shows up as a different
 * process. The service test compares control-group paths from /proc with this program's own.
 * Nothing is kept between calls.
 */
#include "platform/process_ending.hpp"

#include <signal.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process_table.hpp"

namespace mvd::platform {
namespace {

std::optional<std::string> read_proc(std::uint32_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> read_self(const char* what) {
  std::ifstream in(std::string("/proc/self/") + what);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A zombie fails this too, since see_process reports nothing for one, so a killed process counts
// as ended even before its parent has collected it.
bool same_process(const SeenProcess& seen) {
  const auto now = see_process(seen.pid);
  return now && now->start_time == seen.start_time && now->name == seen.name;
}

// The control-group paths of a cgroup text, one per line ("id:controllers:path").
std::vector<std::string> cgroup_paths(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const auto first = line.find(':');
    // Only the first two colons split the line, so a path keeps any of its own:
    // "0::/a.slice/b.service" has them at 1 and 2 and gives "/a.slice/b.service".
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos) out.emplace_back(line.substr(second + 1));
    at = end + 1;
  }
  return out;
}

bool names_service(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The suffix is 8 characters long, so a bare ".service" without a unit name does not count.
  return last.size() > 8 && last.ends_with(".service");
}

}  // namespace

std::optional<SeenProcess> see_process(std::uint32_t pid) {
  const auto st = process_stat(pid);
  if (!st || st->state == 'Z') return std::nullopt;
  auto comm = read_proc(pid, "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
  return SeenProcess{pid, *comm, st->start_time};
}

EndOutcome end_seen_process(const SeenProcess& seen, std::chrono::milliseconds grace) {
  // To kill(), pid 0 means the caller's whole process group, and pid 1 is init.
  if (seen.pid <= 1) return EndOutcome::not_permitted;
  if (!same_process(seen)) return see_process(seen.pid) ? EndOutcome::changed : EndOutcome::gone;
  const auto pid = static_cast<pid_t>(seen.pid);
  // Signal 0 delivers nothing; it only tells a vanished process from one this user may not signal.
  if (::kill(pid, 0) != 0) return errno == ESRCH ? EndOutcome::gone : EndOutcome::not_permitted;
  if (::kill(pid, SIGTERM) != 0) return EndOutcome::not_permitted;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!same_process(seen)) return EndOutcome::ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!same_process(seen)) return EndOutcome::ended;
  (void)::kill(pid, SIGKILL);
  // At most 40 polls of 50 ms, so about 2 s on top of `grace`.
  for (int i = 0; i < 40 && same_process(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return same_process(seen) ? EndOutcome::still_running : EndOutcome::ended;
}

bool cgroup_names_other_service(std::string_view cgroup_text, std::string_view own_cgroup_text) {
  const auto own = cgroup_paths(own_cgroup_text);
  for (const auto& path : cgroup_paths(cgroup_text)) {
    if (!names_service(path)) continue;
    if (std::find(own.begin(), own.end(), path) != own.end()) continue;
    return true;
  }
  return false;
}

bool process_supervised_by_service(std::uint32_t pid) {
  const auto text = read_proc(pid, "cgroup");
  if (!text) return false;
  // If the program's own text cannot be read there are no paths to exclude, and any service unit
  // counts as another's.
  return cgroup_names_other_service(*text, read_self("cgroup").value_or(""));
}

}  // namespace mvd::platform
