#include "runtime/local_launch.hpp"

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "app/run_time_jobs.hpp"
#include "hardware/gpu_use.hpp"
#include "hardware/role_instances.hpp"
#include "models/context/role_context_table.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "models/storage/migration_state.hpp"
#include "platform/ascii_text.hpp"
#include "platform/saturating.hpp"
#include "platform/utf8.hpp"
#include "records/french_figures.hpp"
#include "runtime/help_parsers.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/managed_runtime.hpp"
#include "runtime/process_scans.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_logs.hpp"
#include "runtime/server_args.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInstanceNotFound =
    "Instance introuvable ou configuration impossible à enregistrer. Aucun lancement.";
constexpr std::string_view kSeveralInstances = "Plusieurs instances de ce fichier. Choisis l'instance à lancer.";
constexpr std::string_view kUnreadableBinary = "Le binaire de cette sélection est illisible. Aucun lancement.";
// How long a server that stops before it is ready is given to end on its
// own (and say why) before its group is killed.
constexpr std::chrono::milliseconds kOwnEndBound{5000};

std::mutex launch_mutex;
std::atomic<bool> launch_lock_failed{false};

// Held from the first step until registration, the join or the return. An
// unexpected failure that unwinds through it marks it failed for good.
class LaunchLock {
 public:
  LaunchLock() : lock_(launch_mutex), exceptions_(std::uncaught_exceptions()) {}
  ~LaunchLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) launch_lock_failed.store(true);
    release();
  }
  void release() {
    if (!lock_.owns_lock()) return;
    if (on_release) on_release();
    lock_.unlock();
  }
  std::function<void()> on_release;

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

std::string model_file_name(const fs::path& model) {
  const std::string name = model.filename().string();
  return !name.empty() && platform::is_valid_utf8(name) ? name : std::string("modele");
}

u128 elapsed_ms(Clock::time_point since) {
  return static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string exit_text(JobProcess& job) {
  const auto code = process_exit_code(job);
  return "exit=" + (code ? std::to_string(*code) : std::string("none")) +
         " still_running=" + (process_running(job) ? "true" : "false");
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto ca = fs::canonical(a, ea);
  const auto cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// True when the process holds the socket listening on 127.0.0.1:port. A
// port taken by another program between its choice and the spawn answers
// probes too; only the server's own listener makes it ready.
bool listens_on(std::uint32_t pid, std::uint16_t port) {
  char host_order[16], net_order[16];
  std::snprintf(host_order, sizeof host_order, "0100007F:%04X", port);
  std::snprintf(net_order, sizeof net_order, "7F000001:%04X", port);
  std::set<std::string> sockets;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if ((local == host_order || local == net_order) && state == "0A") sockets.insert("socket:[" + inode + "]");
  }
  if (sockets.empty() || pid == 0) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(fd.path(), link_ec);
    if (!link_ec && sockets.count(target.string())) return true;
  }
  return false;
}

struct Selection {
  InstanceRecord record;
  bool created = false;
};

Result<Selection> select_instance(const LaunchRequest& req, const std::string& model,
                                  std::vector<InstanceRecord>& all) {
  const auto mine = instances_for_model(all, model);
  const bool supplied = req.instance_id && !req.instance_id->empty();
  if (!mine.empty()) {
    if (supplied) {
      for (const auto& r : mine)
        if (r.id == *req.instance_id) return Selection{r, false};
      return fail(std::string(kInstanceNotFound));
    }
    if (mine.size() == 1) return Selection{mine.front(), false};
    return fail(std::string(kSeveralInstances));
  }
  if (req.instance_id) return fail(std::string(kInstanceNotFound));
  auto made = ensure_role_instances({}, {RoleAssignment{"", std::string(kManagedRuntimeId), model}});
  InstanceRecord r = made.front();
  r.id = new_instance_id();
  r.roles.clear();
  return Selection{std::move(r), true};
}

