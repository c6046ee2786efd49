/*
 * Holds the list of page commands and turns a received name into its row, using an index the
 * compiler computes. The rows pass through build-time stages: static_asserts check the names and
 * the number of each kind, kSorted orders row positions by length and then text, and kStart marks
 * where each length begins in that order. find_command takes one length's range from kStart and
 * bisects it through kSorted. The row it returns lies in the table itself, which command_index
 * relies on. Nothing here changes at run time, so lookups from several threads need no lock.
 */
#include "ipc/command_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace mvd::ipc {
namespace {

// Rows that leave out the fourth value get quoted_in_errors = false. Adding or removing a command
// also means changing kCommandCount and the total of its kind below, or the build stops. Row order
// has no effect on lookup, since kSorted is computed from the rows, but it decides what
// command_index returns. The kind picks the thread: the dispatcher sends Async to the run time,
// Sync and Decoded to the command thread.
constexpr std::array<CommandInfo, kCommandCount> kCommands{{
    // 1. Application core and stores
    {"ask_trace_append", CommandKind::Sync, 1},
    {"close_trace_append", CommandKind::Sync, 1},
    {"onboarding_finish", CommandKind::Sync, 1},
    {"onboarding_status", CommandKind::Sync, 1},
    {"open_http_link", CommandKind::Sync, 1},
    {"privacy_set", CommandKind::Sync, 1},
    {"privacy_status", CommandKind::Sync, 1},
    // 5. Local runtime host
    {"instance_report", CommandKind::Async, 5},
    {"local_backend_choose", CommandKind::Sync, 5},
    {"local_instance_start", CommandKind::Async, 5},
    {"local_instance_stop", CommandKind::Sync, 5},
    {"local_model_context_reload", CommandKind::Async, 5},
    {"local_model_force_stop", CommandKind::Async, 5},
    {"local_model_start", CommandKind::Async, 5},
    {"local_model_stop", CommandKind::Async, 5},
    {"local_role_phases", CommandKind::Decoded, 5},
    {"local_runtime_save", CommandKind::Decoded, 5},
    {"local_runtime_start", CommandKind::Async, 5},
    {"local_runtime_status", CommandKind::Async, 5},
    {"local_runtime_stop", CommandKind::Sync, 5},
    {"model_live_cards", CommandKind::Async, 5},
    {"residency_restore", CommandKind::Sync, 5},
    // 6. Runtime selection and model clients
    {"agent_provider_catalog", CommandKind::Sync, 6},
    {"ollama_chat", CommandKind::Async, 6},
    {"ollama_models", CommandKind::Async, 6},
    {"ollama_ps", CommandKind::Async, 6},
    {"ollama_unload", CommandKind::Async, 6},
    {"residency_get", CommandKind::Sync, 6},
    {"residency_save", CommandKind::Decoded, 6},
    {"resource_running_models", CommandKind::Async, 6},
    {"resource_unload_model", CommandKind::Async, 6},
    {"runtime_connection_test", CommandKind::Async, 6},
    {"runtime_models_for_role", CommandKind::Async, 6},
    {"runtime_models_refresh", CommandKind::Async, 6},
    {"runtime_settings_get", CommandKind::Decoded, 6},
    {"runtime_settings_save", CommandKind::Decoded, 6},
    // 7. Tasks, conversations and orchestration
    {"authorize_task", CommandKind::Sync, 7},
    {"conversations_export_recovery", CommandKind::Sync, 7},
    {"conversations_load", CommandKind::Sync, 7},
    {"conversations_recover", CommandKind::Sync, 7},
    {"conversations_recovery_status", CommandKind::Decoded, 7},
    {"conversations_save", CommandKind::Sync, 7},
    {"conversations_stash_unsaved", CommandKind::Sync, 7},
    {"front_turn", CommandKind::Async, 7},
    {"interrupted_agent_tasks", CommandKind::Sync, 7},
    {"model_diagnostic_start", CommandKind::Async, 7},
    {"resume_agent_task", CommandKind::Sync, 7},
    {"runtime_task_cancel", CommandKind::Async, 7},
    {"runtime_task_evaluate", CommandKind::Async, 7},
    {"runtime_task_finish", CommandKind::Sync, 7},
    {"runtime_task_pause", CommandKind::Sync, 7},
    {"runtime_task_pause_state", CommandKind::Sync, 7},
    {"runtime_task_prepare", CommandKind::Sync, 7},
    {"runtime_task_resume", CommandKind::Sync, 7},
    {"saved_memory_delete", CommandKind::Sync, 7},
    {"saved_memory_list", CommandKind::Sync, 7},
    {"saved_memory_save", CommandKind::Sync, 7},
    {"saved_task_delete", CommandKind::Sync, 7},
    {"saved_task_list", CommandKind::Sync, 7},
    {"saved_task_save", CommandKind::Sync, 7},
    {"task_activity", CommandKind::Sync, 7},
    {"task_history_list", CommandKind::Sync, 7},
    {"vision_stage_image", CommandKind::Sync, 7},
    // 10. Changes and patch review
    {"apply_task_change_set", CommandKind::Sync, 10},
    {"review_change_set", CommandKind::Sync, 10},
    // 11. Dependencies, validation and controlled commands
    {"dependency_approve", CommandKind::Async, 11},
    {"dependency_refuse", CommandKind::Sync, 11},
    // 12. Hardware inventory and sensors
    {"configure_advanced_sensors", CommandKind::Async, 12},
    {"gpu_inventory", CommandKind::Async, 12},
    {"hardware_snapshot", CommandKind::Async, 12},
    {"model_gpu_options", CommandKind::Async, 12},
    {"model_gpu_select", CommandKind::Async, 12},
    {"mvd_hardware_core_snapshot", CommandKind::Async, 12},
    {"remove_advanced_sensors", CommandKind::Async, 12},
    {"sensor_bridge_status", CommandKind::Async, 12},
    {"start_sensor_bridge", CommandKind::Async, 12},
    {"stop_sensor_bridge", CommandKind::Async, 12},
    {"storage_snapshot", CommandKind::Async, 12},
    // 13. Hardware planning and auto-configuration
    {"accept_multi_migration", CommandKind::Sync, 13},
    {"apply_offload_for_model", CommandKind::Sync, 13},
    {"auto_config_apply", CommandKind::Async, 13},
    {"auto_config_choices", CommandKind::Async, 13},
    {"auto_config_preview", CommandKind::Async, 13},
    {"hardware_board", CommandKind::Sync, 13},
    {"hardware_configure", CommandKind::Sync, 13},
    {"local_backend_status", CommandKind::Async, 13},
    {"offload_profile_status", CommandKind::Sync, 13},
    // 14. Model catalog
    {"catalog_refresh", CommandKind::Async, 14},
    {"catalog_refresh_if_due", CommandKind::Async, 14},
    {"catalog_status", CommandKind::Sync, 14},
    {"model_catalog_view", CommandKind::Async, 14},
    // 15. Model sources and acquisition
    {"hf_explore", CommandKind::Async, 15},
    {"hf_recommended", CommandKind::Sync, 15},
    {"hf_repo_files", CommandKind::Async, 15},
    {"model_acquire_cancel", CommandKind::Sync, 15},
    {"model_acquire_start", CommandKind::Async, 15},
    {"model_acquire_status", CommandKind::Sync, 15},
    {"model_download_cancel", CommandKind::Sync, 15},
    {"model_download_partial", CommandKind::Sync, 15},
    {"model_download_remove_partial", CommandKind::Sync, 15},
    {"model_download_start", CommandKind::Async, 15},
    {"model_download_status", CommandKind::Sync, 15},
    {"model_projector_associate", CommandKind::Sync, 15},
    {"model_store_delete", CommandKind::Sync, 15},
    {"model_store_import", CommandKind::Sync, 15},
    {"model_store_list", CommandKind::Sync, 15},
    // 16. Storage locations and model store
    {"storage_apply", CommandKind::Sync, 16},
    {"storage_migration_cancel", CommandKind::Sync, 16},
    {"storage_migration_paths", CommandKind::Sync, 16},
    {"storage_migration_status", CommandKind::Sync, 16},
    {"storage_model_audit", CommandKind::Async, 16},
    {"storage_open_location", CommandKind::Sync, 16},
    {"storage_prepare", CommandKind::Sync, 16},
    {"storage_relocate_model", CommandKind::Sync, 16},
    {"storage_remove_part", CommandKind::Sync, 16},
    {"storage_status", CommandKind::Sync, 16},
    // 17. Model calibration
    {"model_calibration_cancel", CommandKind::Sync, 17},
    {"model_calibration_finish_stage", CommandKind::Decoded, 17},
    {"model_calibration_start", CommandKind::Async, 17},
    {"model_calibration_status", CommandKind::Sync, 17},
    {"model_context_options", CommandKind::Sync, 17},
    // 18. Model capability, benchmark and context
    {"context_compact", CommandKind::Async, 18},
    {"context_token_counts", CommandKind::Async, 18},
    {"model_benchmark_apply", CommandKind::Sync, 18},
    {"model_benchmark_cancel", CommandKind::Sync, 18},
    {"model_benchmark_start", CommandKind::Sync, 18},
    {"model_benchmark_status", CommandKind::Sync, 18},
    {"model_capability_cache_list", CommandKind::Sync, 18},
    {"model_capability_probe", CommandKind::Async, 18},
    {"model_capability_probe_file", CommandKind::Async, 18},
    {"model_capability_status", CommandKind::Async, 18},
    {"role_context_options", CommandKind::Async, 18},
    {"role_context_save", CommandKind::Sync, 18},
    {"role_context_view", CommandKind::Sync, 18},
    // 19. Workspace, terminal and preview
    {"browser_authorize", CommandKind::Sync, 19},
    {"find_text", CommandKind::Async, 19, true},
    {"inspect_project", CommandKind::Async, 19, true},
    {"list_workspace", CommandKind::Async, 19, true},
    {"preview_close", CommandKind::Sync, 19},
    {"preview_open", CommandKind::Sync, 19},
    {"read_file", CommandKind::Async, 19, true},
    {"read_range", CommandKind::Async, 19, true},
    {"run_tests", CommandKind::Async, 19, true},
    {"save_workspace_file", CommandKind::Async, 19, true},
    {"search_files", CommandKind::Async, 19, true},
    {"workspace_overview", CommandKind::Async, 19},
    {"workspace_preview_list", CommandKind::Sync, 19},
    {"workspace_preview_start", CommandKind::Sync, 19},
    {"workspace_preview_stop", CommandKind::Sync, 19},
    {"workspace_projects_load", CommandKind::Sync, 19},
    {"workspace_projects_save", CommandKind::Sync, 19},
    {"workspace_terminal_approve", CommandKind::Async, 19},
    {"workspace_terminal_close", CommandKind::Sync, 19},
    {"workspace_terminal_create", CommandKind::Async, 19},
    {"workspace_terminal_list", CommandKind::Sync, 19},
    {"workspace_terminal_pending", CommandKind::Sync, 19},
    {"workspace_terminal_read", CommandKind::Sync, 19},
    {"workspace_terminal_resize", CommandKind::Sync, 19},
    {"workspace_terminal_stop", CommandKind::Sync, 19},
    {"workspace_terminal_write", CommandKind::Sync, 19},
    // 20. Embedded browser and web access
    {"browser_act", CommandKind::Async, 20},
    {"browser_annotate", CommandKind::Async, 20},
    {"browser_annotation", CommandKind::Async, 20},
    {"browser_back", CommandKind::Async, 20},
    {"browser_capture", CommandKind::Async, 20},
    {"browser_close", CommandKind::Async, 20},
    {"browser_forward", CommandKind::Async, 20},
    {"browser_hide_all", CommandKind::Async, 20},
    {"browser_list", CommandKind::Async, 20},
    {"browser_open", CommandKind::Async, 20},
    {"browser_place", CommandKind::Async, 20},
    {"browser_read", CommandKind::Async, 20},
    {"browser_reload", CommandKind::Async, 20},
    {"browser_state", CommandKind::Async, 20},
    {"capture_annotation_view", CommandKind::Async, 20},
    {"save_annotation_png", CommandKind::Async, 20},
    {"web_access_status", CommandKind::Async, 20},
    {"web_fetch_page", CommandKind::Async, 20},
    // 21. SSH workspace
    {"ssh_activate", CommandKind::Sync, 21},
    {"ssh_connect", CommandKind::Async, 21},
    {"ssh_disconnect", CommandKind::Sync, 21},
    {"ssh_profile_delete", CommandKind::Sync, 21},
    {"ssh_profile_save", CommandKind::Sync, 21},
    {"ssh_profiles", CommandKind::Sync, 21},
    {"ssh_test", CommandKind::Async, 21},
    {"ssh_trust", CommandKind::Decoded, 21},
    // 22. Remote server administration
    {"inspect_remote_server", CommandKind::Async, 22},
    {"remote_admin_apply", CommandKind::Async, 22},
    {"remote_admin_forget_sudo", CommandKind::Sync, 22},
    {"remote_admin_preview", CommandKind::Sync, 22},
    {"remote_docker_apply", CommandKind::Async, 22},
    {"remote_docker_preview", CommandKind::Sync, 22},
    {"remote_proxy_apply", CommandKind::Sync, 22},
    {"remote_proxy_preview", CommandKind::Sync, 22},
    // 23. Agent components and guardrails
    {"agent_provider_set", CommandKind::Async, 23},
    {"agent_provider_status", CommandKind::Async, 23},
    {"guardrail_backend_status", CommandKind::Async, 23},
    {"guardrail_probe_path", CommandKind::Sync, 23},
    // 24. Presets, profiles and backups
    {"agent_preset_create", CommandKind::Sync, 24},
    {"agent_preset_delete", CommandKind::Sync, 24},
    {"agent_preset_duplicate", CommandKind::Sync, 24},
    {"agent_preset_rename", CommandKind::Sync, 24},
    {"agent_preset_save_current", CommandKind::Sync, 24},
    {"agent_preset_switch", CommandKind::Async, 24},
    {"agent_preset_update", CommandKind::Sync, 24},
    {"agent_presets_get", CommandKind::Sync, 24},
    {"manual_backup_create", CommandKind::Sync, 24},
    {"manual_backup_list", CommandKind::Sync, 24},
    {"manual_backup_preview", CommandKind::Sync, 24},
    {"manual_backup_restore", CommandKind::Sync, 24},
    {"profile_export", CommandKind::Sync, 24},
    {"profile_get_active", CommandKind::Sync, 24},
    {"profile_import", CommandKind::Sync, 24},
    {"profile_reset_default", CommandKind::Sync, 24},
    {"profile_save_active", CommandKind::Sync, 24},
    {"role_preset_configure", CommandKind::Sync, 24},
    // 25. Voice dictation
    {"voice_cancel", CommandKind::Async, 25},
    {"voice_status", CommandKind::Sync, 25},
    {"voice_transcribe", CommandKind::Async, 25},
    // 26. Updater
    {"check_for_update", CommandKind::Async, 26},
    {"install_pending_update", CommandKind::Async, 26},
    {"updater_boot_ready", CommandKind::Sync, 26},
    {"updater_boot_started", CommandKind::Sync, 26},
    {"updater_status", CommandKind::Sync, 26},
}};

// Accepts "ssh_test" (8 characters, the lower limit) and refuses digits, capitals, hyphens and
// spaces. It looks at table rows during the build only; names that arrive in calls are not passed
// through it, they simply fail to match.
constexpr bool valid_name(std::string_view n) {
  // Both limits are inclusive and also bound find_command and the size of kStart, so a longer name
  // needs kLongestCommandName raised first. Length 28 is refused although it lies inside the
  // range, which leaves that length's range in kStart empty.
  if (n.size() < kShortestCommandName || n.size() > kLongestCommandName || n.size() == 28) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Also catches a table with too few rows: std::array fills the missing ones with empty names, and
// length 0 is below the minimum. Too many rows do not compile at all.
constexpr bool names_valid() {
  for (const auto& c : kCommands)
    if (!valid_name(c.name)) return false;
  return true;
}
static_assert(names_valid(), "command names are lower-case letters and underscores, 8 to 30 long, never 28");

// Adds each comparison as 0 or 1. Used only by the totals below, which make a changed kind or a
// new row a deliberate edit in two places.
constexpr std::size_t count_kind(CommandKind k) {
  std::size_t n = 0;
  for (const auto& c : kCommands) n += c.kind == k;
  return n;
}
// The three totals add up to kCommandCount: 121 + 95 + 8 = 224. Moving a command from Sync to
// Async therefore changes two of them.
static_assert(count_kind(CommandKind::Sync) == 121);
static_assert(count_kind(CommandKind::Async) == 95);
// Matches the eight bind helpers in decoded_commands.hpp; a new Decoded row needs a helper there
// as well as a higher total here.
static_assert(count_kind(CommandKind::Decoded) == 8);

// Length decides first and text only breaks ties, so "ssh_test" (8) comes before "find_text" (9)
// although s follows f. This keeps names of equal length side by side, without which kStart could
// not describe a length as one range.
constexpr bool by_length_then_name(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Table positions ordered by (length, name).
constexpr auto kSorted = [] {
  // One byte per position is enough for up to 256 rows. With a 257th, position 256 would wrap to
  // 0, row 0 would be listed twice, and the names_unique check would stop the build.
  std::array<std::uint8_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint8_t>(i);
  // Sorts positions, not rows, so the table keeps its grouping by owner. The order begins with
  // ssh_test, then the five names of length 9: find_text, ollama_ps, read_file, run_tests,
  // ssh_trust.
  std::sort(order.begin(), order.end(),
            [](std::uint8_t a, std::uint8_t b) { return by_length_then_name(kCommands[a].name, kCommands[b].name); });
  return order;
}();

// Comparing neighbours is enough, because two equal names have the same length and text and so end
// up next to each other in kSorted. A duplicate would otherwise leave one of its two rows
// unreachable by lookup.
constexpr bool names_unique() {
  for (std::size_t i = 1; i < kCommandCount; ++i)
    if (kCommands[kSorted[i - 1]].name == kCommands[kSorted[i]].name) return false;
  return true;
}
static_assert(names_unique(), "command names are unique");

// kStart[len] .. kStart[len + 1]: the sorted positions of names of that length.
constexpr auto kStart = [] {
  // Two more slots than the longest length: one because lengths count from 0, one so that
  // kStart[len + 1] exists for len = 30. The indexes run from 0 to 31.
  std::array<std::uint16_t, kLongestCommandName + 2> start{};
  std::size_t i = 0;
  // i never goes back, so a single walk over the sorted names fills each slot with the number of
  // names shorter than len. Lengths 0 to 8 get 0, length 9 gets 1 (past ssh_test), length 10 gets
  // 6, and length 31 gets 224, the end of the last range. A length no name has gets the same value
  // as the next one, which makes its range empty.
  for (std::size_t len = 0; len <= kLongestCommandName + 1; ++len) {
    while (i < kCommandCount && kCommands[kSorted[i]].name.size() < len) ++i;
    start[len] = static_cast<std::uint16_t>(i);
  }
  return start;
}();

}  // namespace

// Views the static array in table order, not sorted order, and stays valid for the whole program.
std::span<const CommandInfo> command_table() { return kCommands; }

// The result points into kCommands, so it never expires, must not be freed, and can be compared by
// address. Pass that row on by pointer or reference: command_index subtracts addresses, and a copy
// of the row would give a meaningless position.
const CommandInfo* find_command(std::string_view name) {
  const std::size_t len = name.size();
  // Must come before the kStart reads, which would run past the array for a name longer than 30.
  // An empty name also ends here.
  if (len < kShortestCommandName || len > kLongestCommandName) return nullptr;
  // Half-open range [lo, hi) of the names with this length. For "run_tests" it is [1, 6); for a
  // 28-character name both ends are equal and the loop is skipped.
  std::size_t lo = kStart[len], hi = kStart[len + 1];
  // With "run_tests": mid 3 is read_file, smaller, so lo becomes 4; mid 5 is ssh_trust, larger, so
  // hi becomes 5; mid 4 matches. Three comparisons settle it.
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    const CommandInfo& c = kCommands[kSorted[mid]];
    // Every candidate in the range is exactly len bytes long, so this reads past neither name, and
    // 0 means full equality, not just a shared prefix. Neither view needs a terminating zero, and
    // a zero byte inside the received name is compared like any other. The byte order agrees with
    // the string_view order used for sorting, which the bisection depends on.
    int cmp = std::memcmp(c.name.data(), name.data(), len);
    if (cmp == 0) return &c;
    // mid has been ruled out, so lo moves past it; hi can stay at mid because hi is exclusive.
    // Either way the range shrinks, so the loop ends.
    if (cmp < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

// The row's flag decides the form: read_file comes back as "read_file" with its quotes, ssh_trust
// without any. The result is a new string, so callers may append to it.
std::string command_error_name(const CommandInfo& info) {
  if (!info.quoted_in_errors) return std::string(info.name);
  std::string out;
  // Room for the name and its two quotes: 9 + 2 = 11 for read_file.
  out.reserve(info.name.size() + 2);
  out += '"';
  out += info.name;
  out += '"';
  return out;
}

}  // namespace mvd::ipc
