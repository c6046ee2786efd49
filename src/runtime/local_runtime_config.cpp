/*
 * Reads and saves the local runtime's settings and turns them, with the live instance registry,
 * into a status record. Settings come from the path the resolver picks, and each status request
 * checks the registry again, so nothing is cached here between calls. The two short queries at the
 * end load the settings afresh and reduce that status to a phase word or a usable base address.
 */
#include "runtime/local_runtime_config.hpp"

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "platform/known_folders.hpp"
#include "runtime/managed_runtime.hpp"

namespace mvd {
namespace {
constexpr std::string_view kFileName = "local-runtime.json";
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
}  // namespace

const StateFileKind kLocalRuntimeKind{"les réglages du runtime local", "Le fichier des réglages du runtime local"};

LocalRuntimeConfig LocalRuntimeConfig::load(const std::optional<std::filesystem::path>& path) {
  // A missing path or file is a normal first start and gives the defaults silently; only a file
  // that exists but can't be loaded adds a message to the answer.
  if (!path || !json_store_exists(*path)) return {};
  auto r = json_load<LocalRuntimeConfig>(*path, kLocalRuntimeKind);
  if (r) return std::move(r).value();
  // The defaults stand in for settings of which nothing reads; the save
  // that follows is refused, so nothing is written over them.
  tell_in_answer(r.message());
  return {};
}

std::optional<std::filesystem::path> local_runtime_config_path() {
  if (auto v = env_override_value("MVD_LOCAL_RUNTIME_FILE", EnvForm::Trimmed)) return std::filesystem::path(*v);
  if (auto dir = app_data_dir(); dir && is_installation_data_dir(*dir)) return app_data_path(kFileName);
  if (auto home = platform::local_app_data_dir()) return *home / "Mirvalde" / kFileName;
  return std::nullopt;
}

Result<void> json_save_local_runtime_config(const std::filesystem::path& path, const LocalRuntimeConfig& config) {
  return json_save(path, config, kLocalRuntimeKind);
}

// The executable and model file are the configured ones, while phase, detail and endpoint describe
// the chosen instance. When that instance serves another model, `model_file` therefore still names
// the configured one.
LocalRuntimeStatus build_local_runtime_status(const LocalRuntimeConfig& config, InstanceState state,
                                              const std::string& last_error, const std::string& endpoint) {
  LocalRuntimeStatus s;
  s.phase = std::string(instance_state_name(state));
  s.detail = last_error;
  s.endpoint = endpoint;
  s.executable = config.executable;
  s.model_file = config.model_file;
  s.component = managed_runtime_status(managed_runtime_search_dirs());
  s.developer_override = config.developer_override;
  return s;
}

LocalRuntimeStatus local_runtime_status_of(const LocalRuntimeConfig& config) {
  // The lock must last until the return, because `chosen` points into the registry's entries. The
  // crash check comes first so that the states compared below are fresh.
  auto reg = lock_instance_registry();
  crash_check_all(reg);
  const auto loaded = [](const LocalInstance& e) {
    return e.state == InstanceState::starting || e.state == InstanceState::available;
  };
  const LocalInstance* chosen = nullptr;
  const std::string_view wanted = trim_white_space(config.model_file);
  if (!wanted.empty())
    for (const auto& e : reg.entries())
      if (loaded(e) && trim_white_space(e.model_file) == wanted) {
        chosen = &e;
        break;
      }
  // Registry order decides: a starting entry ahead of an available one is reported as starting.
  if (!chosen)
    for (const auto& e : reg.entries())
      if (loaded(e)) {
        chosen = &e;
        break;
      }
  if (!chosen) return build_local_runtime_status(config, InstanceState::stopped, "", "");
  return build_local_runtime_status(config, chosen->state, chosen->last_error, chosen->endpoint);
}

std::string local_runtime_status_current() {
  return local_runtime_status_of(LocalRuntimeConfig::load(local_runtime_config_path())).phase;
}

std::optional<std::string> local_runtime_role_listing() {
  const auto status = local_runtime_status_of(LocalRuntimeConfig::load(local_runtime_config_path()));
  // A server that is still starting has a status but no address to offer here.
  if (status.phase != "available") return std::nullopt;
  std::string endpoint(trim_white_space(status.endpoint));
  if (endpoint.size() <= 16 || !endpoint.starts_with(kLoopbackPrefix)) return std::nullopt;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

}  // namespace mvd
