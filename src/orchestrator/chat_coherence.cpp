/*
 * Prepares the machine for a calibration run of one model and hands the run over only once nothing
 * else holds the GPU. Control passes through a table of callbacks, DiagnosticNeighbours, so the
 * sequence itself never calls the process, Ollama or GPU helpers directly. The order matters: take
 * the calibration guard, remember the running models, stop them, clear own servers and then
 * outside runtimes, scan again, run. From the first stop onward a scope object restarts the
 * remembered models on each way out. Stop requests are polled between steps.
 */
#include "orchestrator/chat_coherence.hpp"

#include <algorithm>
#include <thread>

#include "hardware/gpu_inventory.hpp"
#include "hardware/machine_profile.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "models/calibration/calibration_run.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process_ending.hpp"
#include "records/unicode_space.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// One answer for a blank model name, a guard already taken and a stop request, so a caller can't
// tell these apart by the text. A busy machine gets its own message.
constexpr std::string_view kRefused = "benchmark";
// With the interval below, own servers get up to 16 × 500 ms = 8 s of pauses to leave by
// themselves before they are killed.
constexpr int kServerGoneChecks = 16;
constexpr auto kServerGoneInterval = 500ms;
constexpr auto kAfterOwnKills = 800ms;
constexpr auto kAfterOllamaUnload = 2s;
constexpr auto kAfterOutsideKills = 700ms;
constexpr std::uint32_t kDeclaredFloor = 512;
constexpr std::uint32_t kDeclaredCeiling = 1'048'575;

bool any_of_kind(const std::vector<RuntimeProcess>& list, std::string_view kind) {
  return std::any_of(list.begin(), list.end(), [&](const RuntimeProcess& p) { return p.label == kind; });
}

// Gives the machine back on every way out once the user's models were
// stopped: the tested server stopped, then the earlier models started again.
class MachineRestore {
 public:
  MachineRestore(const DiagnosticNeighbours& n, const std::string& tested, const std::vector<std::string>& earlier)
      : n_(n), tested_(tested), earlier_(earlier) {}
  // A copy would stop the tested model and restart the earlier ones a second time.
  MachineRestore(const MachineRestore&) = delete;
  MachineRestore& operator=(const MachineRestore&) = delete;
  ~MachineRestore() {
    // A destructor is noexcept by default, so an escaping exception would end the program. Each
    // restart below has its own try for a second reason: one model that fails to start doesn't
    // keep the later ones down.
    try {
      n_.stop_model(tested_);
    } catch (...) {
    }
    for (const auto& m : earlier_) try {
        n_.restart(m);
      } catch (...) {
      }
  }

 private:
  // References, not copies: the table, the model name and the list must outlive this object and
  // stay unchanged until it is destroyed.
  const DiagnosticNeighbours& n_;
  const std::string& tested_;
  const std::vector<std::string>& earlier_;
};

// One RAM line, then one line per GPU with no newline after the last; without a GPU the text ends
// in the newline of the RAM line.
std::string machine_lines_now() {
  std::string out = "RAM libre " + std::to_string(detect_machine_profile().available_ram_bytes) + "\n";
  bool first = true;
  for (const auto& g : collect_gpu_inventory().gpus) {
    // Unsigned arithmetic: a free figure above the total would wrap to a huge number, so it counts
    // as 0 used. An unknown free figure also gives 0.
    const std::uint64_t used =
        g.vram_free_bytes ? (g.vram_bytes > *g.vram_free_bytes ? g.vram_bytes - *g.vram_free_bytes : 0) : 0;
    if (!first) out += "\n";
    first = false;
    out += g.name + " · " + std::to_string(used) + " utilisés";
  }
  return out;
}

}  // namespace

void end_outside_runtime(const RuntimeProcess& process) {
  // The manager would start it again at once, and stopping a service is
  // the administrator's decision: its models are unloaded through its API.
  if (platform::process_supervised_by_service(process.pid)) return;
  (void)platform::end_seen_process({process.pid, process.name, process.start_time});
}