// What a join found once the port answered or the wait ended.
Result<std::string> join_starting_instance(std::uint16_t port, std::uint64_t deadline_s) {
  const auto started = Clock::now();
  const auto outcome = wait_ready(port, deadline_s);
  if (outcome == ReadyWait::TimedOut) {
    log_runtime_startup("join-timeout", 0, port, static_cast<u128>(deadline_s) * 1000,
                        "probe=timeout processus_existant_conserve");
    return fail(i18n_translate("local.startup_timeout"));
  }
  if (outcome == ReadyWait::Ready) {
    // The port may answer a moment before its own launch marks the entry;
    // wait for that launch's verdict rather than guess.
    const auto limit = started + std::chrono::seconds(deadline_s);
    for (;;) {
      {
        auto reg = lock_instance_registry();
        LocalInstance* e = reg.find_port(port);
        if (!e) break;
        if (e->state == InstanceState::available) return e->endpoint;
        if (e->state != InstanceState::starting) {
          std::string error = e->last_error;
          if (error.empty() && e->state == InstanceState::stopped) error = i18n_translate("local.stopped");
          return startup_failure(error, "");
        }
      }
      if (Clock::now() >= limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail(i18n_translate("local.spawn_failed"));
  }
  if (runtime_stop_requested()) return fail(i18n_translate("local.stopped"));
  std::string error;
  {
    auto reg = lock_instance_registry();
    if (LocalInstance* e = reg.find_port(port)) {
      error = e->last_error;
      if (error.empty() && e->state == InstanceState::stopped) error = i18n_translate("local.stopped");
    }
  }
  return startup_failure(error, "");
}

// What one launch learns on its way, filled step by step.
struct Launch {
  const LaunchRequest& req;
  LaunchLock& lock;
  const LaunchNeighbours n;
  // The request.
  LocalRuntimeConfig config;
  bool try_anyway = false;
  fs::path model_path;
  std::string model;
  std::string model_text;
  std::uint64_t model_size = 0;
  std::vector<PlanGpuRow> rows;
  std::uint64_t memory = 0;
  // The selection.
  LaunchFit plan;
  std::optional<std::string> launch_id;
  BackendFit fit;
  std::vector<std::string> swapped_out;
  // Set when the free memory already chose between keeping and swapping.
  std::optional<bool> residency_swap;
  // The executable and its back end.
  std::uint16_t port = 0;
  std::string word;
  std::vector<PlanGpuRow> contract_rows;
  planning::LaunchPlan contract;
  std::vector<std::string> args;
  // The spawned server.
  std::string endpoint;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::uint32_t pid = 0;
  std::uint64_t deadline_s = 0;
};

// A step that may end the launch with its answer; none lets it go on.
using Answer = std::optional<Result<std::string>>;

// The configuration, the checked model file and what the machine offers.
Result<void> read_request(Launch& l) {
  l.config = LocalRuntimeConfig::load(local_runtime_config_path());
  l.try_anyway = l.req.try_anyway || l.config.try_anyway;
  auto checked = check_model_file(l.req.model_file);
  if (!checked) return std::move(checked).error();
  l.model_path = *checked;
  l.model = l.model_path.string();
  l.model_text = trimmed(l.model);
  if (l.req.is_restore) {
    if (model_stop_requested(l.model)) return fail(i18n_translate("local.stopped"));
  } else {
    model_stop_mark_clear(l.model);
  }
  std::error_code size_ec;
  l.model_size = fs::file_size(l.model_path, size_ec);
  if (size_ec) l.model_size = 0;
  l.rows = l.n.plan_gpu_rows();
  l.memory = l.n.machine_memory();
  return {};
}

// The instance record and its placement plan.
Result<void> select_plan(Launch& l) {
  auto all = load_instance_records();
  auto selected = select_instance(l.req, l.model, all);
  if (!selected) return std::move(selected).error();
  l.plan = l.n.launch_memory_check(selected->record, l.rows, l.try_anyway, l.model_size, l.memory);
  // A calibration tier needs a server of its own context size: a server of
  // the same placement started with another context is not reused, joined,
  // nor left running beside it.
  if (const std::uint32_t tier = calibration_context_override(); tier != 0)
    l.plan.placement_signature += "|calibration-ctx=" + std::to_string(tier);
  // Added to the instances as they are now, not as loaded above: an edit
  // saved meanwhile (a GPU choice) survives.
  if (selected->created && !add_instance_record(selected->record)) return fail(std::string(kInstanceNotFound));
  TRY(planning::validate_context_tokens(l.model, l.plan.context_tokens));
  l.launch_id = l.req.instance_id;
  if (!l.launch_id && !l.plan.id.empty()) l.launch_id = l.plan.id;
  return {};
}

// A ready server of the same placement answers at once.
std::optional<std::string> reusable_endpoint(const Launch& l) {
  const std::string& signature = l.plan.placement_signature;
  const auto same_launch_id = [&](const LocalInstance& e) { return !l.launch_id || e.instance_id == *l.launch_id; };
  auto reg = lock_instance_registry();
  crash_check_all(reg);
  for (auto& e : reg.entries())
    if (trimmed(e.model_file) == l.model_text && same_launch_id(e) && e.state == InstanceState::available &&
        e.plan_signature == signature)
      return without_trailing_slashes(e.endpoint);
  if (l.req.reuse_any_ready) {
    std::vector<std::string> ids;
    for (auto& e : reg.entries())
      if (e.state == InstanceState::available && !e.endpoint.empty() && model_paths_equal(e.model_file, l.model))
        ids.push_back(e.instance_id);
    std::optional<std::string> chosen;
    if (l.launch_id) {
      if (std::find(ids.begin(), ids.end(), *l.launch_id) != ids.end()) chosen = *l.launch_id;
    } else if (ids.size() == 1) {
      chosen = ids.front();
    }
    if (chosen)
      for (auto& e : reg.entries())
        if (e.instance_id == *chosen && e.state == InstanceState::available && !e.endpoint.empty())
          return without_trailing_slashes(e.endpoint);
  }
  return std::nullopt;
}

// A starting server of the same placement is joined; servers of an older
// placement make way, unless a generation still uses the model.
Answer join_or_replace(Launch& l) {
  const std::string& signature = l.plan.placement_signature;
  const auto& launch_id = l.launch_id;
  std::optional<std::uint16_t> join_port;
  {
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries()) {
      if (e.state != InstanceState::starting) continue;
      const bool same = launch_id ? e.instance_id == *launch_id
                                  : trimmed(e.model_file) == l.model_text && e.plan_signature == signature;
      if (same) {
        join_port = e.port;
        break;
      }
    }
    const auto ours = [&](const LocalInstance& e) {
      return launch_id ? e.instance_id == *launch_id : trimmed(e.model_file) == l.model_text;
    };
    const bool conflict = std::any_of(reg.entries().begin(), reg.entries().end(), [&](const LocalInstance& e) {
      return e.plan_signature != signature && e.state != InstanceState::stopped && ours(e);
    });
    if (conflict && model_in_use(l.model)) {
      for (auto& e : reg.entries())
        if ((e.state == InstanceState::starting || e.state == InstanceState::available) && !e.endpoint.empty() &&
            ours(e))
          return Result<std::string>(without_trailing_slashes(e.endpoint));
      return Result<std::string>(fail("Une génération est en cours. Le nouveau placement reste en attente."));
    }
    const bool by_id = launch_id && !trim_white_space(*launch_id).empty();
    for (auto& e : reg.entries()) {
      if (e.plan_signature == signature) continue;
      if (by_id ? e.instance_id != *launch_id : !model_paths_equal(e.model_file, l.model)) continue;
      if (!instance_alive(e)) continue;
      e.stop_flag->store(true);
      job_terminate(e.job);
      e.state = InstanceState::stopped;
      e.endpoint.clear();
    }
    // A starting entry that the replacement just ended is no longer joined.
    if (join_port) {
      LocalInstance* e = reg.find_port(*join_port);
      if (!e || e->state != InstanceState::starting) join_port.reset();
    }
  }
  if (join_port) {
    l.lock.release();
    return join_starting_instance(*join_port, l.req.startup_deadline_s.value_or(startup_deadline_s(l.model_size)));
  }
  return std::nullopt;
}

// "12,3": one decimal, a half tenth rounded up.
std::string gigabytes(std::uint64_t bytes) {
  return decimal_comma(std::round(static_cast<double>(bytes) / (1024.0 * 1024 * 1024) * 10) / 10, 1);
}

// Without a memory estimate the check refuses any model beside a loaded
// one. The residency mode settles it instead: a swap frees the others, so
// nothing stands in the way; keeping them (or a restore, which stops
// nothing) must fit in the machine's free memory. The need counts the
// other live models' weights again: their mapped files count as available
// in MemAvailable, so only this sum tells that both stay in memory.
void settle_room_without_estimate(Launch& l) {
  const std::string mode = trimmed(l.n.residency_mode());
  if (mode == "manual" && !l.req.allow_swap) {
    // The policy's own refusal follows.
    l.plan.block_note.clear();
    l.plan.block_code.clear();
    return;
  }
  if (!l.req.is_restore && (mode == "one" || mode == "manual")) {
    l.plan.block_note.clear();
    l.plan.block_code.clear();
    return;
  }
  if (l.req.is_restore && mode == "one") {
    l.plan.block_note = i18n_translate("residency.one_restore");
    l.plan.block_code.clear();
    return;
  }
  std::uint64_t others = 0;
  std::set<std::string> counted;
  for (const auto& p : running_instance_plans())
    if (!model_paths_equal(p.model_file, l.model) && counted.insert(p.instance_id).second)
      others = platform::add_saturating(others, p.model_size);
  const auto joint = l.n.local_backend_fit(l.config, platform::add_saturating(others, l.model_size));
  if (joint.compatibility == "recommended") {
    l.plan.block_note.clear();
    l.plan.block_code.clear();
    l.residency_swap = false;
    return;
  }
  if (mode == "keep" || l.req.is_restore) {
    l.plan.block_note = i18n_translate(
        "residency.keep_no_room", {{"need", gigabytes(joint.need_bytes)}, {"free", gigabytes(joint.room_bytes)}});
    l.plan.block_code = std::string(refusal::kNeedsConfirmation);
    return;
  }
  // auto: a sum that does not even fit in the machine's memory swaps; one
  // that might fit waits for the user's confirmation.
  if (joint.compatibility == "slow" || joint.compatibility == "not_recommended") {
    l.plan.block_note.clear();
    l.plan.block_code.clear();
    l.residency_swap = true;
  }
}

// The back end fit, and the servers of other models that make room.
Result<void> make_residency_room(Launch& l) {
  l.fit = l.n.local_backend_fit(l.config, l.model_size);
  std::vector<std::string> others;
  for (auto& m : running_instance_models())
    if (m != l.model_text && std::find(others.begin(), others.end(), m) == others.end()) others.push_back(m);
  std::uint64_t others_size = 0;
  {
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries())
      if (trimmed(e.model_file) != l.model_text) others_size = platform::add_saturating(others_size, e.model_size);
  }
  if (others.empty()) return {};
  const std::string mode = trimmed(l.n.residency_mode());
  bool swap = false;
  if (l.residency_swap) {
    swap = *l.residency_swap;
  } else if (mode == "manual") {
    if (!l.req.allow_swap)
      return fail(residency_manual_role_message(l.n.current_resident_role()), std::string(refusal::kResidencyManual));
    swap = true;
  } else if (mode == "one") {
    swap = true;
  } else if (mode != "keep") {
    const auto joint = l.n.local_backend_fit(l.config, platform::add_saturating(others_size, l.model_size));
    swap = joint.compatibility != "recommended" && joint.compatibility != "limited";
  }
  if (swap && !l.req.is_restore)
    for (const auto& other : others) {
      l.n.residency_note_swap(other, l.model_text);
      l.swapped_out.push_back(other);
      (void)stop_model_process(other, true);  // a failed stop does not stop the launch
    }
  return {};
}

