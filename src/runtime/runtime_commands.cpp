/*
 * Turns the page's requests about the local runtime into changes of one settings file or into
 * calls that start and stop servers. Both saving bodies load the stored settings, replace only
 * their own fields and write the whole record back, so the fields of the other survive. A newly
 * named program has to pass check_override_program before it reaches the file.
 * bind_runtime_commands ties these bodies to command names and hands model starts and stops to the
 * blocking pool through run_time.
 */
#include "runtime/runtime_commands.hpp"

#include <filesystem>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/decoded_commands.hpp"
#include "runtime/managed_runtime.hpp"
#include "platform/private_files.hpp"
#include "platform/save_choices.hpp"
#include "runtime/launch_commands.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

// NUL is refused along with line breaks because it ends a name early in a C interface: "a\0b"
// would name the file "a" there.
bool has_line_break_or_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\r') != std::string_view::npos;
}

// The folder comes first, since the file cannot be written into a missing one. A failure there is
// returned as a readable text and no write is tried.
Result<void> save_config(const std::filesystem::path& path, const LocalRuntimeConfig& config) {
  if (auto made = platform::make_private_folders(path.parent_path()); !made)
    return fail(save_failure_text(made.error(), kLocalRuntimeKind.saved, {}, path.parent_path()));
  return json_save_local_runtime_config(path, config);
}

// Compares whole path components, so /opt/rt holds /opt/rt/bin/x but not /opt/rt2/x. The folder is
// not beneath itself: one component must be left once dir is used up. Both paths have to be
// canonical, as ".." and links are compared here as plain names.
bool beneath(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return p != path.end();
}

// The page names the program; it is run only when the user vouched for it
// natively: picked in the open dialog of the native file chooser, already the saved one (only
// this side writes the file), or part of a managed runtime folder whose
// files all match their digests.
Result<void> check_override_program(const std::string& executable, const LocalRuntimeConfig& saved) {
  // An empty name clears the setting, so there is no program to vouch for. The saved path is
  // compared as exact text; another spelling of it goes on to the folder check.
  if (executable.empty() || executable == saved.executable || platform::is_open_choice(executable)) return {};
  std::error_code ec;
  // Links and ".." are resolved before the comparison, or /rt/../tmp/x would count as lying
  // beneath /rt. A path that does not resolve, such as a missing file, ends in the refusal below.
  const auto program = std::filesystem::canonical(executable, ec);
  if (!ec) {
    for (const auto& dir : managed_runtime_search_dirs()) {
      // A folder with any other verdict vouches for nothing. One that cannot be resolved is passed
      // over, so a later folder may still match.
      if (managed_runtime::check_runtime_folder(dir).kind != ManagedRuntimeVerdict::Kind::Available) continue;
      std::error_code dir_ec;
      const auto root = std::filesystem::canonical(dir, dir_ec);
      if (!dir_ec && beneath(program, root)) return {};
    }
  }
  return fail(i18n_translate("local.override_unconfirmed"));
}

}  // namespace

LocalRuntimeStatus local_runtime_status_body() {
  return local_runtime_status_of(LocalRuntimeConfig::load(local_runtime_config_path()));
}

// Starts from the stored record so that the back end, layer count and try_anyway choices are kept.
// Nothing is written until both names and the program have passed their checks.
Result<LocalRuntimeStatus> local_runtime_save_body(const std::string& executable, const std::string& model_file,
                                                   bool developer_override) {
  const auto path = local_runtime_config_path();
  if (!path) return fail(i18n_translate("local.error"));
  LocalRuntimeConfig config = LocalRuntimeConfig::load(path);
  const std::string exe(trim_white_space(executable));
  const std::string model(trim_white_space(model_file));
  if (has_line_break_or_nul(exe) || has_line_break_or_nul(model)) return fail(i18n_translate("local.not_file"));
  // Must run while config still holds the loaded settings. After the assignment below,
  // config.executable would equal exe and every program would pass as the saved one.
  TRY(check_override_program(exe, config));
  config.executable = exe;
  config.model_file = model;
  config.developer_override = developer_override;
  TRY(save_config(*path, config));
  return local_runtime_status_of(config);
}

