/*
 * Guards the start and reload of a local model with checks made before the supplied operations
 * run, and picks a diagnostic's context size. The closing flag is shared by the whole process and
 * nothing here lowers it again.
 */
#include "app/run_time_jobs.hpp"

#include <atomic>

namespace mvd {

namespace {
std::atomic<bool> closing_flag{false};
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
bool app_closing() { return closing_flag.load(std::memory_order_relaxed); }
void raise_app_closing() { closing_flag.store(true); }

Result<void> local_model_start_job(const LocalModelOps& ops, const std::string& model_file, const std::string& role) {
  ops.stop_mark_clear(model_file);
  if (app_closing()) return Error(kAppClosingText);
  return ops.resolve_role_instance(model_file, role, LaunchOptions{true, false, false});
}

Result<void> local_model_context_reload_job(const LocalModelOps& ops, const std::string& model_file,
                                            const std::string& role) {
  if (ops.model_in_use(model_file)) return Error(kBusyModelText);
  // A failed stop ends the job here, before the stop mark is cleared or a new start is asked for.
  TRY(ops.stop_model_process(model_file, true));
  ops.stop_mark_clear(model_file);
  return ops.resolve_role_instance(model_file, role, LaunchOptions{true, false, false});
}

std::uint32_t diagnostic_context(std::optional<std::uint32_t> model_context_length) {
  // Both 512 and 1048575 are kept; 511 and 1048576 give 8192.
  if (model_context_length && *model_context_length >= 512 && *model_context_length < 1048576)
    return *model_context_length;
  return 8192;
}

}  // namespace mvd