// Reuse, join, refusal or room: whatever settles the launch before a new
// server is needed.
Answer run_selection(Launch& l) {
  if (auto r = select_plan(l); !r) return Result<std::string>(std::move(r).error());
  if (auto endpoint = reusable_endpoint(l)) return Result<std::string>(std::move(*endpoint));
  if (l.plan.block_code == refusal::kAnotherInstanceLoaded) settle_room_without_estimate(l);
  if (!l.plan.block_note.empty()) return Result<std::string>(fail(l.plan.block_note, l.plan.block_code));
  if (auto answer = join_or_replace(l)) return answer;
  if (auto r = make_residency_room(l); !r) return Result<std::string>(std::move(r).error());
  return std::nullopt;
}

// The managed runtime's server for the fit's back end, or the developer's
// own executable when no managed runtime is installed. Without a package the
// fit finds no back end of its own: the developer's program serves
// processor launches, so its word is "cpu".
Result<fs::path> base_executable(Launch& l, const std::vector<fs::path>& dirs) {
  const auto verdict = validate_managed_runtime(dirs);
  if (verdict.kind == ManagedRuntimeVerdict::Kind::Invalid) return fail(i18n_translate("local.corrupt"));
  if (verdict.kind == ManagedRuntimeVerdict::Kind::Missing) {
    if (!l.config.developer_override || l.fit.backend == "amd" || l.fit.backend == "nvidia")
      return fail(i18n_translate("local.missing"));
    auto exe = check_runtime_executable(l.config.executable);
    if (!exe) return std::move(exe).error();
    if (l.fit.backend.empty()) l.fit.backend = "cpu";
    return *exe;
  }
  if (l.fit.backend.empty()) return fail(i18n_translate("fit.backend_missing"));
  auto exe = managed_runtime_executable_for_backend(dirs, l.fit.backend);
  if (!exe) return std::move(exe).error();
  return *exe;
}

