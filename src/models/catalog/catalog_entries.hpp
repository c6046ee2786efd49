// One view entry per catalog model: the model's own data, the file that
// suits this machine, whether it and its companion are in the model store,
// what is still to download, how it fits, its estimated memory and one line
// per catalog variant; later, what the capability records add. Pure
// computation over the view's inputs.
#pragma once

#include <vector>

#include "models/catalog/catalog_records.hpp"
#include "models/catalog/fit_verdicts.hpp"
#include "records/view_records.hpp"

namespace mvd {

std::vector<CatalogViewModel> catalog_model_entries(const std::vector<CatalogModel>& models,
                                                    const MachineFacts& machine,
                                                    const std::vector<InstalledFile>& installed,
                                                    const std::vector<ObservedRoleEntry>& observed_roles);

// At most one capability record per entry: the selected file's, else the
// first variant's that has one.
void annotate_catalog_entries(std::vector<CatalogViewModel>& entries, const std::vector<CapabilityHint>& hints);

}  // namespace mvd
