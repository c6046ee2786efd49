// The updater's commands: updater_status and check_for_update (the check
// within 20 seconds, its update kept in the managed PendingUpdate for the
// install), and the two boot commands the page sends at every load.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "records/codec/codec.hpp"
#include "updater/update_service.hpp"

namespace mvd::updater {

inline constexpr std::string_view kCheckTimedOut = "La vérification de mise à jour a dépassé 20 secondes.";
inline constexpr std::chrono::seconds kCheckTimeLimit{20};

struct UpdaterStatus {
  bool configured = false;
  std::string currentVersion;
  bool endpointConfigured = false;
  bool publicKeyConfigured = false;
  bool startupUnhealthy = false;
  static constexpr auto json_fields() {
    return codec::record<UpdaterStatus>(
        "UpdaterStatus", codec::field("configured", &UpdaterStatus::configured),
        codec::field("currentVersion", &UpdaterStatus::currentVersion),
        codec::field("endpointConfigured", &UpdaterStatus::endpointConfigured),
        codec::field("publicKeyConfigured", &UpdaterStatus::publicKeyConfigured),
        codec::field("startupUnhealthy", &UpdaterStatus::startupUnhealthy));
  }
};

struct UpdateOffer {
  std::string version;
  std::string currentVersion;
  static constexpr auto json_fields() {
    return codec::record<UpdateOffer>("UpdateOffer", codec::field("version", &UpdateOffer::version),
                                      codec::field("currentVersion", &UpdateOffer::currentVersion));
  }
};

UpdaterStatus updater_status();

// The check: settings, endpoint and key first (the slot is left alone when
// they fail), then the slot emptied, the updater's check under the timer,
// and the slot filled with what it found. `done` gets the offer or null.
using CheckDone = std::function<void(Result<std::optional<UpdateOffer>>)>;
void check_for_update(RunTime& run_time, std::shared_ptr<PendingUpdate> pending, CheckDone done,
                      std::chrono::steady_clock::duration time_limit = kCheckTimeLimit);

// Binds the five commands (the install among them) and manages the PendingUpdate slot they share
// with the install; returns that slot.
std::shared_ptr<PendingUpdate> bind_updater_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::updater
