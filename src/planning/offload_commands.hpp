// The offload profiles of one model file as the page shows them (measured
// speed and memory, one profile recommended) and the choice of one of them
// for the model's single planned instance.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planning/offload_profiles.hpp"
#include "platform/result.hpp"

namespace mvd::planning {

// The three profiles of a model file for the build serving `backend`
// (the block and expert counts read from the file's metadata).
std::vector<OffloadProfile> model_offload_profiles(std::string_view model_file, std::string_view backend);

// The profile to recommend from the measurements matched to the three
// profiles, in profile order: among the certified ones that run at least
// 85 % of the best certified speed (within 0.05 tok/s), the one with the
// largest context, a later profile winning a tie. None when none qualifies.
std::optional<std::string> recommended_offload_profile(const std::vector<std::optional<OffloadMeasurement>>& matches);

// Always three rows; a missing or unreadable file still gets them.
std::vector<OffloadOption> offload_profile_status(std::string_view model_file);

// Records `profile` in the model's only instance; the placement file is
// copied aside first when the instance changes. Load, change and save run
// under the placement store's edit lock. The running model is left as it is.
Result<std::string> apply_offload_for_model(std::string_view model_file, const std::string& profile);

}  // namespace mvd::planning
