/*
 * Hands out the updater section as JSON and reads the endpoints and key from it. The readers take
 * any JSON shape and answer a missing or mistyped member with an empty result, never an error.
 */
#include "updater/update_settings.hpp"

#include <mutex>

#include "config/shell_config.hpp"
#include "records/unicode_space.hpp"

namespace mvd::updater {
namespace {

std::mutex source_mutex;
// Callers must hold source_mutex while they use the returned reference.
std::function<json::Value()>& source() {
  static std::function<json::Value()> installed;
  return installed;
}

}  // namespace

json::Value current_updater_settings() {
  std::function<json::Value()> from;
  {
    std::lock_guard lock(source_mutex);
    from = source();
  }
  // Called on a copy after the lock is released, so a source may itself call
  // set_updater_settings_source without deadlocking, and a slow one holds up nobody else.
  return from ? from() : config::builtin_updater_settings().to_json();
}

void set_updater_settings_source(std::function<json::Value()> from) {
  std::lock_guard lock(source_mutex);
  source() = std::move(from);
}

std::vector<std::string> configured_endpoints(const json::Value& section) {
  std::vector<std::string> out;
  const json::Value* list = section.is_object() ? section.as_object().find("endpoints") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) continue;
    const std::string_view text = trim_unicode_space(item.as_string());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::string configured_pubkey(const json::Value& section) {
  const json::Value* key = section.is_object() ? section.as_object().find("pubkey") : nullptr;
  if (!key || !key->is_string()) return {};
  return std::string(trim_unicode_space(key->as_string()));
}

bool pubkey_configured(std::string_view pubkey) {
  return !pubkey.empty() && pubkey != config::UpdaterSettings::kPlaceholderKey;
}

}  // namespace mvd::updater
