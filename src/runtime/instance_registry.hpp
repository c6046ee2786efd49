// The process-wide table of local servers the launcher started, and the
// per-model use counts and stop marks. Both live in memory for the life of
// the process. Every registry operation holds the registry mutex for its
// whole run, process-state queries included (they never wait); lookups never
// fail. Entries stay after their server ends; only the runtime stop empties
// the table, and removing an entry ends its process group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/codec/codec.hpp"
#include "runtime/job_process.hpp"

namespace mvd {

enum class InstanceState : std::uint8_t { stopped, starting, available, error, crashed, stopping, stop_failed };

std::string_view instance_state_name(InstanceState s);

struct LocalInstance {
  JobProcess job;  // process, readers and output tail
  std::string last_error;
  std::string endpoint;
  std::string model_file;
  std::string instance_id;
  std::string backend;
  std::vector<std::string> plan_list;
  std::string primary_gpu_id;
  std::vector<std::string> gpu_ids;
  std::string gpu_names;
  std::string plan_signature;
  std::string executable;
  std::string arguments;
  std::string environment;
  // (GPU name, MiB used) as nvidia-smi gave them before the spawn; only the
  // instance report reads them, in MiB. Calibration measures in bytes from
  // snapshots of its own.
  std::vector<std::pair<std::string, std::uint64_t>> vram_before;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t model_size = 0;
  std::uint16_t port = 0;
  InstanceState state = InstanceState::starting;
};

// The registry's list, reachable only while its mutex is held.
class RegistryAccess {
 public:
  std::vector<LocalInstance>& entries() { return *entries_; }
  // The newest entry on `port`: an ended one may share it with a later server.
  LocalInstance* find_port(std::uint16_t port);

 private:
  friend RegistryAccess lock_instance_registry();
  RegistryAccess(std::unique_lock<std::mutex> lock, std::vector<LocalInstance>* entries)
      : lock_(std::move(lock)), entries_(entries) {}
  std::unique_lock<std::mutex> lock_;
  std::vector<LocalInstance>* entries_;
};

RegistryAccess lock_instance_registry();
void registry_push(RegistryAccess& registry, LocalInstance entry);

// The identity of a model file for the per-model tables: the trimmed path in
// its canonical form (as far as it exists), compared as the file system does.
std::string model_path_key(std::string_view path);

// An entry's endpoint as the launcher answers it: without trailing slashes.
std::string without_trailing_slashes(std::string endpoint);

// Alive: the process-state query says the process has not exited.
bool instance_alive(LocalInstance& entry);
// A starting or available entry whose process ended (or cannot be asked
// about) becomes crashed, with the "local.crashed" text and no endpoint.
void instance_crash_check(LocalInstance& entry);
void crash_check_all(RegistryAccess& registry);

struct InstancePlanCopy {
  std::string instance_id;
  std::string model_file;
  std::string plan_signature;
  std::vector<std::string> plan_list;
  std::uint64_t model_size = 0;
};

bool any_instance_running();
std::vector<std::string> running_instance_models();
std::vector<InstancePlanCopy> running_instance_plans();
bool instance_holds_model_file(std::string_view path);
std::optional<std::string> local_instance_base_url(std::string_view model);
std::optional<std::uint32_t> instance_for_model(std::string_view model);
bool model_process_alive(std::string_view model);
std::string first_live_instance_text();
// The captured output tail of the live server of that model file; empty
// when none runs.
std::string instance_output_text(std::string_view model_file);

// The server one exchange goes to, marked before it is sent, so that a
// failure without an answer can tell what became of it.
struct ServerMark {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};
// The live registered server listening on the port; none when no live entry
// holds it.
std::optional<ServerMark> mark_local_server(std::uint16_t port);
// stopped: a stop or a replacement ended it (its stop flag is raised, or the
// runtime stop took it out of the table); crashed: its process ended without
// either; serving: it still runs after `wait` (a socket closes a moment
// before its process is seen ended).
enum class ServerEnd : std::uint8_t { serving, stopped, crashed };
ServerEnd local_server_end(const ServerMark& mark, std::chrono::milliseconds wait);

// Use counts and stop marks, keyed by model_path_key.
void model_use_adjust(std::string_view model, bool raise);
bool model_in_use(std::string_view model);
void model_use_reset(std::string_view model);
void model_stop_mark_set(std::string_view model);
void model_stop_mark_clear(std::string_view model);
bool model_stop_requested(std::string_view model);

}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::InstanceState> {
  static constexpr std::array<std::string_view, 7> names{"stopped",  "starting", "available",  "error",
                                                         "crashed",  "stopping", "stop_failed"};
};
