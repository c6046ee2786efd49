/*
 * Builds three residency plans by running the role pickers over the same catalog, machine and
 * installed files and handing their choices to plan_residency_profile. One front choice is made
 * first and reused where a plan needs it, while three local scans supply choices with their own
 * size and fit rules. Each scan ranks a candidate, filters on the ranked fit and keeps one best
 * choice. An empty choice is passed on as an empty role.
 */
#include "models/catalog/view_profiles.hpp"

#include "models/catalog/role_picks.hpp"

namespace mvd {

namespace {

// The most bytes; the later model on equal bytes.
void keep_if_not_smaller(std::optional<RoleChoice>& best, RoleChoice candidate) {
  // With files of 3, 5 and 5 GiB in catalog order the third one stays, because >= lets an equal
  // size replace the holder.
  if (!best || candidate.bytes >= best->bytes) best = std::move(candidate);
}

}  // namespace

std::optional<RoleChoice> pick_small_front(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                           const std::vector<InstalledFile>& installed) {
  std::optional<RoleChoice> best;
  for (const auto& m : models) {
    // A size that is not a number is not small.
    if (!is_role_candidate(m, kRoleFront) || !(m.parameter_billion <= kFrontPickMaxBillion)) continue;
    RoleChoice r = rank_model_for_role(m, machine, installed, true, std::nullopt);
    // Installed or not, a model whose fit is only limited never competes, so it loses to a
    // recommended one that still has to be downloaded.
    if (r.fit != kFitRecommended) continue;
    // Installed first, then fewer bytes; the earlier model on equal keys.
    const bool beats_best = !best || (r.installed && !best->installed) ||
                            (r.installed == best->installed && r.bytes < best->bytes);
    // An installed 3 GiB file replaces a 2 GiB one that is not installed, and a later 2 GiB one
    // that is not installed cannot take the place back.
    if (beats_best) best = std::move(r);
  }
  return best;
}

std::optional<RoleChoice> pick_largest_limited_agent(const std::vector<CatalogModel>& models,
                                                     const MachineFacts& machine,
                                                     const std::vector<InstalledFile>& installed) {
  std::optional<RoleChoice> best;
  for (const auto& m : models) {
    if (!is_role_candidate(m, kRoleAgent)) continue;
    RoleChoice r = rank_model_for_role(m, machine, installed, true, kStrictAgentCap);
    // The size is checked again after ranking, with a strict <, so a file of exactly 6 GiB is out.
    // Recommended fits are passed over because the caller comes here only after the strict agent
    // pick found none.
    if (r.fit == kFitLimited && r.bytes < kStrictAgentCap) keep_if_not_smaller(best, std::move(r));
  }
  return best;
}

std::optional<RoleChoice> pick_largest_front(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                             const std::vector<InstalledFile>& installed) {
  std::optional<RoleChoice> best;
  for (const auto& m : models) {
    if (!is_role_candidate(m, kRoleFront)) continue;
    // The prefer-installed flag is off here, unlike in the two scans above: size alone decides
    // this choice.
    RoleChoice r = rank_model_for_role(m, machine, installed, false, std::nullopt);
    if (r.fit != kFitNotRecommended) keep_if_not_smaller(best, std::move(r));
  }
  return best;
}

std::vector<ResidencyPlan> build_catalog_view_profiles(const std::vector<CatalogModel>& models,
                                                       const MachineFacts& machine,
                                                       const std::vector<InstalledFile>& installed) {
  const auto front = pick_front_model(models, machine, installed);
  std::vector<ResidencyPlan> profiles;

  // The front choice serves twice, as front and as fast model, and the agent role is left empty.
  profiles.push_back(plan_residency_profile("rapide", kResidencyOne, front, std::nullopt,
                                            pick_vision_model(models, machine, installed, false), front, installed,
                                            machine));

  auto agent = pick_agent_model(models, machine, installed, false);
  if (!agent) agent = pick_largest_limited_agent(models, machine, installed);
  profiles.push_back(plan_residency_profile("balanced", kResidencyAuto, front, agent,
                                            pick_vision_model(models, machine, installed, false),
                                            pick_small_front(models, machine, installed), installed, machine));

  const auto largest = pick_largest_front(models, machine, installed);
  std::optional<RoleChoice> max_fast;
  // A largest front that is only limited leaves the fast role to the ordinary front pick, which
  // may be empty; with no largest front the fast role stays empty.
  if (largest) max_fast = largest->fit == kFitRecommended ? largest : front;
  profiles.push_back(plan_residency_profile("max", kResidencyKeep, largest,
                                            pick_agent_model(models, machine, installed, true),
                                            pick_vision_model(models, machine, installed, true), max_fast, installed,
                                            machine));
  return profiles;
}

}  // namespace mvd
