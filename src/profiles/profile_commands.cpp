/*
 * Binds each profile command name to a lambda that forwards to the profile store function of the
 * same name. The arg entries follow the order of the lambda's parameters, and their names are the
 * keys callers use.
 */
#include "profiles/profile_commands.hpp"

#include <optional>
#include <string>

#include "profiles/profile_store.hpp"

namespace mvd::ipc {

using profile::MvdProfile;

void bind_profile_commands(CommandRegistry& r) {
  r.bind("profile_get_active", [] { return profile::profile_get_active(); });
  r.bind("profile_save_active", [](MvdProfile p) { return profile::profile_save_active(std::move(p)); },
         arg<MvdProfile>("profile"));
  r.bind(
      "profile_import",
      [](std::string path, std::optional<bool> confirm) {
        // Without a value confirmProgram counts as false, so confirmation must be explicit.
        return profile::profile_import(path, confirm.value_or(false));
      },
      arg<std::string>("path"), arg<std::optional<bool>>("confirmProgram"));
  r.bind(
      "profile_export",
      [](MvdProfile p, std::string path) { return profile::profile_export(std::move(p), path); },
      arg<MvdProfile>("profile"), arg<std::string>("path"));
  r.bind("profile_reset_default", [] { return profile::profile_reset_default(); });
}

}  // namespace mvd::ipc
