// Giving a stored preset to one model role, or taking a role off, without
// starting or stopping any server: the role's instance in the placement
// file takes the preset's placement and the runtime selection binds the
// role to the preset's runtime and model. Both files (with their backup
// generations) are snapshotted and journalled before the first write and
// put back when a later step fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "profiles/preset_records.hpp"
#include "runtime/runtime_settings.hpp"

namespace mvd {

namespace ipc {
class CommandRegistry;
}

inline constexpr std::string_view kUnknownRoleText = "Rôle inconnu.";
inline constexpr std::string_view kRoleChangeBusyText = "Un changement est déjà en cours.";
inline constexpr std::string_view kRoleReplyRunningText = "Attendez la fin de la réponse.";
inline constexpr std::string_view kRolePresetMissingText = "Préréglage introuvable.";
inline constexpr std::string_view kRoleModelMissingText = "Fichier du modèle introuvable.";
inline constexpr std::string_view kRoleConflictText =
    "Ce modèle est utilisé par un autre rôle avec des réglages différents. Choisissez le même préréglage ou un "
    "autre modèle.";
inline constexpr std::string_view kRolePlacementPathText = "Configuration indisponible.";
inline constexpr std::string_view kRoleSelectionPathText = "Sélection indisponible.";

// "front", "agent", "vision" or "fast", byte for byte.
bool is_model_role(std::string_view role);

// The role's instances follow `enabled`: the preset's instance takes the
// role with the preset's placement, or every instance loses it.
Result<void> update_role_instances(bool enabled, const std::optional<AgentPreset>& preset, std::string_view role);
// The instances, then the role's binding in the runtime selection; the new
// runtime settings.
Result<RuntimeSettingsView> apply_role_binding(bool enabled, const std::optional<AgentPreset>& preset,
                                               std::string_view role);

Result<RuntimeSettingsView> role_preset_configure(const std::string& id, const std::string& role, bool enabled);

void bind_role_preset_commands(ipc::CommandRegistry& registry);

}  // namespace mvd
