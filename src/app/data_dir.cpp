/*
 * Works out where the data folder and its items lie. app_data_dir picks the folder, app_data_path
 * places an item in it, and override_path lets an item's own variable go before both. Only the
 * thread's override is stored, so a changed environment or marker file shows in the next call.
 */
#include "app/data_dir.hpp"

#include "app/data_dir_layout.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace mvd {
namespace {

// Per thread: a thread started while an override is active does not inherit it.
thread_local std::optional<std::filesystem::path> t_override;

constexpr std::string_view kAppFolder = "Mirvalde";

}  // namespace

const std::optional<std::filesystem::path>& data_dir_override() { return t_override; }
void set_data_dir_override(std::optional<std::filesystem::path> dir) { t_override = std::move(dir); }

// previous_ copies the current override before the body replaces it, so scopes nest if they end in
// reverse order on the same thread.
ScopedDataDirOverride::ScopedDataDirOverride(std::filesystem::path dir) : previous_(t_override) {
  t_override = std::move(dir);
}
ScopedDataDirOverride::~ScopedDataDirOverride() { t_override = std::move(previous_); }

// With " /x " set, Trimmed gives "/x" while AsGiven keeps the spaces. A value of blanks alone
// counts only under AnyValue.
std::optional<std::string> env_override_value(std::string_view variable, EnvForm form) {
  const std::string name(variable);
  auto value = platform::env_text(name.c_str());
  if (!value) return std::nullopt;
  if (form == EnvForm::AnyValue) return value;
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  if (form == EnvForm::Trimmed) return std::string(trimmed);
  return value;
}

std::optional<std::filesystem::path> app_data_dir() {
  if (t_override) return *t_override;
  if (auto v = env_override_value(env::data_dir.variable, env::data_dir.form)) return std::filesystem::path(*v);
  if (auto exe_dir = platform::executable_dir(); exe_dir && is_installation_data_dir(*exe_dir)) return exe_dir;
  if (auto home = platform::local_app_data_dir()) return *home / kAppFolder;
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_path(std::string_view item) {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  // Tested again because a folder from the override or the variable may be a prepared one too.
  if (is_installation_data_dir(*dir)) return installation_data_path(*dir, item);
  return *dir / item;
}

std::optional<std::filesystem::path> override_path(const EnvOverride& where) {
  if (auto v = env_override_value(where.variable, where.form)) {
    std::filesystem::path p(*v);
    // For conversations_dir, a value of "/c" gives "/c/conversations.json".
    if (where.names_folder_of_item) p /= where.default_item;
    return p;
  }
  if (where.default_item.empty()) return std::nullopt;
  return app_data_path(where.default_item);
}

std::string base_url_setting(const BaseUrlSetting& setting) {
  std::string value(setting.fallback);
  if (auto v = env_override_value(setting.variable, EnvForm::Trimmed)) value = std::move(*v);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace mvd
