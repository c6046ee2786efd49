// Each feature binds its own commands, and only commands that the command
// table gives to that feature: a binder that binds another owner's name
// fails here, whichever feature the name was moved to.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string_view>

#include "agent/changes/change_set_commands.hpp"
#include "agent/dependencies/dependency_commands.hpp"
#include "agent/front/image_staging_commands.hpp"
#include "agent/tasks/agent_provider_detection.hpp"
#include "agent/tasks/task_commands.hpp"
#include "agent/tasks/task_record_commands.hpp"
#include "app/app_core_commands.hpp"
#include "app/manual_backups.hpp"
#include "browser/embedded_browser.hpp"
#include "browser/web_commands.hpp"
#include "components/agent_providers.hpp"
#include "components/guardrail_status.hpp"
#include "hardware/hardware_commands.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/command_table.hpp"
#include "ipc/run_time.hpp"
#include "models/benchmarks/bench_commands.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/capability/capability_commands.hpp"
#include "models/catalog/catalog_refresh.hpp"
#include "models/context/role_context_commands.hpp"
#include "models/sources/source_commands.hpp"
#include "models/storage/storage_commands.hpp"
#include "orchestrator/chat_coherence.hpp"
#include "orchestrator/context_tokens.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/task_evaluation.hpp"
#include "planning/planning_commands.hpp"
#include "product/product_commands.hpp"
#include "profiles/preset_commands.hpp"
#include "profiles/preset_switch.hpp"
#include "profiles/role_preset_configure.hpp"
#include "profiles/profile_commands.hpp"
#include "remote/admin/remote_admin_commands.hpp"
#include "remote/ssh/ssh_commands.hpp"
#include "runtime/live/instance_report.hpp"
#include "runtime/live/live_model_cards.hpp"
#include "runtime/clients/model_listing.hpp"
#include "runtime/clients/ollama_commands.hpp"
#include "runtime/residency.hpp"
#include "runtime/live/role_phases.hpp"
#include "runtime/runtime_commands.hpp"
#include "runtime/runtime_settings.hpp"
#include "stores/saved_state_commands.hpp"
#include "updater/update_commands.hpp"
#include "voice/voice_dictation.hpp"
#include "workspace/files/workspace_commands.hpp"
#include "workspace/preview/preview.hpp"
#include "workspace/preview/workspace_preview.hpp"
#include "workspace/projects/workspace_projects_commands.hpp"
#include "workspace/terminals/workspace_terminal_commands.hpp"