// The port and the loopback-only base arguments; past this point a stop
// of the runtime is a new one.
Result<std::vector<std::string>> base_arguments(Launch& l) {
  // A port is free for the system as soon as a server is spawned on it and
  // until that server binds it: one a live entry holds is not given again,
  // so that each wait finds its own server on its port.
  const auto held = [](std::uint16_t port) {
    auto reg = lock_instance_registry();
    return std::any_of(reg.entries().begin(), reg.entries().end(),
                       [&](LocalInstance& e) { return e.port == port && instance_alive(e); });
  };
  std::optional<std::uint16_t> port;
  for (int attempt = 0; attempt < 16 && !port; ++attempt) {
    const auto chosen = l.n.loopback_port();
    if (!chosen) return fail(i18n_translate("local.error"));
    if (!held(*chosen)) port = *chosen;
  }
  if (!port) return fail(i18n_translate("local.error"));
  l.port = *port;
  auto base_args = server_args_with_gpu_layers(l.model, l.port, l.fit.backend, 0);
  if (!binds_loopback_only(base_args)) return fail(i18n_translate("local.error"));
  if (app_closing()) return fail(i18n_translate("local.stopped"));
  clear_runtime_stop_requested();
  return base_args;
}

// The back end word, the binary that serves it and, with several GPUs, the
// proof that it reaches the requested one.
struct BackendBinary {
  std::optional<PlanGpuRow> row;
  bool gpu_wanted = false;
  bool two_gpu = false;
  fs::path exe;
  std::optional<planning::IsolationProof> gpu_proof;
};

