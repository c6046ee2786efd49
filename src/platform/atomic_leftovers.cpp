/*
 * Deletes temporaries of processes that are gone, and all but the newest entries of a chosen kind.
 * For temporaries, the name yields a pid, the pid decides whether the file may go, and only a
 * regular file is unlinked. pid_part does no checks, so is_atomic_temp_name must accept a name
 * first. The returned lists hold only paths that were really removed.
 */
#include "platform/atomic_leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/ascii_text.hpp"
#include <utility>
#include <system_error>

namespace mvd::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempEnding = ".mvd-tmp";

// The pid part of a temporary's name; the name is already checked.
std::string_view pid_part(std::string_view name) {
  // "a.json.4312.7.mvd-tmp" becomes "a.json.4312.7", then "a.json.4312", then "4312".
  name.remove_suffix(kTempEnding.size());
  name = name.substr(0, name.rfind('.'));
  return name.substr(name.rfind('.') + 1);
}

// A temporary of a process still running is a save in progress (another
// Mirvalde process on the same files), not a leftover.
bool process_running(std::string_view pid) {
  long value = 0;
  for (const char c : pid) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Tested after each digit, so a very long number is refused before `value` can overflow.
    if (value > 0x3fffffff) return false;
  }
  // kill with pid 0 addresses the caller's own process group, so 0 would pass for a running
  // process.
  if (value <= 0) return false;
  return ::kill(static_cast<pid_t>(value), 0) == 0 || errno == EPERM;
}

}  // namespace

bool is_atomic_temp_name(std::string_view name) {
  if (!name.ends_with(kTempEnding)) return false;
  name.remove_suffix(kTempEnding.size());
  const auto counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || !ascii_digits(name.substr(counter_dot + 1))) return false;
  name = name.substr(0, counter_dot);
  const auto pid_dot = name.rfind('.');
  // The name is read from the right, because the target's own name may hold dots. Something must
  // stand before the pid: ".12.3.mvd-tmp" is refused, "a.12.3.mvd-tmp" is accepted.
  if (pid_dot == std::string_view::npos || pid_dot == 0 || !ascii_digits(name.substr(pid_dot + 1))) return false;
  return true;
}

std::vector<fs::path> remove_temps_in(const OwnFolder& folder,
                                      const std::function<std::optional<std::string_view>(std::string_view)>& pid_of,
                                      bool own_too) {
  std::vector<fs::path> removed;
  const std::string own_pid = std::to_string(::getpid());
  for (const std::string& name : folder_entry_names(folder.handle)) {
    const std::optional<std::string_view> pid = pid_of(name);
    if (!pid) continue;
    // This process is running by definition, so own_too decides for its own files; with true, no
    // save of this process may be in progress in the folder.
    if (*pid == own_pid ? !own_too : process_running(*pid)) continue;
    struct stat st {};
    if (::fstatat(folder.handle.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(folder.handle.get(), name.c_str(), 0) == 0) removed.push_back(folder.path / name);
  }
  return removed;
}

std::vector<fs::path> remove_atomic_temps_in(const OwnFolder& folder) {
  return remove_temps_in(folder, [](std::string_view name) -> std::optional<std::string_view> {
    if (!is_atomic_temp_name(name)) return std::nullopt;
    return pid_part(name);
  });
}

std::vector<fs::path> remove_atomic_temps(const fs::path& folder) {
  FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {};
  return remove_atomic_temps_in(OwnFolder{folder, std::move(fd)});
}

std::vector<fs::path> remove_all_but_newest(const fs::path& folder,
                                            const std::function<bool(std::string_view)>& matches, bool folders,
                                            std::size_t keep) {
  std::vector<std::pair<struct timespec, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!matches(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // lstat does not follow links, so a link is neither kind: it is not removed and does not count
    // towards `keep`.
    if (folders ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    found.emplace_back(st.st_mtim, it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec > b.first.tv_nsec;
    return a.second > b.second;
  });
  std::vector<fs::path> removed;
  // The newest come first, so with `keep` 2 and five found, indexes 2 to 4 go; with `keep` 5 or
  // more nothing does.
  for (std::size_t i = keep; i < found.size(); ++i) {
    std::error_code gone;
    // remove_all removes links inside as links, never what they lead to.
    if (fs::remove_all(found[i].second, gone) > 0 && !gone) removed.push_back(found[i].second);
  }
  return removed;
}

}  // namespace mvd::platform
