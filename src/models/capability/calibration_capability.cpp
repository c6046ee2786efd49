/*
 * Gives the calibration two hooks, one that looks up a model's cached verdicts and one that probes
 * the model and then stops its process. Both work under the managed runtime's id, whatever runtime
 * the selection names. Probe results go to the error stream as text lines; the hook itself returns
 * nothing.
 */
#include "models/capability/calibration_capability.hpp"

#include <iostream>
#include <memory>
#include <string>

#include "app/task_control.hpp"
#include "models/calibration/calibration_run.hpp"
#include "models/calibration/calibration_start.hpp"
#include "models/capability/capability_cache.hpp"
#include "models/capability/capability_probe.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

const char* word(bool b) { return b ? "true" : "false"; }

std::string local_endpoint() {
  // For this runtime the fingerprint is the id itself, so the second argument has no effect on the
  // key.
  return capability_endpoint_fingerprint(kLocalRuntimeId, std::string(kLocalRuntimeId));
}

std::optional<CapabilityFlags> cached_flags(const std::string& model_file) {
  const auto found = find_cached_capability(model_capability_cache_path(), kLocalRuntimeId, local_endpoint(), model_file);
  if (!found) return std::nullopt;
  return CapabilityFlags{found->usable_as_front, found->usable_as_coding_agent, found->vision};
}

// A selection that does not load means no probe.
void probe_model(const std::string& model_file) {
  auto store = RuntimeStore::load(runtime_selection_path());
  if (!store.ok()) return;
  RuntimeStore view = RuntimeStore::binding_for_role(store.value(), "front");
  // Set after the role's binding is applied, since the front role may be bound to another runtime.
  view.runtime_id = std::string(kLocalRuntimeId);
  const auto control = std::make_shared<TaskControl>();
  // The lambda bounds the watch's life: it is gone before the model's process is stopped below,
  // which happens after a failed probe as well. `control` is shared with the callback.
  const auto probed = [&] {
    // A stop sent during the probe (a question, « Passer la mesure ») also
    // cancels its request, so that it never waits for the probe's limits.
    const CalibrationStopWatch watch(model_file, {}, [control] { control->cancel(); });
    return run_capability_probe(model_capability_cache_path(), model_file, "", view, control);
  }();
  if (probed.ok())
    std::cerr << "PROBE " << model_file << " front=" << word(probed.value().usable_as_front)
              << " agent=" << word(probed.value().usable_as_coding_agent) << " vision=" << word(probed.value().vision)
              << '\n';
  else
    std::cerr << "PROBE_FAIL " << model_file << ' ' << probed.message() << '\n';
  std::cerr << std::flush;
  (void)stop_model_process(model_file, true);
}

}  // namespace

void install_calibration_capability() { install_calibration_capability_hooks({cached_flags, probe_model}); }

}  // namespace mvd
