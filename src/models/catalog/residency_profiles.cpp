/*
 * Plans how the models chosen for four roles share memory. The choices first become a download
 * queue and a list of distinct models; that list is then judged twice, as a group and one model at
 * a time. The requested residency and the group's verdict decide which judgement is used. Its
 * context then drives the estimates and the device placements, so the context must be settled
 * before the placements are computed.
 */
#include "models/catalog/residency_profiles.hpp"

#include <algorithm>

#include "models/storage/store_listing.hpp"
#include "platform/ascii_text.hpp"
#include "platform/saturating.hpp"

namespace mvd {

namespace {

using K = FitConstants;

// An empty plan counts as recommended and needs no memory, so a profile without any choice comes
// out as one that fits.
FitEstimate nothing_planned() { return {std::string(kFitRecommended), 0, 0}; }

// Held in free memory: a very slow verdict is one of speed, which no context
// and no residency changes.
bool held_in_free_memory(std::string_view fit) { return fit == kFitRecommended || fit == kFitVerySlow; }

// Each model alone: the most severe verdict, then the most RAM, then the
// later model.
FitEstimate worst_single_fit(const std::vector<PlannedModel>& models, std::uint32_t context,
                             const MachineFacts& machine) {
  std::optional<FitEstimate> worst;
  for (const auto& m : models) {
    FitEstimate alone = estimate_group_fit({m}, context, machine);
    const int severity = verdict_severity(alone.fit);
    if (!worst || severity > verdict_severity(worst->fit) ||
        (severity == verdict_severity(worst->fit) && alone.ram_bytes >= worst->ram_bytes))
      worst = std::move(alone);
  }
  return worst ? *worst : nothing_planned();
}

// Holds a reference to the caller's optional, so a Role must not outlive the arguments it was
// built from.
struct Role {
  std::string_view word;
  const std::optional<RoleChoice>& choice;
};

// One file of one repository: the store keeps each repository's files in a
// folder of their own, so two repositories' files of one name are two files.
bool same_model_file(std::string_view repository_a, std::string_view file_a, std::string_view repository_b,
                     std::string_view file_b) {
  return platform::ascii_iequal(repository_a, repository_b) && platform::ascii_iequal(file_a, file_b);
}

// Adds the model file, then its companion, each only if the queue lacks it. A file shared by two
// roles therefore stays under the role queued first and its bytes are counted once. An empty name
// adds nothing.
void queue_files(std::vector<QueuedFile>& queue, std::string_view role, const RoleChoice& choice,
                 const std::vector<InstalledFile>& installed) {
  if (!choice.file.empty() && std::none_of(queue.begin(), queue.end(), [&](const QueuedFile& q) {
        return same_model_file(q.repository, q.file, choice.repository, choice.file);
      }))
    queue.push_back({std::string(role), choice.repository, choice.file, choice.bytes,
                     installed_file_for(choice.repository, choice.file, installed) != nullptr});
  // Projectors of different models may share a generic name: a companion is
  // its repository's file.
  if (!choice.companion_file.empty() && std::none_of(queue.begin(), queue.end(), [&](const QueuedFile& q) {
        return models::same_repository_file(choice.repository, choice.companion_file, q.repository, q.file);
      }))
    queue.push_back({std::string(role), choice.repository, choice.companion_file, choice.companion_bytes,
                     companion_installed(choice.repository, choice.companion_file, installed)});
}

}  // namespace

ProfileContext choose_profile_context(const std::vector<PlannedModel>& models, const MachineFacts& machine,
                                      bool simultaneous) {
  // The model with the smallest declared context limits the whole set; one that declares 0 counts
  // with the fixed substitute. With declarations of 32768 and 8192 the ceiling is 8192.
  std::uint32_t ceiling = K::context_for_declared_zero;
  if (!models.empty()) {
    ceiling = UINT32_MAX;
    for (const auto& m : models)
      ceiling = std::min(ceiling, m.declared_context == 0 ? K::context_for_declared_zero : m.declared_context);
  }
  std::vector<std::uint32_t> candidates;
  for (const auto c : K::context_candidates)
    if (c <= ceiling) candidates.push_back(c);
  // When the ceiling lies below the candidates, it becomes the sole candidate itself, so front()
  // below has an element to return.
  if (candidates.empty()) candidates.push_back(ceiling);
  // A lone model is judged the same way whether or not `simultaneous` is set.
  const bool together = simultaneous && models.size() >= 2;
  const auto fit_at = [&](std::uint32_t c) {
    if (models.empty()) return nothing_planned();
    return together ? estimate_group_fit(models, c, machine) : worst_single_fit(models, c, machine);
  };
  ProfileContext result{candidates.front(), fit_at(candidates.front())};
  // If even the first candidate does not hold, it is returned with its poor verdict, which the
  // caller uses to tell a limited fit from worse ones.
  if (!held_in_free_memory(result.fit.fit)) return result;
  // Climbs until the first context that does not hold and keeps the one before: if 8192 holds and
  // 16384 does not, the result is 8192 and larger ones are not tried.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    FitEstimate next = fit_at(candidates[i]);
    if (!held_in_free_memory(next.fit)) break;
    result = {candidates[i], std::move(next)};
  }
  return result;
}

