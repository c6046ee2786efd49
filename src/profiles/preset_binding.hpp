// Carrying a preset into the placement file: its settings onto an instance,
// a role onto the instance of its model (made when none exists) with the
// context size to keep, the instance of a model that serves another role,
// and whether two placements can collide. Everything works on lists the
// caller holds; nothing here reads or writes the placement file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "platform/result.hpp"
#include "profiles/config_snapshot.hpp"
#include "profiles/preset_records.hpp"

namespace mvd {

inline constexpr std::string_view kPresetWithoutModelText = "Ce préréglage n’a pas de modèle.";

// The preset's runtime, back end and placement; id, model, roles, exclusions
// and context stay.
void apply_preset_to_instance(InstanceRecord& instance, const AgentPreset& preset);

// Gives `role` to the instances of the preset's model (and takes it from all
// others), placing them as the preset says; gives the context kept: the one
// chosen for the role, or 0 (automatic) when the model was trained on less.
Result<std::uint32_t> bind_preset_role(PlacementFile& file, const AgentPreset& preset, std::uint32_t requested,
                                       std::string_view role);

// The first instance of the model whose roles hold another role than `role`.
std::optional<InstanceRecord> find_shared_instance(const std::vector<InstanceRecord>& instances,
                                                   std::string_view model_file, std::string_view role);

// Two placements collide unless they are two different models on two
// non-empty, disjoint GPU lists (an empty list may use any GPU).
bool instances_overlap(std::string_view model_a, const std::vector<std::string>& gpus_a, std::string_view model_b,
                       const std::vector<std::string>& gpus_b);

}  // namespace mvd