Result<BackendBinary> backend_binary(Launch& l, const std::vector<fs::path>& dirs, const fs::path& base_exe) {
  const auto& plan = l.plan;
  BackendBinary b;
  if (!plan.first_gpu_id.empty())
    for (const auto& r : l.rows)
      if (r.id == plan.first_gpu_id) {
        b.row = r;
        break;
      }
  auto choice = choose_backend_word(plan, b.row, l.fit.backend);
  if (!choice) return std::move(choice).error();
  l.word = choice->word;
  b.gpu_wanted = choice->gpu_wanted;
  b.two_gpu = plan.gpu_ids.size() == 2;
  b.exe = base_exe;
  if (b.two_gpu) {
    if (auto w = backend_vendor(plan.backend)) l.word = *w;
  }
  if (!b.two_gpu && l.rows.size() >= 2 && l.word != "cpu") {
    const auto probes = probe_runtime_devices(
        dirs, l.rows, b.gpu_wanted ? std::optional<std::string>(plan.first_gpu_id) : std::nullopt);
    auto proof = l.n.prove_requested_gpu(
        probes, l.word, b.gpu_wanted ? std::optional<std::string>(plan.first_gpu_id) : std::nullopt);
    if (!proof) return std::move(proof).error();
    b.gpu_proof = *proof;
    b.exe = proof->executable;
  } else if (l.word != l.fit.backend) {
    auto variant = managed_runtime_executable_for_backend(dirs, l.word);
    if (!variant) return fail("Le binaire de cette sélection est introuvable. Aucun autre binaire n'est utilisé.");
    b.exe = *variant;
  }
  return b;
}

// What the binary says it can do, read between two stamps of its file.
struct BinaryCapabilities {
  BinaryProof stamp;
  std::string help;
  planning::RuntimeBinaryCaps caps;
  std::vector<planning::ListedDevice> devices;
};

Result<BinaryCapabilities> read_capabilities(const fs::path& exe) {
  auto stamp = binary_file_stamp(exe);
  if (!stamp) return fail(std::string(kUnreadableBinary));
  BinaryCapabilities c{*stamp, runtime_help_text(*stamp, exe), {}, {}};
  c.caps = planning::parse_runtime_help(c.help);
  if (c.caps.supports_list_devices) c.devices = planning::parse_list_devices(runtime_list_devices(*stamp, exe));
  auto again = binary_file_stamp(exe);
  if (!again) return fail(std::string(kUnreadableBinary));
  if (!again->eq(*stamp)) return fail("Le binaire a changé pendant la lecture de ses capacités. Aucun lancement.");
  return c;
}

// The context, the GPU isolation contract and the full command line.
Result<void> build_contract(Launch& l, const std::vector<fs::path>& dirs, const std::vector<std::string>& base_args,
                            const BackendBinary& b, const BinaryCapabilities& c) {
  const auto& plan = l.plan;
  const auto declared = models::gguf_declared_context(l.model_path);
  const std::uint32_t context =
      launch_context_size(calibration_context_override(), plan.context_tokens, declared,
                          [&] { return l.n.recommended_calibration_context(l.model, declared); });
  TRY(planning::validate_context_tokens(l.model, context));
  std::vector<PlanGpuRow> contract_rows;
  if (b.gpu_proof) {
    contract_rows = {b.gpu_proof->row};
  } else if (b.two_gpu) {
    for (const auto& id : plan.gpu_ids)
      for (const auto& r : l.rows)
        if (r.id == id) {
          contract_rows.push_back(r);
          break;
        }
  } else if (b.gpu_wanted && b.row) {
    contract_rows = {*b.row};
  }
  const bool cpu_only = l.word == "cpu" && !b.gpu_wanted;
  bool cpu_build = false;
  if (cpu_only)
    if (auto cpu_exe = managed_runtime_executable_for_backend(dirs, "cpu")) cpu_build = same_file(*cpu_exe, b.exe);
  planning::IsolationInput in;
  in.proof = c.stamp;
  in.base_args = base_args;
  in.cpu_weights = plan.cpu_weights;
  in.rows = contract_rows;
  in.context_tokens = context;
  in.caps = c.caps;
  in.devices = c.devices;
  planning::LaunchPlan contract;
  if (b.two_gpu) {
    if (plan.split_mode != "layer") return fail("Mode multi-GPU non validé.");
    contract = l.n.multi_gpu_split_args(
        MultiGpuInput{in, plan.tensor_split, plan.gpu_layers, plan.backend == "vulkan" ? "Vulkan" : "CUDA"});
  } else {
    in.gpu_requested = b.gpu_wanted;
    in.cpu_backend = cpu_only;
    in.cpu_build = cpu_build;
    in.gpu_proof = b.gpu_proof;
    in.several_gpus_unproven = !cpu_only && l.rows.size() >= 2 && !b.gpu_proof;
    contract = planning::apply_gpu_isolation(in);
  }
  if (!contract.refusal.empty()) return fail(contract.refusal);
  auto after = binary_file_stamp(contract.executable_stamp.path);
  if (!after) return fail(std::string(kUnreadableBinary));
  if (!after->eq(contract.executable_stamp))
    return fail("Le binaire a changé après la construction du contrat. Aucun lancement.");
  auto args = finish_launch_arguments(contract, plan, c.help, c.caps);
  if (!args) return std::move(args).error();
  l.contract_rows = std::move(contract_rows);
  l.contract = std::move(contract);
  l.args = std::move(args).value();
  return {};
}

