// The catalog models proposed for the front, agent and vision roles, each
// ranked for this machine, and the words that label what a model is good at:
// usages derived from its catalog record, and the roles and usages that the
// running system's capability probes proved. Pure computation over the
// catalog's models in catalog order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/fit_verdicts.hpp"

namespace mvd {

inline constexpr std::string_view kRoleFront = "front";
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kRoleVision = "vision";
inline constexpr std::string_view kRoleFast = "fast";

// The largest front model that stays small and fast to answer.
inline constexpr float kFrontPickMaxBillion = 4.0f;
// The strict agent pick keeps files below this.
inline constexpr std::uint64_t kStrictAgentCap = 6 * FitConstants::kGiB;

// Ranks one model for a role (prefer-installed flag, optional size cap);
// rank_model_for_role on the machine unless a test counts the calls.
using RoleRanker = std::function<RoleChoice(const CatalogModel&, bool, std::optional<std::uint64_t>)>;

// The model's candidate_roles hold `role` exactly.
bool is_role_candidate(const CatalogModel& model, std::string_view role);

std::optional<RoleChoice> pick_front_model(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                           const std::vector<InstalledFile>& installed);
std::optional<RoleChoice> pick_agent_model(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                           const std::vector<InstalledFile>& installed, bool lenient);
std::optional<RoleChoice> pick_vision_model(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                            const std::vector<InstalledFile>& installed, bool lenient);
// The first candidate that passes; later candidates are not ranked.
std::optional<RoleChoice> pick_vision_model(const std::vector<CatalogModel>& models, bool lenient,
                                            const RoleRanker& rank);

// The catalog's own usages when it lists any; else read off the roles,
// the names and the family.
std::vector<std::string> derive_usages(const CatalogModel& model);
// The first hint whose model id names the same file (last path component,
// ASCII case ignored).
std::optional<CapabilityHint> find_capability_for_file(const std::vector<CapabilityHint>& hints,
                                                       std::string_view file);
void add_observed_roles(std::vector<std::string>& usages, std::vector<std::string>& observed_roles,
                        bool& tools_proven, const CapabilityHint& hint);
void push_unique_text(std::vector<std::string>& list, std::string_view text);

}  // namespace mvd
