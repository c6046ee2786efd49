// The first-run wizard's state: whether the page must show the set-up wizard,
// and recording its completion in onboarding-state.json (written atomically).
// The answer rests on three facts read afresh on every call: a completed
// wizard of the current version, an existing installation (the runtime
// selection names a front or agent model) and a manual GPU placement. With
// the preview flag nothing is written and the wizard is never required.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::uint32_t kOnboardingSchema = 1;

struct OnboardingState {
  std::uint32_t schema = 0;
  bool completed = false;
  std::string profile;

  static constexpr auto json_fields() {
    return codec::record<OnboardingState>("OnboardingState", codec::field("schema", &OnboardingState::schema),
                                          codec::field("completed", &OnboardingState::completed),
                                          codec::field("profile", &OnboardingState::profile));
  }
};

struct OnboardingStatus {
  bool required = false;
  std::uint32_t completed_version = 0;
  bool existing_install = false;
  bool manual_placement = false;
  bool preview = false;
  // What this run's start had to tell the user (see start_notices); the page
  // reads this status at every load.
  std::vector<std::string> start_notices;

  static constexpr auto json_fields() {
    return codec::record<OnboardingStatus>(
        "OnboardingStatus", codec::field("required", &OnboardingStatus::required),
        codec::field("completed_version", &OnboardingStatus::completed_version),
        codec::field("existing_install", &OnboardingStatus::existing_install),
        codec::field("manual_placement", &OnboardingStatus::manual_placement),
        codec::field("preview", &OnboardingStatus::preview),
        codec::field("start_notices", &OnboardingStatus::start_notices));
  }
};

// The two facts that belong to other stores: whether the runtime selection
// names a front or agent model, and whether a manual GPU placement is on
// record. Any failure to read them counts as false.
struct OnboardingSources {
  std::function<bool()> existing_install;
  std::function<bool()> manual_placement;
};

// Plain readings of the runtime selection and the placement store, used
// until their owners hand in their own.
bool onboarding_reads_existing_install();
bool onboarding_reads_manual_placement();

// MVD_ONBOARDING_STATE trimmed when it is not blank, else the data folder's
// "onboarding-state.json"; nothing when there is no data folder.
std::optional<std::filesystem::path> onboarding_state_path();

// How the user's texts name the onboarding state.
extern const StateFileKind kOnboardingKind;

// Never fails: a problem reading one fact makes that fact false.
OnboardingStatus onboarding_status(bool replay, bool preview);
OnboardingStatus onboarding_status(bool replay, bool preview, const OnboardingSources& sources);

// Records the chosen profile (as given) and answers the new status; fails
// with "onboarding" when the file cannot be written, leaving it as it was.
Result<OnboardingStatus> onboarding_finish(std::string_view profile, bool preview);
Result<OnboardingStatus> onboarding_finish(std::string_view profile, bool preview, const OnboardingSources& sources);

}  // namespace mvd