// The executable and its back end, up to the full command line.
Result<void> choose_executable_and_backend(Launch& l) {
  const auto dirs = managed_runtime_search_dirs();
  const fs::path base_exe = TRY(base_executable(l, dirs));
  const auto base_args = TRY(base_arguments(l));
  const BackendBinary binary = TRY(backend_binary(l, dirs, base_exe));
  const BinaryCapabilities capabilities = TRY(read_capabilities(binary.exe));
  return build_contract(l, dirs, base_args, binary, capabilities);
}

// Starts the server and registers it as starting; the launch lock goes.
Result<void> spawn_and_register(Launch& l) {
  const auto& contract = l.contract;
  const std::string primary_gpu = contract.gpu_ids.empty() ? std::string() : contract.gpu_ids.front();
  std::string gpu_names;
  if (!contract.device.empty()) {
    std::vector<std::string> names;
    for (const auto& r : l.contract_rows) names.push_back(r.name);
    gpu_names = joined(names, " + ");
  }
  std::vector<std::pair<std::string, std::uint64_t>> vram_before;
  for (const auto& r : nvidia_smi_gpu_memory()) vram_before.emplace_back(r.name, r.memory_used);
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : contract.env_set) env_lines.push_back(k + "=" + v);
  const std::string environment = "clear=" + joined(contract.env_remove, ",") + "\n" + joined(env_lines, "\n");
  // No server starts from a file a storage move is taking away; the pass is
  // held until the server is registered, so a move that begins after it
  // sees the server running.
  std::vector<fs::path> files = {contract.executable, l.model_path};
  for (std::size_t i = 0; i + 1 < l.args.size(); ++i)
    if (l.args[i] == "--mmproj") files.emplace_back(l.args[i + 1]);
  const models::StoragePass pass = TRY(models::storage_start_pass(files));
  auto job = spawn_server_process(contract.executable, l.args, contract.env_remove, contract.env_set);
  if (!job) return fail(i18n_translate("local.spawn_failed"));
  l.endpoint = "http://127.0.0.1:" + std::to_string(l.port) + "/v1";
  {
    auto reg = lock_instance_registry();
    LocalInstance e;
    e.job = std::move(job).value();
    e.endpoint = l.endpoint;
    e.model_file = l.model;
    e.instance_id = l.plan.id.empty() ? "local-" + std::to_string(l.port) : l.plan.id;
    e.backend = l.word;
    e.primary_gpu_id = primary_gpu;
    e.gpu_ids = contract.gpu_ids;
    e.gpu_names = gpu_names;
    e.plan_signature = l.plan.placement_signature;
    e.executable = contract.executable;
    e.arguments = joined(l.args, "\n");
    e.environment = environment;
    e.vram_before = std::move(vram_before);
    e.model_size = l.model_size;
    e.port = l.port;
    e.state = InstanceState::starting;
    l.stop_flag = e.stop_flag;
    registry_push(reg, std::move(e));
    record_launch_gpus(model_path_key(l.model),
                       contract.gpu_ids.empty() ? std::vector<std::string>{l.plan.first_gpu_id} : contract.gpu_ids);
  }
  l.lock.release();
  return {};
}