// Results of the stop, unload and restart calls are dropped here; the diagnostic judges success by
// scanning the processes again.
DiagnosticNeighbours default_diagnostic_neighbours() {
  DiagnosticNeighbours n;
  n.running_models = [] { return running_instance_models(); };
  n.stop_model = [](const std::string& m) { (void)stop_model_process(m, true); };
  n.outside_runtimes = [] { return find_foreign_runtimes(); };
  n.own_servers = [] { return find_own_server_processes(); };
  n.kill_own_tree = [](std::uint32_t pid) { taskkill_tree(pid); };
  n.end_outside = [](const RuntimeProcess& p) { end_outside_runtime(p); };
  n.ollama_models = [] { return ollama_running_models(); };
  n.ollama_unload = [](const std::string& name) { (void)ollama_unload_model(name); };
  n.gpu_memory = [] { return nvidia_smi_gpu_memory(); };
  n.gpu_processes = [] { return nvidia_smi_compute_apps(); };
  n.machine_lines = [] { return machine_lines_now(); };
  n.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  n.run = [](const std::string& m, std::uint32_t declared, std::chrono::seconds budget) {
    return run_model_calibration(m, declared, budget);
  };
  n.restart = [](const std::string& m) { (void)ensure_local_model_serving(m, "", false); };
  return n;
}

// Both thresholds are inclusive, and only the first row that reaches one is quoted. The detail
// prefers the GPU, then the GPU process, then the outside runtimes joined as "a 12, b 34". A
// leftover own server alone is busy without a detail line.
std::optional<std::string> machine_busy_message(const std::vector<RuntimeProcess>& outside,
                                                const std::vector<GpuMemoryRow>& gpus,
                                                const std::vector<GpuProcessRow>& processes, bool own_server_left) {
  std::string gpu_text, process_text;
  for (const auto& g : gpus)
    if (g.memory_used >= kBusyGpuMib) {
      gpu_text = g.name + " · " + std::to_string(g.memory_used) + " Mio";
      break;
    }
  for (const auto& p : processes)
    if (p.used_memory >= kBusyGpuProcessMib) {
      process_text = p.process_name + " pid " + std::to_string(p.pid) + " · " + std::to_string(p.used_memory) + " Mio";
      break;
    }
  const bool busy = !outside.empty() || !process_text.empty() || !gpu_text.empty() || own_server_left;
  if (!busy) return std::nullopt;
  std::string detail = !gpu_text.empty() ? gpu_text : process_text;
  if (detail.empty())
    for (const auto& p : outside) {
      if (!detail.empty()) detail += ", ";
      detail += p.name + " " + std::to_string(p.pid);
    }
  std::string message(kDiagnosticBusy);
  if (!trim_white_space(detail).empty()) message += "\n" + detail;
  return message;
}

// Both bounds are inclusive: 512 and 1048575 are kept, while 511, 1048576 or a missing value give
// the fallback.
std::uint32_t diagnostic_declared_context(const std::string& model_file) {
  const auto declared = models::gguf_metadata_u32(model_file, "context_length");
  return declared && *declared >= kDeclaredFloor && *declared <= kDeclaredCeiling ? *declared
                                                                                 : kDiagnosticFallbackContext;
}

