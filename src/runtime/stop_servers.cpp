/*
 * Ends server processes and brings their registry entries into line with what is really left
 * running. An entry's state is decided by asking after the kill whether the process is alive, not
 * by the kill having been sent. The stop by model file works on two paths at once, a detached
 * worker for a registered server and repeated scans of the process table, and settles the entries
 * when the scans find nothing or time runs out. The other stops do their work directly under the
 * registry lock.
 */
#include "runtime/stop_servers.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/data_dir.hpp"
#include "hardware/gpu_use.hpp"
#include "platform/process_table.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/process_scans.hpp"

namespace mvd {
namespace {

using Clock = std::chrono::steady_clock;

// The endpoint is cleared along with the state, so a stopped entry offers no address that nobody
// answers; an earlier error text goes too.
void mark_stopped(LocalInstance& e) {
  e.state = InstanceState::stopped;
  e.last_error.clear();
  e.endpoint.clear();
}

// The endpoint stays, since the process behind it is still there.
void mark_stop_failed(LocalInstance& e) {
  e.state = InstanceState::stop_failed;
  e.last_error = std::string(kStopFailedText);
}

void retain_live_pids(std::vector<std::uint32_t>& pids) {
  std::erase_if(pids, [](std::uint32_t pid) { return !platform::process_alive(pid); });
}

}  // namespace

void taskkill_tree(std::uint32_t pid) { platform::kill_process_tree(pid); }

// After a success, an entry whose process is still alive keeps its state instead of being called
// stopped.
void settle_model_stop(std::string_view model_file, bool failed) {
  const auto key = model_path_key(model_file);
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries()) {
    if (model_path_key(e.model_file) != key) continue;
    if (failed) {
      mark_stop_failed(e);
    } else if (!instance_alive(e)) {
      mark_stopped(e);
    }
  }
}

// Runs on its own thread, so it finds the entry again by id under the lock; if the server has
// ended meanwhile there is nothing to do. Force kills the whole process group, otherwise the job
// is terminated.
void instance_stop_worker(const std::string& instance_id, bool force) {
  auto reg = lock_instance_registry();
  LocalInstance* target = nullptr;
  for (auto& e : reg.entries())
    if (instance_alive(e) && e.instance_id == instance_id) {
      target = &e;
      break;
    }
  if (!target) return;
  if (force) {
    if (target->job.process) target->job.process->kill_group();
  } else {
    job_terminate(target->job);
  }
  if (instance_alive(*target)) {
    // Still alive just after the signal counts as stopping, not as failed: the polling in
    // stop_model_process gives the final verdict.
    target->state = InstanceState::stopping;
    target->last_error = std::string(kStoppingText);
  } else {
    mark_stopped(*target);
  }
}

Result<void> stop_model_process(std::string_view model_file, bool force, std::chrono::milliseconds deadline) {
  model_stop_mark_set(model_file);
  model_use_reset(model_file);
  const auto key = model_path_key(model_file);
  std::optional<std::string> worker_id;
  {
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries())
      if (model_path_key(e.model_file) == key && instance_alive(e)) {
        e.state = InstanceState::stopping;
        e.stop_flag->exchange(true);
        worker_id = e.instance_id;
        break;
      }
  }
  // The thread gets its own copy of the id because it is detached and may outlive this call.
  if (worker_id) {
    try {
      std::thread([id = *worker_id, force] { instance_stop_worker(id, force); }).detach();
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
  }
  // The time runs from before the first scan and is checked after each round of kills. Even a
  // deadline of zero therefore makes one attempt, and 8000 ms with pauses of 200 ms allows at most
  // 40 pauses.
  const auto until = Clock::now() + deadline;
  auto first = find_model_server_processes(model_file);
  if (!first) return std::move(first).error();
  std::vector<std::uint32_t> pids = std::move(first).value();
  for (auto pid : pids) taskkill_tree(pid);
  for (;;) {
    retain_live_pids(pids);
    // Scanned again whenever nothing found so far is left: a server spawned
    // a moment ago may not have taken its program's name and arguments at
    // the first scan, and would otherwise live on while its entry waits.
    if (pids.empty()) {
      auto again = find_model_server_processes(model_file);
      if (!again) return std::move(again).error();
      // Both must agree before the stop counts as done: no process found by the scan and none
      // reported alive for the model. If only the scan is empty, the loop waits and scans again.
      if (again->empty() && !model_process_alive(model_file)) {
        settle_model_stop(model_file, false);
        clear_model_gpus(model_path_key(model_file));
        return {};
      }
      pids = std::move(again).value();
      for (auto pid : pids) taskkill_tree(pid);
    }
    if (Clock::now() >= until) {
      settle_model_stop(model_file, true);
      return fail(std::string(kStopFailedText));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void local_instance_stop(std::string_view instance_id) {
  auto reg = lock_instance_registry();
  // No break after a match: every live entry with this id is stopped.
  for (auto& e : reg.entries()) {
    if (e.instance_id != instance_id || !instance_alive(e)) continue;
    e.state = InstanceState::stopping;
    e.stop_flag->exchange(true);
    job_terminate(e.job);
    if (instance_alive(e)) mark_stop_failed(e);
    else mark_stopped(e);
  }
}

LocalRuntimeStatus local_runtime_stop() {
  // Raised before the lock is taken, so the request is already visible while this call waits for
  // the registry.
  raise_runtime_stop_requested();
  const auto config = LocalRuntimeConfig::load(local_runtime_config_path());
  auto reg = lock_instance_registry();
  auto& entries = reg.entries();
  // Entries whose process had already ended pass through here too and become stopped, so the erase
  // below removes them as well.
  for (auto& e : entries) {
    e.stop_flag->exchange(true);
    job_terminate(e.job);
    if (instance_alive(e)) mark_stop_failed(e);
    else mark_stopped(e);
  }
  // What is gone leaves the table; a server that outlived its kill stays
  // listed, so later lookups and stops still see it, and the answer names
  // it: the configured model's first, else the first one left.
  std::erase_if(entries, [](const LocalInstance& e) { return e.state == InstanceState::stopped; });
  if (entries.empty()) return build_local_runtime_status(config, InstanceState::stopped, "", "");
  // Taken only after the erase, which moves elements and would leave an earlier pointer wrong.
  // With servers A and B left and B configured, the status reports B; with no configured model it
  // reports A.
  const LocalInstance* left = &entries.front();
  const auto wanted = trim_white_space(config.model_file);
  for (const auto& e : entries)
    if (!wanted.empty() && trim_white_space(e.model_file) == wanted) {
      left = &e;
      break;
    }
  return build_local_runtime_status(config, left->state, left->last_error, "");
}

}  // namespace mvd