// Logs the start and waits for the server's own listener, the stop or the
// server's end; the selection's endpoint check follows a ready answer.
struct Readiness {
  ReadyWait outcome = ReadyWait::TimedOut;
  Result<void> endpoint_check;
  Clock::time_point wait_start;
};

Readiness wait_for_readiness(Launch& l) {
  std::shared_ptr<OutputTail> output;
  {
    auto reg = lock_instance_registry();
    if (LocalInstance* e = reg.find_port(l.port)) {
      l.pid = process_id(e->job);
      output = e->job.output_tail;
    }
  }
  l.deadline_s = l.req.startup_deadline_s.value_or(startup_deadline_s(l.model_size));
  log_runtime_startup("launched", l.pid, l.port, 0,
                      "model=" + model_file_name(l.model_path) + " deadline_s=" + std::to_string(l.deadline_s));
  Readiness r;
  r.wait_start = Clock::now();
  r.outcome = wait_ready_while_running(l.port, l.deadline_s, l.stop_flag, l.port, output);
  // The selection file is read before the registry lock is taken.
  if (r.outcome == ReadyWait::Ready) r.endpoint_check = l.n.check_selected_runtime_endpoint(l.endpoint);
  return r;
}

// The wait's outcome written to the registry, the start log, and the answer.
Result<std::string> settle_outcome(Launch& l, const Readiness& r) {
  std::string served_endpoint, failure, exit_detail;
  bool ready = false;
  {
    auto reg = lock_instance_registry();
    LocalInstance* e = reg.find_port(l.port);
    if (!e) return fail(i18n_translate(runtime_stop_requested() ? "local.stopped" : "local.error"));
    const auto stopped = [&] {
      job_terminate(e->job);
      e->state = InstanceState::stopped;
      e->last_error.clear();
      e->endpoint.clear();
      failure = i18n_translate("local.stopped");
    };
    const auto crashed = [&](std::chrono::milliseconds own_end) {
      const std::string output = process_collect_output(e->job, own_end);
      exit_detail = exit_text(e->job);
      e->state = InstanceState::crashed;
      e->last_error = planning::early_exit_message(output);
      e->endpoint.clear();
      failure = e->last_error;
    };
    const auto ended_early = [&] {
      // Ended, or about to: its own listener never came up. It is given a
      // moment to end on its own, so that its last words (why it stopped)
      // are read before the text is formed, and only then killed.
      crashed(kOwnEndBound);
    };
    switch (r.outcome) {
      case ReadyWait::Ready:
        if (runtime_stop_requested()) {
          stopped();
        } else if (!listens_on(process_id(e->job), l.port)) {
          ended_early();
        } else if (r.endpoint_check) {
          e->state = InstanceState::available;
          e->last_error.clear();
          e->endpoint = l.endpoint;
          ready = true;
        } else {
          job_terminate(e->job);
          e->state = InstanceState::error;
          e->last_error = r.endpoint_check.message();
          e->endpoint.clear();
          failure = e->last_error;
        }
        break;
      case ReadyWait::Stopped:
        stopped();
        break;
      case ReadyWait::Ended:
        if (e->stop_flag->load()) {
          // The model's stop ended the wait: that is a stop, not a crash.
          stopped();
          break;
        }
        crashed(kOwnEndBound);
        break;
      case ReadyWait::TimedOut: {
        const std::string output = output_tail_text(e->job.output_tail);
        job_terminate(e->job);
        exit_detail = exit_text(e->job);
        e->state = InstanceState::error;
        const std::string excerpt = runtime_log_excerpt(output);
        const std::string t = i18n_translate("local.startup_timeout");
        const std::string low = platform::ascii_lower(excerpt);
        const bool telling = low.find("error") != std::string::npos || low.find("failed") != std::string::npos ||
                             low.find("fatal") != std::string::npos;
        e->last_error = telling ? t + " " + excerpt : t;
        e->endpoint.clear();
        failure = e->last_error;
        break;
      }
    }
    served_endpoint = e->endpoint;
  }
  const u128 waited = elapsed_ms(r.wait_start);
  if (ready) {
    log_runtime_startup("available", l.pid, l.port, waited, "probe=ready");
    if (auto n_ctx = probe_props_n_ctx(l.port)) record_active_context(l.model, *n_ctx);
    return served_endpoint;
  }
  // One line of the log: a failure's folded details join its sentence.
  std::string flat = failure;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  log_runtime_startup("unavailable", l.pid, l.port, waited, "probe=unavailable " + exit_detail + " " + flat);
  if (!l.req.is_restore && !l.swapped_out.empty())
    (void)resolve_role_instance(l.swapped_out.front(), "", true, true, false);
  return startup_failure(failure, l.req.is_restore ? "" : l.fit.compatibility);
}