Result<void> local_backend_choose_body(const std::string& backend, std::optional<std::uint32_t> gpu_layers,
                                       bool try_anyway) {
  const std::string word(trim_white_space(backend));
  // Only these exact lower-case words are stored. Blank input trims to the empty word, which is
  // accepted and clears the choice.
  if (word != "nvidia" && word != "cpu" && word != "amd" && !word.empty())
    return fail(i18n_translate("fit.backend_missing"));
  const auto path = local_runtime_config_path();
  if (!path) return fail(i18n_translate("local.error"));
  LocalRuntimeConfig config = LocalRuntimeConfig::load(path);
  config.backend = word;
  // Layer counts are capped: 200 is stored as 64 and 20 stays 20. No value stays no value, which
  // is different from 0.
  config.gpu_layers = gpu_layers ? std::optional<std::uint32_t>(std::min<std::uint32_t>(*gpu_layers, 64)) : std::nullopt;
  config.try_anyway = try_anyway;
  return save_config(*path, config);
}

// The handlers keep a reference to run_time, so it must outlive the registry's use of them.
// Command and argument names are the contract with the page, and the arg entries follow the order
// of the handler's parameters.
void bind_runtime_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  using ipc::arg;
  // Status, settings and stops.
  registry.bind_deferred<LocalRuntimeStatus>("local_runtime_status", [&run_time](ipc::Reply<LocalRuntimeStatus> reply) {
    run_time.spawn_blocking([] { return local_runtime_status_body(); },
                            [reply](JobOutcome<LocalRuntimeStatus> outcome) {
                              // A job that broke down: the status is cheap enough to build here.
                              reply(outcome.ok() ? std::move(outcome.value()) : local_runtime_status_body());
                            });
  });
  ipc::bind_local_runtime_save(registry, &local_runtime_save_body);
  registry.bind("local_backend_choose", &local_backend_choose_body, arg<std::string>("backend"),
                arg<std::optional<std::uint32_t>>("gpuLayers"), arg<bool>("tryAnyway"));
  registry.bind("local_runtime_stop", [] { return local_runtime_stop(); });
  registry.bind("local_instance_stop", [](const std::string& id) { local_instance_stop(id); },
                arg<std::string>("instanceId"));
  // This stop and the next share stop_model_process; only the last argument, the force flag,
  // differs.
  registry.bind_blocking(
      "local_model_stop", run_time, [](std::string model) { return stop_model_process(model, false); },
      arg<std::string>("modelFile"));
  registry.bind_blocking(
      "local_model_force_stop", run_time, [](std::string model) { return stop_model_process(model, true); },
      arg<std::string>("modelFile"));

  // Launches.
  registry.bind_blocking_with_breakdown(
      "local_runtime_start", run_time, [](const std::string&) { return i18n_translate("local.spawn_failed"); },
      [] { return local_runtime_start_body(); });
  // Role and tryAnyway may be left out by the page; they then count as an empty role and false.
  registry.bind_blocking(
      "local_model_start", run_time,
      [](std::string model, std::optional<std::string> role, std::optional<bool> try_anyway) {
        return local_model_start_body(model, role.value_or(""), try_anyway.value_or(false));
      },
      arg<std::string>("modelFile"), arg<std::optional<std::string>>("role"), arg<std::optional<bool>>("tryAnyway"));
  // The reply is sent from the callback, so the handler itself returns without a result.
  registry.bind_deferred<Result<std::string>>(
      "local_instance_start",
      [&run_time](ipc::Reply<Result<std::string>> reply, std::string id, bool try_anyway) {
        start_configured_instance(run_time, std::move(id), try_anyway,
                                  [reply](Result<std::string> r) { reply(std::move(r)); });
      },
      arg<std::string>("instanceId"), arg<bool>("tryAnyway"));
  registry.bind_blocking(
      "local_model_context_reload", run_time,
      [](std::string model, std::string role) { return local_model_context_reload_body(model, role); },
      arg<std::string>("modelFile"), arg<std::string>("role"));
}

}  // namespace mvd
