// The process-wide flag of a preset or role change, and the gate that keeps
// the writes of the files such a change snapshots (the presets, the
// placement, the runtime selection) out of it. A change puts its snapshot
// back when it fails and writes the preset file it read when it succeeds,
// so a write let in meanwhile would be lost although it was answered ok:
// such a write is refused instead, before anything is written, and while one
// runs no change begins.
#pragma once

#include <mutex>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

inline constexpr std::string_view kConfigChangeRunningText =
    "Un changement d’agent est en cours : rien n’a été enregistré. Réessaie quand il sera terminé.";

// Sets the flag by exchange; false when it was already set (it stays with
// its holder).
bool config_change_begin();
void config_change_end();
bool config_change_held();

// Held by one write of those files for its whole run.
class ConfigWriteHold {
 public:
  // The hold, or kConfigChangeRunningText while a change holds the flag.
  static Result<ConfigWriteHold> take();

 private:
  explicit ConfigWriteHold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

}  // namespace mvd
