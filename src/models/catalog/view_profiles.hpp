// The catalog view's three ready-made configurations, in this order:
// "rapide" (one small model answering quickly), "balanced" (a model per
// role, loaded as memory allows) and "max" (the largest models the machine
// can run). Each names the model of every role and is planned as a
// residency profile. The catalog's own profile hints are not consulted.
#pragma once

#include <optional>
#include <vector>

#include "models/catalog/residency_profiles.hpp"

namespace mvd {

std::vector<ResidencyPlan> build_catalog_view_profiles(const std::vector<CatalogModel>& models,
                                                       const MachineFacts& machine,
                                                       const std::vector<InstalledFile>& installed);

// The role choices of the profiles that the pickers do not make.
// The smallest recommended front of at most 4 billion parameters, installed first.
std::optional<RoleChoice> pick_small_front(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                           const std::vector<InstalledFile>& installed);
// The largest "limited" agent file below 6 GiB.
std::optional<RoleChoice> pick_largest_limited_agent(const std::vector<CatalogModel>& models,
                                                     const MachineFacts& machine,
                                                     const std::vector<InstalledFile>& installed);
// The largest front that is not "not_recommended", whatever its size.
std::optional<RoleChoice> pick_largest_front(const std::vector<CatalogModel>& models, const MachineFacts& machine,
                                             const std::vector<InstalledFile>& installed);

}  // namespace mvd