namespace mvd {
namespace {

using Binder = std::function<void(ipc::CommandRegistry&, RunTime&)>;

// Runs one binder on its own registry and run time and returns the names it bound. The names are
// found by asking the registry about each entry of the command table, so the result holds table
// names only. The returned views do not own their text: the table's names must outlive the set.
std::set<std::string_view> bound_by(const Binder& bind) {
  // Declared before the registry so that it is destroyed after it. The binder gets a reference to
  // this object, and a handler that keeps that reference is then gone before the run time is.
  RunTime run_time;
  ipc::CommandRegistry registry;
  // Binding is the only step exercised; no command is invoked here. Both arguments are locals, so
  // nothing the binder stores elsewhere may refer to them once this function returns.
  bind(registry, run_time);
  std::set<std::string_view> names;
  for (const auto& c : ipc::command_table())
    if (registry.is_bound(c)) names.insert(c.name);
  // Comes after the names are collected and before either local is destroyed, so the shutdown runs
  // while the registry and the handlers in it still exist.
  run_time.shutdown();
  return names;
}

// Works in two stages. Each row's binder is run alone and its names are checked against the owner
// in the command table, while the names gather in one set. That set is then compared with what the
// product's own binder binds, which catches a feature left out on either side.
TEST(BinderOwners, EveryBoundNameBelongsToTheBindersFeature) {
  struct Row {
    const char* feature;
    // Compared with the table's owner converted to int, so renumbering the owners means updating
    // these rows too. Several rows may share a number: the runtime host, live cards, instance
    // reports and role phases all expect 5.
    int owner;
    // The lambdas give binders one common signature: some need only the registry, and the
    // updater's returns a result that is dropped here.
    Binder bind;
  };
  // A binder added to the product needs a row here as well, otherwise its names are missing from
  // the union and the final comparison fails. The order of rows affects only which of two clashing
  // rows is reported, namely the later one.
  const Row rows[] = {
      {"application core", 1, [](ipc::CommandRegistry& r, RunTime&) { bind_app_core_commands(r); }},
      {"manual backups", 24, [](ipc::CommandRegistry& r, RunTime&) { bind_backup_commands(r); }},
      {"local runtime host", 5, [](ipc::CommandRegistry& r, RunTime& t) { bind_runtime_commands(r, t); }},
      {"live model cards", 5, [](ipc::CommandRegistry& r, RunTime& t) { bind_live_card_commands(r, t); }},
      {"instance reports", 5, [](ipc::CommandRegistry& r, RunTime& t) { bind_instance_report_commands(r, t); }},
      {"role phases", 5, [](ipc::CommandRegistry& r, RunTime& t) { bind_role_phase_commands(r, t); }},
      {"runtime settings", 6, [](ipc::CommandRegistry& r, RunTime&) { bind_runtime_settings_commands(r); }},
      {"residency", 6, [](ipc::CommandRegistry& r, RunTime& t) { bind_residency_commands(r, t); }},
      {"model listing", 6, [](ipc::CommandRegistry& r, RunTime& t) { bind_model_listing_commands(r, t); }},
      {"calibration", 17, [](ipc::CommandRegistry& r, RunTime& t) { bind_calibration_commands(r, t); }},
      {"benchmarks", 18, [](ipc::CommandRegistry& r, RunTime& t) { bind_benchmark_commands(r, t); }},
      {"capability", 18, [](ipc::CommandRegistry& r, RunTime& t) { bind_capability_commands(r, t); }},
      {"catalog", 14, [](ipc::CommandRegistry& r, RunTime& t) { bind_catalog_commands(r, t); }},
      {"role contexts", 18, [](ipc::CommandRegistry& r, RunTime&) { bind_role_context_commands(r); }},
      {"context accounting", 18, [](ipc::CommandRegistry& r, RunTime& t) { bind_context_commands(r, t); }},
      {"ollama", 6, [](ipc::CommandRegistry& r, RunTime& t) { bind_ollama_commands(r, t); }},
      {"saved state", 7, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_saved_state_commands(r); }},
      {"tasks", 7, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_task_commands(r); }},
      {"front turn", 7, [](ipc::CommandRegistry& r, RunTime& t) { bind_front_turn_commands(r, t); }},
      {"task evaluation", 7, [](ipc::CommandRegistry& r, RunTime& t) { bind_task_evaluation_commands(r, t); }},
      {"model diagnostic", 7, [](ipc::CommandRegistry& r, RunTime& t) { bind_model_diagnostic_commands(r, t); }},
      {"task records", 7, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_task_record_commands(r); }},
      {"image staging", 7, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_image_staging_commands(r); }},
      {"dependency approval", 11, [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_dependency_commands(r, t); }},
      {"change sets", 10, [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_change_set_commands(r, t); }},
      {"workspace", 19, [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_workspace_commands(r, t); }},
      {"workspace terminals", 19,
       [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_workspace_terminal_commands(r, t); }},
      {"workspace preview", 19, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_workspace_preview_commands(r); }},
      {"validation preview", 19, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_preview_commands(r); }},
      {"workspace projects", 19,
       [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_workspace_projects_commands(r); }},
      {"agent providers", 6, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_agent_provider_commands(r); }},
      // The status commands call the task layer's detection, so they are
      // bound from there.
      {"agent provider status", 23,
       [](ipc::CommandRegistry& r, RunTime& t) { bind_agent_provider_detection_commands(r, t); }},
      {"agent components", 23,
       [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_agent_component_commands(r, t); }},
      {"profiles", 24, [](ipc::CommandRegistry& r, RunTime&) { ipc::bind_profile_commands(r); }},
      {"presets", 24, [](ipc::CommandRegistry& r, RunTime&) { bind_preset_commands(r); }},
      {"preset switch", 24, [](ipc::CommandRegistry& r, RunTime& t) { bind_preset_switch_commands(r, t); }},
      {"role presets", 24, [](ipc::CommandRegistry& r, RunTime&) { bind_role_preset_commands(r); }},
      {"hardware", 12, [](ipc::CommandRegistry& r, RunTime& t) { bind_hardware_commands(r, t); }},
      {"planning", 13, [](ipc::CommandRegistry& r, RunTime& t) { bind_planning_commands(r, t); }},
      {"updater", 26, [](ipc::CommandRegistry& r, RunTime& t) { (void)updater::bind_updater_commands(r, t); }},
      {"voice dictation", 25, [](ipc::CommandRegistry& r, RunTime& t) { bind_voice_commands(r, t); }},
      {"model sources", 15, [](ipc::CommandRegistry& r, RunTime& rt) { models::bind_model_source_commands(r, rt); }},
      {"storage", 16, [](ipc::CommandRegistry& r, RunTime& t) { models::bind_storage_commands(r, t); }},
      {"model store", 15, [](ipc::CommandRegistry& r, RunTime&) { models::bind_model_store_commands(r); }},
      {"ssh workspace", 21, [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_ssh_commands(r, t); }},
      {"remote administration", 22,
       [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_remote_admin_commands(r, t); }},
      {"web access", 20, [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_web_commands(r, t); }},
      {"embedded browser", 20, [](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_browser_commands(r, t); }},
  };
  // Union of the names from the rows handled so far. It serves both to spot a name bound twice and
  // as the expected value of the closing comparison, which fails on a missing name as well as on
  // an extra one.
  std::set<std::string_view> all;
  for (const auto& row : rows) {
    // Adds the feature label to failures raised during this pass of the loop, including those
    // whose own message does not say which row was running.
    SCOPED_TRACE(row.feature);
    // Since bound_by starts from a new registry for each row, two rows binding the same name never
    // meet in one registry. The clash has to be found through the union below.
    const auto names = bound_by(row.bind);
    // Without this, a binder that binds nothing would pass, as the loop over its names would have
    // no work to do.
    EXPECT_FALSE(names.empty());
    for (std::string_view name : names) {
      const ipc::CommandInfo* info = ipc::find_command(name);
      // Must be an ASSERT, because the next line dereferences the pointer. A failure here ends the
      // whole test, so the remaining rows and the product comparison are not reached, whereas the
      // EXPECT checks let them go on.
      ASSERT_NE(info, nullptr);
      // The hardware row expects 12, for example; if the table gave one of its commands to owner
      // 13, this check would fail and print that command's name.
      EXPECT_EQ(int(info->owner), row.owner) << name;
      // The insert reports false when the name is already present. This covers what the owner
      // check cannot see: if the profiles and presets binders, both owner 24, bound the same name,
      // both would match the table, and the presets row would fail here.
      EXPECT_TRUE(all.insert(name).second) << name << " is bound by two features";
    }
  }
  // The product binds exactly what the features bind, nothing of its own.
  EXPECT_EQ(bound_by([](ipc::CommandRegistry& r, RunTime& t) { ipc::bind_product_commands(r, t); }), all);
}

}  // namespace
}  // namespace mvd
