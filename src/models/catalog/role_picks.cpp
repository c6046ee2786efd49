/*
 * Chooses a catalog model for the front, agent and vision roles, and works out which usages a
 * model can be listed under. The pickers share one pattern: keep the models that list the role,
 * let a ranker turn each into a choice for this machine, then filter by verdict and compare. They
 * return nothing when no model passes. The usage functions draw on the catalog's own data or on
 * observed capabilities; the observed ones are merged into existing lists without duplicates.
 */
#include "models/catalog/role_picks.hpp"

#include <algorithm>

#include "models/catalog/file_name_labels.hpp"
#include "platform/ascii_text.hpp"

namespace mvd {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Keeps catalog order, on which the pickers' choice between equal candidates depends.
std::vector<RoleChoice> ranked_candidates(const std::vector<CatalogModel>& models, std::string_view role,
                                          const RoleRanker& rank, bool prefer_installed,
                                          std::optional<std::uint64_t> cap) {
  std::vector<RoleChoice> ranked;
  for (const auto& m : models)
    if (is_role_candidate(m, role)) ranked.push_back(rank(m, prefer_installed, cap));
  return ranked;
}

// The ranker refers to `machine` and `installed` without copying them, so it must not outlive
// either.
RoleRanker machine_ranker(const MachineFacts& machine, const std::vector<InstalledFile>& installed) {
  return [&machine, &installed](const CatalogModel& model, bool prefer_installed, std::optional<std::uint64_t> cap) {
    return rank_model_for_role(model, machine, installed, prefer_installed, cap);
  };
}

}  // namespace

bool is_role_candidate(const CatalogModel& model, std::string_view role) {
  return std::find(model.candidate_roles.begin(), model.candidate_roles.end(), role) != model.candidate_roles.end();
}

std::optional<RoleChoice> pick_front_model(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                           const std::vector<InstalledFile>& installed) {
  const RoleRanker rank = machine_ranker(machine, installed);
  std::optional<RoleChoice> best;
  for (const auto& m : models) {
    // The size limit is inclusive and is tested before ranking, so larger models cost no fit
    // computation.
    if (!is_role_candidate(m, kRoleFront) || m.parameter_billion > kFrontPickMaxBillion) continue;
    RoleChoice r = rank(m, true, std::nullopt);
    if (r.fit != kFitRecommended) continue;
    // Largest size, then installed; on equal keys the later model.
    const bool best_beats = best && (best->parameter_billion > r.parameter_billion ||
                                     (best->parameter_billion == r.parameter_billion && best->installed &&
                                      !r.installed));
    // With an installed 8 billion model as best, another of 8 billion that is not installed loses;
    // if it is installed too, it replaces the best. A 12 billion one wins either way.
    if (!best_beats) best = std::move(r);
  }
  return best;
}

// The strict mode prefers installed files, caps the size and accepts only a recommended verdict.
// The lenient mode drops the preference and the cap and refuses only a not-recommended verdict.
std::optional<RoleChoice> pick_agent_model(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                           const std::vector<InstalledFile>& installed, bool lenient) {
  const RoleRanker rank = machine_ranker(machine, installed);
  if (lenient) {
    auto ranked = ranked_candidates(models, kRoleAgent, rank, false, std::nullopt);
    std::erase_if(ranked, [](const RoleChoice& r) { return r.fit == kFitNotRecommended; });
    // At equal parameter counts the larger file wins here, the reverse of the strict mode: of two
    // 14 billion models with 9 GB and 15 GB files, the 15 GB one is taken. The stable sort leaves
    // full ties to the earlier model.
    std::stable_sort(ranked.begin(), ranked.end(), [](const RoleChoice& a, const RoleChoice& b) {
      if (a.parameter_billion != b.parameter_billion) return a.parameter_billion > b.parameter_billion;
      return a.bytes > b.bytes;
    });
    if (ranked.empty()) return std::nullopt;
    return ranked.front();
  }
  std::optional<RoleChoice> best;
  for (auto& r : ranked_candidates(models, kRoleAgent, rank, true, kStrictAgentCap)) {
    // The cap is tested on the returned choice as well as passed to the ranker; a file of exactly
    // the cap is refused.
    if (r.fit != kFitRecommended || r.bytes >= kStrictAgentCap) continue;
    // Largest size, then the smaller file; on equal keys the later model.
    const bool best_beats = best && (best->parameter_billion > r.parameter_billion ||
                                     (best->parameter_billion == r.parameter_billion && best->bytes < r.bytes));
    if (!best_beats) best = std::move(r);
  }
  return best;
}