// The launch in its order: request, selection, executable and back end,
// spawn, readiness, outcome.
Result<std::string> run_launch(const LaunchRequest& req, LaunchLock& lock) {
  if (launch_lock_failed.load()) return fail("Préparation du lancement indisponible");
  Launch l{req, lock, launch_neighbours()};
  TRY(read_request(l));
  // Said before any other server is stopped to make room for this one.
  (void)TRY(models::storage_start_pass({l.model_path}));
  if (auto answer = run_selection(l)) return std::move(*answer);
  TRY(choose_executable_and_backend(l));
  TRY(spawn_and_register(l));
  const Readiness readiness = wait_for_readiness(l);
  return settle_outcome(l, readiness);
}

}  // namespace

std::uint64_t startup_deadline_s(std::uint64_t size) {
  if (size < 2147483648ull) return 30;
  if (size < 8589934592ull) return 60;
  return 120;
}

Result<BackendChoice> choose_backend_word(const LaunchFit& plan, const std::optional<PlanGpuRow>& row,
                                          std::string_view fit_word) {
  const auto from_backend = [&](bool gpu) -> Result<BackendChoice> {
    auto w = backend_vendor(plan.backend);
    if (!w) return fail("Le moteur demandé est inconnu. Aucun autre moteur n’est choisi.");
    return BackendChoice{*w, gpu};
  };
  if (plan.selected) {
    if (plan.backend.size() == 3) return from_backend(plan.backend != "cpu");
    if (!plan.backend.empty()) return from_backend(true);
    const std::string b = row ? row->backend : std::string();
    if (b == "cuda" || b == "nvidia") return BackendChoice{"nvidia", true};
    if (b == "vulkan" || b == "amd") return BackendChoice{"amd", true};
    return fail("La carte demandée n'a pas de binaire confirmé. Aucun autre binaire n'est utilisé.");
  }
  if (!plan.backend.empty()) return from_backend(false);
  if (fit_word.empty()) return fail(i18n_translate("fit.backend_missing"));
  return BackendChoice{std::string(fit_word), false};
}

bool binds_loopback_only(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "0.0.0.0") != args.end()) return false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--host") return args[i + 1] == "127.0.0.1";
  return false;
}

std::uint32_t launch_context_size(std::uint32_t c, std::uint32_t p, std::optional<std::uint32_t> declared,
                                  const std::function<std::optional<std::uint32_t>()>& calibrated) {
  const std::uint32_t fallback = declared && *declared >= 512 ? std::min<std::uint32_t>(*declared, 4096) : 4096;
  if (c != 0 || p != 0) {
    if (c > 511) return c;
    if (p > 511) return p;
    return fallback;
  }
  if (auto best = calibrated ? calibrated() : std::nullopt) return *best;
  return fallback;
}

Result<std::vector<std::string>> finish_launch_arguments(const planning::LaunchPlan& contract,
                                                         const LaunchFit& plan, std::string_view help,
                                                         const planning::RuntimeBinaryCaps& caps) {
  std::vector<std::string> args = contract.args;
  if (plan.cpu_weights == "forbidden") {
    if (!help_offers_override_tensor(help))
      return fail("Ce moteur ne permet pas de placer la table d’entrée du modèle sur GPU.");
    const std::string first = contract.device.substr(0, contract.device.find(','));
    if (first.empty()) return fail("Le GPU des poids du modèle n’est pas confirmé.");
    args.push_back("--override-tensor");
    args.push_back("token_embd.weight=" + first);
  }
  append_calibration_launch_args(args, help);
  TRY(planning::cpu_offload_args(args, plan.gpu_layers, plan.cpu_weights, plan.cpu_moe_layers, plan.cpu_moe_all,
                                 contract.cpu_only, caps));
  planning::add_cache_ram_cap(args, plan.cpu_weights, caps.supports_cache_ram);
  return args;
}

Error startup_failure(std::string_view failure, std::string_view fit_class) {
  const std::string text = trimmed(failure);
  if (!text.empty()) return fail(text);
  if (fit_class == "slow" || fit_class == "not_recommended")
    return fail(i18n_translate("residency.memory_failed"), std::string(refusal::kTooLarge));
  return fail(i18n_translate("local.spawn_failed"));
}

Result<std::string> launch_local_instance(const LaunchRequest& request) {
  LaunchLock lock;
  return run_launch(request, lock);
}

Result<std::string> launch_with_calibration_context(const LaunchRequest& request, std::uint32_t context_tokens,
                                                    std::vector<std::string> extra_args) {
  LaunchLock lock;
  set_calibration_context_override(context_tokens);
  set_locked_launch_args(std::move(extra_args));
  lock.on_release = [] {
    set_calibration_context_override(0);
    set_locked_launch_args({});
  };
  return run_launch(request, lock);
}

}  // namespace mvd
