// Ending local servers. `stop_model_process` stops whatever serves one model
// file and returns only when no process of it remains (8 s at most): the
// registered server through a stop worker thread, leftovers found by a scan
// of the process table. `local_instance_stop` ends one configured instance's
// servers at once; `local_runtime_stop` ends every registered server and
// reports the runtime status. A stop counts as done only when the process is
// gone: one still alive after its kill leaves its entry `stop_failed`, and
// the stop says so (the model stops fail, the runtime stop answers that
// state).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/local_runtime_config.hpp"

namespace mvd {

inline constexpr std::string_view kStopFailedText = "Échec de l'arrêt : le processus de ce modèle fonctionne encore.";
inline constexpr std::string_view kStoppingText = "Arrêt en cours";

inline constexpr std::chrono::milliseconds kModelStopDeadline{8000};

Result<void> stop_model_process(std::string_view model_file, bool force,
                                std::chrono::milliseconds deadline = kModelStopDeadline);
void settle_model_stop(std::string_view model_file, bool failed);
void instance_stop_worker(const std::string& instance_id, bool force);
void local_instance_stop(std::string_view instance_id);
LocalRuntimeStatus local_runtime_stop();

// Ends a process and its descendants; output and errors are dropped.
void taskkill_tree(std::uint32_t pid);

}  // namespace mvd
