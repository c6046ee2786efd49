/*
 * Keeps the servers this process started in one list, and beside it two per-model tables, use
 * counts and stop marks, each of the three behind its own mutex. Registry queries take the list
 * through lock_instance_registry, often refresh it with the crash check, and return copies, so
 * results outlive the lock but may be out of date at once. Most per-model functions compare
 * model_path_key values, so different spellings of one path meet in the same entry. An exchange
 * with a server is followed by mark_local_server before it and local_server_end after it.
 */
#include "runtime/instance_registry.hpp"

#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"

namespace mvd {
namespace {

std::mutex registry_mutex;
// The list is allocated once and not destroyed at exit, so no static destructor runs over entries
// that another thread may still be using. The two tables below are held the same way.
std::vector<LocalInstance>& registry_entries() {
  static auto* entries = new std::vector<LocalInstance>();
  return *entries;
}

std::mutex use_mutex;
std::map<std::string, std::uint32_t>& use_counts() {
  static auto* m = new std::map<std::string, std::uint32_t>();
  return *m;
}
std::mutex mark_mutex;
std::set<std::string>& stop_marks() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// The two states in which a live process is expected; an entry in another state is skipped by the
// crash check and keeps its state.
bool loaded(InstanceState s) { return s == InstanceState::starting || s == InstanceState::available; }

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

}  // namespace

std::string_view instance_state_name(InstanceState s) { return codec::enum_name(s); }

// The pointer is into the vector, so it holds only while this access object keeps the lock and
// until an entry is added or removed.
LocalInstance* RegistryAccess::find_port(std::uint16_t port) {
  // Ended entries stay listed with their ports, and a later server may be
  // given the same port: the newest entry is the one on it now.
  for (auto e = entries_->rbegin(); e != entries_->rend(); ++e)
    if (e->port == port) return &*e;
  return nullptr;
}

// The lock travels inside the returned object and is released when that object dies. The mutex is
// not recursive: a caller still holding the access must not call another function here that locks
// the registry, or it deadlocks.
RegistryAccess lock_instance_registry() {
  return RegistryAccess(std::unique_lock<std::mutex>(registry_mutex), &registry_entries());
}

void registry_push(RegistryAccess& registry, LocalInstance entry) { registry.entries().push_back(std::move(entry)); }

std::string without_trailing_slashes(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// Tries the canonical form first, which accepts a path whose last parts do not exist, then the
// absolute form, then plain normalisation, so a key comes back even when the file system fails.
// With no links involved, " /m/x/../a.gguf" gives "/m/a.gguf". Blank text gives an empty key.
std::string model_path_key(std::string_view path) {
  const std::filesystem::path p(trimmed(path));
  if (p.empty()) return {};
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  // A successful absolute() clears the error code, so the last fallback runs only when this step
  // fails too.
  if (ec) canonical = std::filesystem::absolute(p, ec).lexically_normal();
  if (ec) canonical = p.lexically_normal();
  return canonical.string();
}

bool instance_alive(LocalInstance& entry) { return process_running(entry.job); }

void instance_crash_check(LocalInstance& entry) {
  if (!loaded(entry.state)) return;
  if (instance_alive(entry)) return;
  entry.state = InstanceState::crashed;
  entry.last_error = i18n_translate("local.crashed");
  entry.endpoint.clear();
}

void crash_check_all(RegistryAccess& registry) {
  for (auto& e : registry.entries()) instance_crash_check(e);
}

// Counts only servers that are still starting: one that has reached available does not make this
// true.
bool any_instance_running() {
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (e.state == InstanceState::starting && instance_alive(e)) return true;
  return false;
}

std::vector<std::string> running_instance_models() {
  auto reg = lock_instance_registry();
  crash_check_all(reg);
  std::vector<std::string> out;
  for (auto& e : reg.entries()) {
    // The process can end between the crash check and this line, so it is asked again.
    if (!loaded(e.state) || !instance_alive(e)) continue;
    auto model = trimmed(e.model_file);
    if (!model.empty()) out.push_back(std::move(model));
  }
  return out;
}

std::vector<InstancePlanCopy> running_instance_plans() {
  auto reg = lock_instance_registry();
  crash_check_all(reg);
  std::vector<InstancePlanCopy> out;
  for (auto& e : reg.entries())
    if (loaded(e.state)) out.push_back({e.instance_id, e.model_file, e.plan_signature, e.plan_list, e.model_size});
  return out;
}

// Resolves both paths through the file system, so a link to a held file counts as that file.
// canonical() fails on a missing file; if either side fails, the paths are compared as written.
bool instance_holds_model_file(std::string_view path) {
  const std::filesystem::path wanted(std::string{path});
  std::error_code ec;
  const auto wanted_canonical = std::filesystem::canonical(wanted, ec);
  const bool wanted_ok = !ec;
  auto reg = lock_instance_registry();
  crash_check_all(reg);
  for (auto& e : reg.entries()) {
    if (!loaded(e.state)) continue;
    const std::filesystem::path held(trimmed(e.model_file));
    std::error_code ec2;
    const auto held_canonical = std::filesystem::canonical(held, ec2);
    if (wanted_ok && !ec2) {
      if (held_canonical == wanted_canonical) return true;
    } else if (held == wanted) {
      return true;
    }
  }
  return false;
}

// Matches the trimmed text of the path, not its key, so another spelling of the same file finds
// nothing. Only an available entry with a loopback endpoint answers.
std::optional<std::string> local_instance_base_url(std::string_view model) {
  const auto wanted = trimmed(model);
  if (wanted.empty()) return std::nullopt;
  auto reg = lock_instance_registry();
  crash_check_all(reg);
  for (auto& e : reg.entries()) {
    if (trimmed(e.model_file) != wanted || e.state != InstanceState::available) continue;
    if (e.endpoint.size() <= 16 || !e.endpoint.starts_with(kLoopbackPrefix)) continue;
    return without_trailing_slashes(e.endpoint);
  }
  return std::nullopt;
}

// Goes by the process rather than the state: an entry in any state counts while its process lives,
// and the first such entry in list order wins.
std::optional<std::uint32_t> instance_for_model(std::string_view model) {
  const auto key = model_path_key(model);
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (model_path_key(e.model_file) == key && instance_alive(e)) return process_id(e.job);
  return std::nullopt;
}

bool model_process_alive(std::string_view model) {
  const auto key = model_path_key(model);
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (model_path_key(e.model_file) == key && instance_alive(e)) return true;
  return false;
}

std::string first_live_instance_text() {
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (instance_alive(e)) return output_tail_text(e.job.output_tail);
  return {};
}

std::string instance_output_text(std::string_view model_file) {
  const auto key = model_path_key(model_file);
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (model_path_key(e.model_file) == key && instance_alive(e)) return output_tail_text(e.job.output_tail);
  return {};
}

// Port 0 is the default of an entry without a port, so it must not match. The mark shares the stop
// flag, which therefore stays readable after the entry has left the list.
std::optional<ServerMark> mark_local_server(std::uint16_t port) {
  if (port == 0) return std::nullopt;
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (e.port == port && loaded(e.state) && instance_alive(e)) return ServerMark{port, process_id(e.job), e.stop_flag};
  return std::nullopt;
}

// Looks at least once, even with a zero wait, then about every 20 ms. With a wait of 50 ms the
// looks fall near 0, 20, 40 and 60 ms, and the last one gives serving. The lock is dropped before
// each sleep so that a stop can get in.
ServerEnd local_server_end(const ServerMark& mark, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      auto reg = lock_instance_registry();
      // Must come before the process check: a server that was stopped on purpose has also ended,
      // and would otherwise be reported as crashed.
      if (mark.stop_flag && mark.stop_flag->load()) return ServerEnd::stopped;
      LocalInstance* entry = nullptr;
      for (auto& e : reg.entries())
        if (e.port == mark.port && process_id(e.job) == mark.pid) entry = &e;
      // Port and process id must both match, so a later server on the same port is not taken for
      // the marked one.
      if (!entry) return ServerEnd::stopped;
      if (!instance_alive(*entry)) return ServerEnd::crashed;
    }
    if (std::chrono::steady_clock::now() >= until) return ServerEnd::serving;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The count stays at its maximum instead of wrapping to 0, and lowering at 0 leaves 0. Lowering an
// unknown model still creates an entry with count 0, which is why model_in_use tests the value as
// well as the presence.
void model_use_adjust(std::string_view model, bool raise) {
  const auto key = model_path_key(model);
  std::lock_guard lock(use_mutex);
  auto& count = use_counts()[key];
  if (raise) {
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  } else if (count != 0) {
    --count;
  }
}

bool model_in_use(std::string_view model) {
  const auto key = model_path_key(model);
  std::lock_guard lock(use_mutex);
  auto it = use_counts().find(key);
  return it != use_counts().end() && it->second != 0;
}

void model_use_reset(std::string_view model) {
  const auto key = model_path_key(model);
  std::lock_guard lock(use_mutex);
  use_counts().erase(key);
}

// Marks form a set, not a count: setting one twice is undone by a single clear.
void model_stop_mark_set(std::string_view model) {
  const auto key = model_path_key(model);
  std::lock_guard lock(mark_mutex);
  stop_marks().insert(key);
}

void model_stop_mark_clear(std::string_view model) {
  const auto key = model_path_key(model);
  std::lock_guard lock(mark_mutex);
  stop_marks().erase(key);
}

bool model_stop_requested(std::string_view model) {
  const auto key = model_path_key(model);
  std::lock_guard lock(mark_mutex);
  return stop_marks().count(key) != 0;
}

}  // namespace mvd
