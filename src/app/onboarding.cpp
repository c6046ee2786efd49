/*
 * Decides whether the set-up wizard must be shown and records its completion. A status call
 * combines the wizard's own state file with two yes-or-no answers supplied as callbacks, then
 * attaches the start notices. Finishing writes the state file first and computes the status
 * afterwards, so the answer reflects what can be read back from disk. The view records at the top
 * decode other stores' files just far enough for the default callbacks, and a file that fails to
 * decode there counts as a plain no.
 */
#include "app/onboarding.hpp"

#include "app/save_failure.hpp"
#include "app/start_notices.hpp"

#include <system_error>
#include <vector>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace mvd {

namespace {

namespace fs = std::filesystem;

// The parts of runtime-selection.json that tell whether models are set up.
// Every key may be missing; a key of the wrong type makes the file unread.
struct RoleBindingView {
  // A blank runtime_id marks the binding as unset: its model_id is then ignored in favour of an
  // older top-level field.
  std::string runtime_id;
  std::string model_id;
  static constexpr auto json_fields() {
    return codec::record<RoleBindingView>("RoleBinding", codec::defaulted("runtime_id", &RoleBindingView::runtime_id),
                                          codec::defaulted("model_id", &RoleBindingView::model_id));
  }
};

// Only the front and agent bindings and the two older model names decide anything here. The other
// fields are decoded but not looked at.
struct RuntimeSelectionView {
  std::string runtime_id;
  std::string front_model;
  std::string coding_model;
  std::string base_url;
  bool api_key_configured = false;
  RoleBindingView front_role;
  RoleBindingView agent_role;
  RoleBindingView vision_role;
  RoleBindingView fast_role;
  bool fast_configured = false;
  std::optional<std::string> api_key;
  static constexpr auto json_fields() {
    using V = RuntimeSelectionView;
    return codec::record<V>("RuntimeStore", codec::defaulted("runtime_id", &V::runtime_id),
                            codec::defaulted("front_model", &V::front_model),
                            codec::defaulted("coding_model", &V::coding_model),
                            codec::defaulted("base_url", &V::base_url),
                            codec::defaulted("api_key_configured", &V::api_key_configured),
                            codec::defaulted("front_role", &V::front_role),
                            codec::defaulted("agent_role", &V::agent_role),
                            codec::defaulted("vision_role", &V::vision_role),
                            codec::defaulted("fast_role", &V::fast_role),
                            codec::defaulted("fast_configured", &V::fast_configured),
                            codec::field("api_key", &V::api_key));
  }
};

// One saved GPU placement of model-placement.json; all nine keys required.
struct PlacementView {
  // Only manual is consulted. Since the keys are required, one entry lacking any of them fails the
  // whole load, and the answer becomes false even if another entry is manual.
  std::string model_file;
  std::string mode;
  std::string backend;
  std::vector<std::string> gpu_ids;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  std::uint32_t context_tokens = 0;
  bool manual = false;
  static constexpr auto json_fields() {
    using V = PlacementView;
    return codec::record<V>("SavedPlacement", codec::field("model_file", &V::model_file),
                            codec::field("mode", &V::mode), codec::field("backend", &V::backend),
                            codec::field("gpu_ids", &V::gpu_ids), codec::field("split_mode", &V::split_mode),
                            codec::field("tensor_split", &V::tensor_split),
                            codec::field("gpu_layers", &V::gpu_layers),
                            codec::field("context_tokens", &V::context_tokens), codec::field("manual", &V::manual));
  }
};

// Either key may be absent. Without placements the list stays empty, which reads as no manual
// placement; instances is carried as raw JSON and not examined.
struct PlacementFileView {
  std::vector<PlacementView> placements;
  json::Value instances;
  static constexpr auto json_fields() {
    using V = PlacementFileView;
    return codec::record<V>("PlacementFile", codec::defaulted("placements", &V::placements),
                            codec::defaulted("instances", &V::instances));
  }
};

// White space alone counts as empty, so a model name of two spaces does not pass for a configured
// model.
bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// The whole file as a record, or nothing when it is missing, unreadable,
// not UTF-8 or not the record.
template <class T>
std::optional<T> read_record(const fs::path& path) {
  // The reason for a failure is dropped at each step, so a caller that must explain an unreadable
  // file has to find the reason another way, as completed_on_record does.
  auto file = platform::read_regular_file_no_link(path);
  if (!file.ok() || !platform::is_valid_utf8(file->bytes)) return std::nullopt;
  auto value = codec::from_text<T>(file->bytes);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

bool completed_on_record() {
  auto path = onboarding_state_path();
  // Without a location nothing can have been recorded, so the wizard counts as not completed.
  if (!path) return false;
  // A state that is there and does not read shows the wizard again, and
  // says why.
  if (auto notice = state_file_notice<OnboardingState>(*path, kOnboardingKind)) tell_in_answer(std::move(*notice), path->string());
  auto state = read_record<OnboardingState>(*path);
  // The version must match exactly: with kOnboardingSchema at 1, a completed record of schema 0 or
  // 2 does not count, and raising the constant makes earlier completions lapse.
  return state && state->completed && state->schema == kOnboardingSchema;
}

}  // namespace

bool onboarding_reads_existing_install() {
  auto path = override_path(env::runtime_selection_file);
  if (!path) return false;
  auto selection = read_record<RuntimeSelectionView>(*path);
  if (!selection) return false;
  // A role binding without a runtime falls back to the older top-level
  // fields, as the selection's own loading does.
  const std::string& front =
      blank(selection->front_role.runtime_id) ? selection->front_model : selection->front_role.model_id;
  // Both names are references into selection, which must outlive them. With a blank front
  // runtime_id and front_model "m1", front is "m1"; with runtime_id "ollama" and an empty
  // model_id, front is empty even though front_model still says "m1".
  const std::string& agent =
      blank(selection->agent_role.runtime_id) ? selection->coding_model : selection->agent_role.model_id;
  // One named model is enough; the vision and fast roles do not make an installation.
  return !blank(front) || !blank(agent);
}

bool onboarding_reads_manual_placement() {
  auto path = override_path(env::model_placement);
  // A store that does not exist is an ordinary no, settled before any load is tried.
  if (!path || !json_store_exists(*path)) return false;
  auto file = json_load<PlacementFileView>(*path);
  if (!file.ok()) return false;
  for (const PlacementView& p : file->placements)
    if (p.manual) return true;
  return false;
}

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to this source file.
const StateFileKind kOnboardingKind{"l’état de l’accueil", "L’état de l’accueil"};

std::optional<fs::path> onboarding_state_path() { return override_path(env::onboarding_state); }

// Both callbacks in sources must be set, because calling an empty std::function throws. They run
// on every call, even in preview or when the wizard is already completed, since their answers are
// reported as well as used.
OnboardingStatus onboarding_status(bool replay, bool preview, const OnboardingSources& sources) {
  OnboardingStatus status;
  const bool completed = completed_on_record();
  status.completed_version = completed ? kOnboardingSchema : 0;
  status.existing_install = sources.existing_install();
  // Preview wins over everything, then replay. A completed wizard with replay set gives true;
  // without replay, either a completed record or an existing installation gives false, and only a
  // machine with neither gives true.
  status.required = !preview && (replay || (!completed && !status.existing_install));
  status.manual_placement = sources.manual_placement();
  status.preview = preview;
  // Collected last, after completed_on_record has had its chance to hand over a notice about an
  // unreadable state.
  status.start_notices = start_notices();
  return status;
}

OnboardingStatus onboarding_status(bool replay, bool preview) {
  return onboarding_status(replay, preview,
                           OnboardingSources{onboarding_reads_existing_install, onboarding_reads_manual_placement});
}

Result<OnboardingStatus> onboarding_finish(std::string_view profile, bool preview,
                                           const OnboardingSources& sources) {
  // Returns before the location is even looked up, so a preview works without a data folder and
  // leaves any earlier record alone.
  if (preview) return onboarding_status(false, true, sources);
  // The values are positional and must follow the field order of OnboardingState: schema,
  // completed, profile.
  OnboardingState state{kOnboardingSchema, true, std::string(profile)};
  auto path = onboarding_state_path();
  if (!path) return fail("Dossier de configuration indisponible.");
  // The replace makes the missing folders and never leaves a half-written
  // file in place of the previous one.
  TRY(write_state_file<OnboardingState>(*path, codec::to_pretty(state), kOnboardingKind));
  // Replay is false here; passing true would make the wizard required again right after it was
  // finished.
  return onboarding_status(false, false, sources);
}

Result<OnboardingStatus> onboarding_finish(std::string_view profile, bool preview) {
  return onboarding_finish(profile, preview,
                           OnboardingSources{onboarding_reads_existing_install, onboarding_reads_manual_placement});
}

}  // namespace mvd
