/*
 * Lists the offload profiles a model can use, recommends one from past measurements, and saves a
 * chosen one to the placement file. offload_profile_status reads the saved instance, the model's
 * GGUF metadata and the measurements, matches them and hands the result to
 * recommended_offload_profile. apply_offload_for_model is the writing side: it edits the one
 * instance holding the model inside edit_placement_file and does not start or restart anything.
 */
#include "planning/offload_commands.hpp"

#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "hardware/placement_store.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "planning/hardware_configure.hpp"

namespace mvd::planning {
namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The measurements of this model file only, in file order. Keys are asked
// once per distinct path: a file of many rows names few models.
std::vector<OffloadMeasurement> measurements_of(std::vector<OffloadMeasurement> all, std::string_view model_file) {
  const std::string key = model_file_key(model_file);
  std::unordered_map<std::string, bool> same;
  std::vector<OffloadMeasurement> out;
  for (auto& m : all) {
    auto it = same.find(m.model_path);
    if (it == same.end()) it = same.emplace(m.model_path, model_file_key(m.model_path) == key).first;
    if (it->second) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<OffloadProfile> model_offload_profiles(std::string_view model_file, std::string_view backend) {
  const auto caps = runtime_capabilities_for_backend(backend);
  const std::filesystem::path path{std::string(model_file)};
  // A value that cannot be had is passed on as a false flag with 0, so offload_profiles can tell
  // it from a real 0.
  const auto blocks = models::gguf_metadata_u32(path, "block_count");
  const auto experts = models::gguf_metadata_u32(path, "expert_count");
  return offload_profiles(blocks.has_value(), blocks.value_or(0), experts.has_value(), experts.value_or(0),
                          caps.supports_gpu_layers, caps.supports_cpu_moe, caps.supports_n_cpu_moe);
}

// Prefers the largest context among certified rows that are nearly as fast as the best: with a
// best of 20 tok/s the bar is 17, and the 0.05 tolerance lets 16.97 through but not 16.9. A later
// row wins an equal context.
std::optional<std::string> recommended_offload_profile(const std::vector<std::optional<OffloadMeasurement>>& matches) {
  double best = 0;
  for (const auto& m : matches)
    if (m && m->certified && m->tok_s && !std::isnan(*m->tok_s)) best = std::max(best, *m->tok_s);
  const auto qualifies = [&](const std::optional<OffloadMeasurement>& m) {
    if (!m || !m->certified) return false;
    // A missing or NaN speed counts as 0. When no certified row has a speed, best is 0 too and
    // they all qualify, so context alone decides.
    const double s = m->tok_s && !std::isnan(*m->tok_s) ? *m->tok_s : 0.0;
    return 0.85 * best <= s + 0.05;
  };
  const OffloadMeasurement* chosen = nullptr;
  for (const auto& m : matches)
    if (qualifies(m) && (!chosen || m->context >= chosen->context)) chosen = &*m;
  if (!chosen) return std::nullopt;
  return chosen->profile;
}

std::vector<OffloadOption> offload_profile_status(std::string_view model_file) {
  const auto instance = find_instance_for_model(load_instance_records(), model_file);
  const auto profiles = model_offload_profiles(model_file, instance ? std::string_view(instance->backend) : "");
  const auto matches =
      match_profile_measurements(profiles, measurements_of(read_offload_measurements(), model_file), model_file);
  return offload_options(profiles, matches, recommended_offload_profile(matches));
}

Result<std::string> apply_offload_for_model(std::string_view model_file, const std::string& profile) {
  if (is_blank(profile)) return fail("Choisissez un profil avant d\u2019appliquer.");
  auto saved = edit_placement_file([&](PlacementFile& file) -> Result<void> {
    // A file without instances has them derived from its placements. This is a copy, put back into
    // file only once the profile has been applied, so an early error leaves file.instances as
    // read.
    auto records = file.instances.empty() ? instances_from_placements(file.placements) : file.instances;
    // Points into records, which must not be resized until the profile is applied; it is used only
    // when exactly one instance matched.
    InstanceRecord* only = nullptr;
    std::size_t count = 0;
    for (auto& r : records)
      if (instance_matches_model(r, model_file)) {
        only = &r;
        ++count;
      }
    // A model never started has no instance to hold the profile: saying there
    // are several would send the user looking for a control that is not there.
    if (count == 0) return fail(i18n_translate("offload.not_started"), std::string(refusal::kNotStarted));
    if (count != 1) return fail("Plusieurs instances de ce modèle. Appliquez le profil depuis Matériel.");
    // The copy aside, when one is made, is taken under the same lock, so it
    // holds the bytes this edit replaces.
    if (auto applied = apply_offload_profile(*only, profile); !applied) return applied;
    file.instances = std::move(records);
    return {};
  });
  if (!saved) return std::move(saved).error();
  return std::string(
      "Profil enregistré. L\u2019ancienne configuration a été sauvegardée. Le modèle n\u2019a pas été relancé.");
}

}  // namespace mvd::planning