std::optional<RoleChoice> pick_vision_model(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                            const std::vector<InstalledFile>& installed, bool lenient) {
  return pick_vision_model(models, lenient, machine_ranker(machine, installed));
}

// The first acceptable model in catalog order wins, whatever its size, and those after it are not
// ranked. Reordering the catalog can therefore change the pick.
std::optional<RoleChoice> pick_vision_model(const std::vector<CatalogModel>& models, bool lenient,
                                            const RoleRanker& rank) {
  for (const auto& m : models) {
    if (!is_role_candidate(m, kRoleVision)) continue;
    RoleChoice r = rank(m, true, std::nullopt);
    if (lenient ? r.fit != kFitNotRecommended : r.fit == kFitRecommended) return r;
  }
  return std::nullopt;
}

std::vector<std::string> derive_usages(const CatalogModel& model) {
  // A usage list given by the catalog replaces the derived one entirely; nothing is added to it.
  if (!model.usages.empty()) return std::vector<std::string>(model.usages.begin(), model.usages.end());
  // The space between name and id prevents a match made of the end of one and the start of the
  // other.
  const std::string search = platform::ascii_lower(model.display_name + " " + model.catalog_id);
  std::vector<std::string> usages;
  if (is_role_candidate(model, kRoleFront)) usages.emplace_back("discussion");
  if (is_role_candidate(model, kRoleAgent)) {
    usages.emplace_back("agent");
    if (contains(search, "coder") || contains(search, "code") || contains(search, "devstral"))
      usages.emplace_back("coder");
  }
  // The role alone is not enough: without a companion file the model is not listed for vision.
  if (is_role_candidate(model, kRoleVision) && model.companion) usages.emplace_back("vision");
  if (platform::ascii_iequal(model.family, "deepseek") || contains(search, "r1") || contains(search, "reason"))
    usages.emplace_back("reasoning");
  return usages;
}

// Folders and ASCII case are ignored on both sides. If several hints share a file name, the first
// one counts. The result is a copy, so it stays valid after the list is gone.
std::optional<CapabilityHint> find_capability_for_file(const std::vector<CapabilityHint>& hints,
                                                       std::string_view file) {
  const std::string_view name = last_path_component(file);
  for (const auto& h : hints)
    if (platform::ascii_iequal(last_path_component(h.model_id), name)) return h;
  return std::nullopt;
}

// Only adds, so applying the same hint twice changes nothing and a missing capability does not
// withdraw a usage already listed.
void add_observed_roles(std::vector<std::string>& usages, std::vector<std::string>& observed_roles,
                        bool& tools_proven, const CapabilityHint& hint) {
  if (hint.usable_as_front) {
    push_unique_text(observed_roles, kRoleFront);
    push_unique_text(usages, "discussion");
  }
  if (hint.usable_as_coding_agent) {
    push_unique_text(observed_roles, kRoleAgent);
    push_unique_text(usages, "coder");
    push_unique_text(usages, "agent");
  }
  if (hint.vision) {
    push_unique_text(observed_roles, kRoleVision);
    push_unique_text(usages, "vision");
  }
  // Tool support counts only together with the coding agent role; a hint with tools alone leaves
  // tools_proven as it was.
  if (hint.usable_as_coding_agent && hint.tools) {
    tools_proven = true;
    push_unique_text(usages, "search");
  }
}

// Comparison is exact, case included, and new texts go at the end, so the list keeps the order in
// which usages were first found.
void push_unique_text(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

}  // namespace mvd