ResidencyPlan plan_residency_profile(std::string_view id, std::string_view requested,
                                     const std::optional<RoleChoice>& front, const std::optional<RoleChoice>& agent,
                                     const std::optional<RoleChoice>& vision, const std::optional<RoleChoice>& fast,
                                     const std::vector<InstalledFile>& installed, const MachineFacts& machine) {
  const Role roles[] = {{"front", front}, {"agent", agent}, {"vision", vision}, {"fast", fast}};
  ResidencyPlan plan;
  plan.id = std::string(id);

  for (const auto& role : roles)
    if (role.choice) queue_files(plan.queue, role.word, *role.choice, installed);
  // Companions are queue items of their own, so their bytes are included. The sum stops at the
  // maximum instead of wrapping round to a small download.
  for (const auto& q : plan.queue)
    if (!q.installed) plan.missing_bytes = platform::add_saturating(plan.missing_bytes, q.bytes);

  std::vector<PlannedModel> planned;
  // `role` must be a reference: its address marks the end of the earlier roles in the duplicate
  // search below. When front and fast name one file, front's choice is planned and fast's is
  // passed over.
  for (const auto& role : roles) {
    if (!role.choice) continue;
    const RoleChoice& c = *role.choice;
    // A file two roles share is one resident model.
    if (std::any_of(roles, &role, [&](const Role& earlier) {
          return earlier.choice && same_model_file(earlier.choice->repository, earlier.choice->file, c.repository, c.file);
        }))
      continue;
    planned.push_back({c.display_name, c.file, c.bytes, c.companion_bytes, c.parameter_billion, c.declared_context,
                       c.active_billion});
    plan.resident_models.push_back(c.display_name);
  }

  const ProfileContext together = choose_profile_context(planned, machine, true);
  const ProfileContext alone = choose_profile_context(planned, machine, false);
  const std::string_view together_fit = together.fit.fit;
  // Reached only when the group did not hold, so together.context is the first candidate. That
  // context is kept and the models are judged again one by one.
  const auto under_pressure = [&] {
    return ProfileContext{together.context, worst_single_fit(planned, together.context, machine)};
  };

  ProfileContext chosen;
  // A request for one model at a time is settled before the group's verdict is looked at, even if
  // all the models would fit together.
  if (requested == kResidencyOne) {
    plan.residency = kResidencyOne;
    plan.fit_reason = "single";
    chosen = alone;
  } else if (held_in_free_memory(together_fit)) {
    // The one branch that grants "keep". A limited group turns that request into automatic, and a
    // worse verdict turns it into one at a time.
    plan.residency = requested == kResidencyKeep ? kResidencyKeep : kResidencyAuto;
    plan.fit_reason = "simultaneous";
    chosen = together;
  } else if (together_fit == kFitLimited) {
    plan.residency = kResidencyAuto;
    plan.fit_reason = "limited";
    chosen = together;
  } else {
    plan.residency = requested == kResidencyKeep ? kResidencyOne : kResidencyAuto;
    plan.fit_reason = "pressure";
    chosen = under_pressure();
  }
  plan.context_auto = chosen.context;
  plan.fit = chosen.fit.fit;
  plan.estimated_ram_bytes = chosen.fit.ram_bytes;
  plan.estimated_vram_bytes = chosen.fit.vram_bytes;
  // Taken from the chosen verdict: under pressure it tells whether the worst single model needs
  // the page file, not the group.
  plan.pagefile = plan.fit == kFitPagefile;
  // Distributes all the planned models at once, whichever residency was chosen, so a row's verdict
  // for its device can differ from plan.fit.
  plan.placements = placement_rows(place_models_on_gpus(planned, machine), plan.context_auto, machine);
  // One unusable GPU is enough to set this, even beside usable ones.
  plan.unsupported_gpu =
      std::any_of(machine.gpus.begin(), machine.gpus.end(), [](const GpuFact& g) { return !g.usable; });
  plan.shared_model = front && fast && same_model_file(front->repository, front->file, fast->repository, fast->file);
  plan.single_model_split = true;
  plan.front = front;
  plan.agent = agent;
  plan.vision = vision;
  plan.fast = fast;
  return plan;
}

}  // namespace mvd