Result<CalibrationRecord> model_diagnostic(const std::string& model_file, const DiagnosticNeighbours& n) {
  if (trim_white_space(model_file).empty()) return fail(std::string(kRefused));
  // Taking the guard forgets an old stop request; one pressed from now on
  // is obeyed.
  auto guard = CalibrationGuard::try_take();
  if (!guard) return fail(std::string(kRefused));
  set_calibration_phase("prep");
  const auto stop_asked = [] { return calibration_cancel_requested().load(); };

  // Must be read before anything is stopped, since this list is what gets restarted. Blank names
  // are dropped.
  std::vector<std::string> earlier;
  for (const auto& m : n.running_models())
    if (const auto t = trim_white_space(m); !t.empty()) earlier.emplace_back(t);
  const bool ollama_seen = any_of_kind(n.outside_runtimes(), "ollama");
  std::vector<std::string> notes;

  // Declared after the guard and the list, hence destroyed before them: the earlier models come
  // back while the guard is still held. No return above this line touches the models.
  const MachineRestore restore(n, model_file, earlier);
  for (const auto& m : earlier) {
    n.stop_model(m);
    // Chosen by the file name alone: "Model-VL-7B" lower-cases to a text containing "vl" and is
    // noted as vision.
    notes.emplace_back(platform::ascii_lower(m).find("vl") != std::string::npos ? "Vision arrêté" : "Agent arrêté");
  }
  if (stop_asked()) return fail(std::string(kRefused));

  bool servers_gone = false;
  // Both views must agree: no non-blank running model and no server process. A stop request is
  // seen within one round, not after the full wait.
  for (int check = 0; check < kServerGoneChecks && !servers_gone; ++check) {
    if (stop_asked()) return fail(std::string(kRefused));
    bool listed = false;
    for (const auto& m : n.running_models()) listed = listed || !trim_white_space(m).empty();
    if (!listed && n.own_servers().empty()) servers_gone = true;
    else n.pause(kServerGoneInterval);
  }
  if (!servers_gone) {
    for (const auto pid : n.own_servers()) n.kill_own_tree(pid);
    n.pause(kAfterOwnKills);
  }
  // Scanned again, so the note appears only when no own server is left after the kill.
  if (n.own_servers().empty()) notes.emplace_back("llama-server arrêté");
  if (stop_asked()) return fail(std::string(kRefused));

  if (ollama_seen) {
    const auto listed = n.ollama_models();
    if (listed.ok() && listed.value().is_object())
      if (const auto* models = listed.value().get("models"); models && models->is_array())
        for (const auto& e : models->as_array()) {
          // Entries without a "name" string are unloaded by their "model" string.
          const std::string* name = e.get_string("name");
          if (!name) name = e.get_string("model");
          n.ollama_unload(name ? *name : std::string());
        }
    n.pause(kAfterOllamaUnload);
    for (const auto& p : n.outside_runtimes())
      if (p.label == "ollama") n.end_outside(p);
    // Only what a fresh scan confirms: a service-managed Ollama stays.
    if (!any_of_kind(n.outside_runtimes(), "ollama")) notes.emplace_back("Ollama arrêté");
    if (stop_asked()) return fail(std::string(kRefused));
  }

  // A new scan, so runtimes that appeared meanwhile are caught too. Other labels are left running
  // and make the busy check below refuse.
  for (const auto& p : n.outside_runtimes()) {
    if (p.label == "mvd-llama") n.kill_own_tree(p.pid);
    else if (p.label == "ollama" || p.label == "lmstudio") n.end_outside(p);
  }
  n.pause(kAfterOutsideKills);
  if (stop_asked()) return fail(std::string(kRefused));

  const auto outside = n.outside_runtimes();
  const auto processes = n.gpu_processes();
  const auto gpus = n.gpu_memory();
  auto busy = machine_busy_message(outside, gpus, processes, false);
  // Asked only when the first check found nothing, so a message that names a culprit wins over the
  // bare one.
  if (!busy) busy = machine_busy_message({}, {}, {}, !n.own_servers().empty());
  if (busy) {
    set_calibration_notice(*busy);
    return fail(*busy);
  }

  notes.emplace_back("VRAM libérée");
  notes.emplace_back("RAM stabilisée");
  std::string notice;
  for (const auto& note : notes) notice += "✓ " + note + "\n";
  // Each note ends in a newline, so the machine lines start on their own line.
  notice += n.machine_lines();
  set_calibration_notice(notice);
  if (stop_asked()) return fail(std::string(kRefused));

  // The result is computed before the locals are destroyed, so the earlier models restart only
  // after the run has ended.
  return n.run(model_file, diagnostic_declared_context(model_file), kDiagnosticBudget);
}

void bind_model_diagnostic_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking_with_breakdown(
      "model_diagnostic_start", run_time, [](const std::string&) { return std::string(kRefused); },
      [&run_time](const std::string& model_file) {
        DiagnosticNeighbours n = default_diagnostic_neighbours();
        // Only the run is replaced, to let it see the application shutting down. The reference to
        // run_time is kept in the bound command, so run_time must outlive any call of it.
        n.run = [&run_time](const std::string& m, std::uint32_t declared, std::chrono::seconds budget) {
          CalibrationRunSeams seams;
          seams.stop_asked = [&run_time] { return run_time.shutting_down(); };
          return run_model_calibration(m, declared, budget, seams);
        };
        return model_diagnostic(model_file, n);
      },
      ipc::arg<std::string>("modelFile"));
}

}  // namespace mvd
