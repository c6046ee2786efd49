// The seven preset list commands: each is a load of agent-presets.json, one
// change in memory and a save, answered with the fresh view list. A command
// that fails writes nothing (only a load that seeds a missing file writes).
// They run on the command thread and take no lock of their own.
#pragma once

#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "platform/result.hpp"
#include "profiles/preset_records.hpp"

namespace mvd {

Result<std::vector<PresetView>> agent_presets_get();
Result<std::vector<PresetView>> agent_preset_create(AgentPreset preset);
Result<std::vector<PresetView>> agent_preset_update(AgentPreset preset);
Result<std::vector<PresetView>> agent_preset_rename(const std::string& id, const std::string& name);
Result<std::vector<PresetView>> agent_preset_duplicate(const std::string& id);
Result<std::vector<PresetView>> agent_preset_delete(const std::string& id);
Result<std::vector<PresetView>> agent_preset_save_current(const std::string& name);

void bind_preset_commands(ipc::CommandRegistry& registry);

}  // namespace mvd
