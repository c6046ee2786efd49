/*
 * Answers the page's questions about updates and runs the check so that it ends within its time
 * limit. check_for_update settles the configuration before it touches the shared slot, then lets a
 * timer and a blocking job compete for one atomic flag, and the winner alone calls `done`. The
 * full update stays in PendingUpdate under its mutex for the install, while the page receives just
 * two version texts. bind_updater_commands creates that slot and shares it among the registry, the
 * check and the install.
 */
#include "updater/update_commands.hpp"

#include <atomic>

#include "app/message_catalog.hpp"
#include "config/shell_config.hpp"
#include "net/url.hpp"
#include "updater/update_bookkeeping.hpp"
#include "updater/update_install.hpp"
#include "updater/update_settings.hpp"

namespace mvd::updater {

UpdaterStatus updater_status() {
  const json::Value section = current_updater_settings();
  UpdaterStatus s;
  s.endpointConfigured = !configured_endpoints(section).empty();
  s.publicKeyConfigured = pubkey_configured(configured_pubkey(section));
  s.configured = s.endpointConfigured && s.publicKeyConfigured;
  s.currentVersion = std::string(config::kVersionText);
  // Depends on the moment of asking: for this version it is true from the write of
  // updater_boot_started until updater_boot_ready replaces the mark.
  s.startupUnhealthy = boot_mark_started(s.currentVersion);
  return s;
}

void check_for_update(RunTime& run_time, std::shared_ptr<PendingUpdate> pending, CheckDone done,
                      std::chrono::steady_clock::duration time_limit) {
  const json::Value section = current_updater_settings();
  const auto endpoints = configured_endpoints(section);
  const std::string pubkey = configured_pubkey(section);
  if (endpoints.empty() || !pubkey_configured(pubkey)) return done(Error(i18n_translate("app.updates.unconfigured")));
  // Only the first endpoint is used; the others are never tried.
  const std::string& endpoint = endpoints.front();
  if (auto url = net::parse_url(endpoint); !url.ok())
    return done(Error("Endpoint de mise à jour invalide: " + url.message()));
  auto built = Updater::build(endpoint, pubkey);
  if (!built.ok()) return done(std::move(built).error());
  {
    // Emptied before the check starts, so that a check which fails or times out leaves no earlier
    // offer to install.
    std::lock_guard lock(pending->mutex);
    pending->update.reset();
  }

  // The timer and the check race; whichever settles first answers, and a
  // check that answers late stores nothing.
  struct Race {
    std::atomic<bool> settled{false};
    std::stop_source stop;
    CheckDone done;
    RunTime::TimerId timer = 0;
  };
  // Both callbacks hold the race through this pointer, so it outlives the return of this function
  // and lasts until the later of them is gone.
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  std::stop_token token = race->stop.get_token();
  // The timer's id is stored before the job is spawned, since the job's completion needs it for
  // cancel_timer.
  race->timer = run_time.after(time_limit, [race] {
    if (race->settled.exchange(true)) return;
    race->stop.request_stop();
    race->done(Error(std::string(kCheckTimedOut)));
  });
  run_time.spawn_blocking(
      [updater = std::move(built).value(), token] { return updater.check(config::kVersionText, token); },
      [race, pending, &run_time](JobOutcome<Result<std::optional<AvailableUpdate>>> outcome) {
        // exchange returns the former value, so the first caller sees false and goes on. After a
        // timeout the completion stops here and the slot stays empty.
        if (race->settled.exchange(true)) return;
        run_time.cancel_timer(race->timer);
        if (!outcome.ok()) return race->done(Error(outcome.breakdown()));
        auto found = std::move(outcome.value());
        if (!found.ok()) return race->done(std::move(found).error());
        std::optional<UpdateOffer> offer;
        // The two versions are copied before the update is moved into the slot below. With nothing
        // found, the offer stays empty and so does the slot.
        if (*found) offer = UpdateOffer{(*found)->version, (*found)->current_version};
        {
          std::lock_guard lock(pending->mutex);
          pending->update = std::move(*found);
        }
        race->done(std::move(offer));
      });
}

std::shared_ptr<PendingUpdate> bind_updater_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  using ipc::arg;
  auto pending = std::make_shared<PendingUpdate>();
  registry.manage(pending);
  registry.bind("updater_status", [](ipc::AppHandle&) { return updater_status(); }, ipc::app_arg);
  // Deferred, because the reply is sent from the timer or the job's completion after this handler
  // has returned. run_time is captured by reference and has to outlive both.
  registry.bind_deferred<Result<std::optional<UpdateOffer>>>(
      "check_for_update",
      [&run_time, pending](ipc::Reply<Result<std::optional<UpdateOffer>>> reply, ipc::AppHandle&, PendingUpdate&) {
        check_for_update(run_time, pending, [reply](Result<std::optional<UpdateOffer>> r) { reply(std::move(r)); });
      },
      ipc::app_arg, ipc::managed<PendingUpdate>);
  registry.bind("updater_boot_started", [](const std::string& version) { return updater_boot_started(version); },
                arg<std::string>("version"));
  registry.bind("updater_boot_ready", [](const std::string& version) { return updater_boot_ready(version); },
                arg<std::string>("version"));
  bind_update_install(registry, run_time, pending);
  return pending;
}

}  // namespace mvd::updater
