#include "runtime/config_change_gate.hpp"

#include <atomic>

namespace mvd {
namespace {

std::mutex g_gate;
std::atomic<bool> g_change_in_progress{false};

}  // namespace

bool config_change_begin() {
  // Waits for a write that runs to end: the change's snapshot then holds it.
  std::lock_guard gate(g_gate);
  return !g_change_in_progress.exchange(true);
}

void config_change_end() { g_change_in_progress.store(false); }

bool config_change_held() { return g_change_in_progress.load(); }

Result<ConfigWriteHold> ConfigWriteHold::take() {
  std::unique_lock gate(g_gate);
  if (g_change_in_progress.load()) return fail(std::string(kConfigChangeRunningText));
  return ConfigWriteHold(std::move(gate));
}

}  // namespace mvd
