// A residency profile: the models of the four roles (front, agent, vision,
// fast) and how they live in memory. From the role choices it plans what
// must still be downloaded, the largest safe context, whether the models fit
// together or only one at a time, the residency proposed and why, and where
// each model runs. Pure computation: nothing is stored and nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/fit_verdicts.hpp"
#include "models/catalog/group_fit.hpp"
#include "records/view_records.hpp"

namespace mvd {

using QueuedFile = CatalogViewQueueItem;
using ResidencyPlan = CatalogViewProfile;

inline constexpr std::string_view kResidencyOne = "one";
inline constexpr std::string_view kResidencyKeep = "keep";
inline constexpr std::string_view kResidencyAuto = "auto";

struct ProfileContext {
  std::uint32_t context = 0;
  FitEstimate fit;
  friend bool operator==(const ProfileContext&, const ProfileContext&) = default;
};

// The largest candidate context, up to the smallest declared one, at which
// the models stay "recommended" (together when `simultaneous` and there are
// two or more, else each alone, judged by the worst of them).
ProfileContext choose_profile_context(const std::vector<PlannedModel>& models, const MachineFacts& machine,
                                      bool simultaneous);

// `requested` is "one", "keep" or anything else for automatic.
ResidencyPlan plan_residency_profile(std::string_view id, std::string_view requested,
                                     const std::optional<RoleChoice>& front, const std::optional<RoleChoice>& agent,
                                     const std::optional<RoleChoice>& vision, const std::optional<RoleChoice>& fast,
                                     const std::vector<InstalledFile>& installed, const MachineFacts& machine);

}  // namespace mvd
