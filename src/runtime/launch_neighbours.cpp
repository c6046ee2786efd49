/*
 * Supplies the launcher with a table of replaceable functions and with the checks that stand in
 * when no memory estimate exists. The table lives in one process-wide slot behind a mutex; readers
 * take a copy and call through it after the lock is released. By default, GPU questions get an
 * empty list, a refusal or the processor, while memory, residency, endpoint, port and projector
 * questions go to the real functions.
 */
#include "runtime/launch_neighbours.hpp"

#include <map>
#include <mutex>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "models/storage/projector_bindings.hpp"
#include "platform/ascii_text.hpp"
#include "platform/saturating.hpp"
#include "platform/system_memory.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

// Guards the table returned by current(); take it before every call to that function.
std::mutex neighbours_mutex;
// Built from the defaults on first use and never destroyed, so the table stays valid for code that
// still runs while static objects are torn down at exit.
LaunchNeighbours& current() {
  static auto* n = new LaunchNeighbours(default_launch_neighbours());
  return *n;
}

}  // namespace

// Joins the placement fields into one comparable string. Mode "selected", GPUs a and b, back end
// "nvidia", split "layer" with shares 3 and 1, weights "w", context 4096, 20 layers and no MoE
// layers give "selected:a,b:nvidia:layer:3,1|w|4096|20:0:some". The separators remain when a field
// is empty, so the result is never empty. Changing the order or the format makes new signatures
// differ from any built earlier.
std::string placement_signature_of(const InstanceRecord& r) {
  std::string ids, split;
  for (const auto& id : r.gpu_ids) ids += (ids.empty() ? "" : ",") + id;
  for (auto v : r.tensor_split) split += (split.empty() ? "" : ",") + std::to_string(v);
  return r.gpu_mode + ":" + ids + ":" + r.backend + ":" + r.split_mode + ":" + split + "|" + r.cpu_weights + "|" +
         std::to_string(r.context_tokens) + "|" + std::to_string(r.gpu_layers) + ":" + std::to_string(r.cpu_moe_layers) +
         ":" + (r.cpu_moe_all ? "all" : "some");
}

LaunchFit plan_settings_of(const InstanceRecord& r) {
  LaunchFit p;
  p.id = r.id;
  p.split_mode = r.split_mode;
  p.tensor_split = r.tensor_split;
  p.offload_profile = r.offload_profile;
  p.cpu_weights = r.cpu_weights;
  p.context_tokens = r.context_tokens;
  p.gpu_layers = r.gpu_layers;
  p.cpu_moe_layers = r.cpu_moe_layers;
  p.cpu_moe_all = r.cpu_moe_all;
  p.selected = r.gpu_mode == "selected" && !r.gpu_ids.empty();
  return p;
}

// Decides without any estimate, from the running plans alone. The launch is blocked when this
// instance is not yet running, a different model with a non-zero size is, and the user has not
// confirmed. Plans of the same model file do not count as neighbours.
LaunchFit unestimated_memory_check(const InstanceRecord& r, bool try_anyway) {
  LaunchFit p = plan_settings_of(r);
  p.placement_signature = placement_signature_of(r);
  p.gpu_ids = r.gpu_ids;
  if (!p.gpu_ids.empty()) p.first_gpu_id = p.gpu_ids.front();
  p.backend = r.backend;
  bool running = false;
  std::uint64_t others = 0;
  for (const auto& plan : running_instance_plans()) {
    if (plan.instance_id == r.id) running = true;
    // The sum saturates instead of wrapping, so large sizes cannot come back round to 0 and pass
    // for an absence of neighbours.
    if (!model_paths_equal(plan.model_file, r.model_file)) others = platform::add_saturating(others, plan.model_size);
  }
  if (!running && others != 0 && !try_anyway) {
    p.block_note = kUnconfirmedBesideOthers;
    p.block_code = std::string(refusal::kAnotherInstanceLoaded);
  }
  return p;
}

LaunchNeighbours default_launch_neighbours() {
  LaunchNeighbours n;
  n.plan_gpu_rows = [] { return std::vector<PlanGpuRow>{}; };
  n.machine_memory = [] { return platform::read_system_memory().available; };
  n.launch_memory_check = [](const InstanceRecord& r, const std::vector<PlanGpuRow>&, bool try_anyway, std::uint64_t,
                             std::uint64_t) { return unestimated_memory_check(r, try_anyway); };
  // The processor build; its verdict needs the planning's estimate.
  n.local_backend_fit = [](const LocalRuntimeConfig&, std::uint64_t) { return BackendFit{"cpu", ""}; };
  n.prove_requested_gpu = [](const std::vector<RuntimeDeviceProbe>&, std::string_view,
                             const std::optional<std::string>&) -> Result<planning::IsolationProof> {
    return fail("Aucun couple backend et GPU compatible n'est prouvé. Le choix n'est pas laissé au runtime.");
  };
  // The refusal still carries the executable and its stamp; the arguments stay empty.
  n.multi_gpu_split_args = [](const MultiGpuInput& in) {
    planning::LaunchPlan c;
    c.executable_stamp = in.base.proof;
    c.executable = in.base.proof.path;
    c.refusal = "Répartition " + in.label + " par couches non confirmée. Aucun autre mode n'est lancé.";
    return c;
  };
  n.recommended_calibration_context = [](std::string_view, std::optional<std::uint32_t>) {
    return std::optional<std::uint32_t>();
  };
  n.residency_mode = [] { return residency_normalize_mode(residency_get().mode); };
  n.current_resident_role = [] { return current_resident_role(); };
  n.residency_note_swap = [](std::string_view from, std::string_view to) { residency_note_swap(from, to); };
  n.check_selected_runtime_endpoint = [](std::string_view endpoint) { return check_selected_runtime_endpoint(endpoint); };
  n.loopback_port = [] { return free_loopback_port(); };
  n.projector_for_model = [](std::string_view model) { return models::projector_for_model(model); };
  return n;
}

// Returning a copy keeps the lock short: a neighbour function may block, or call back into this
// table, without holding the mutex.
LaunchNeighbours launch_neighbours() {
  std::lock_guard lock(neighbours_mutex);
  return current();
}

void set_launch_neighbours(LaunchNeighbours n) {
  std::lock_guard lock(neighbours_mutex);
  current() = std::move(n);
}

}  // namespace mvd
