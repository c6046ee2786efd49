/*
 * Builds the plan of one instance: which cards it gets, which saved settings cannot be honoured,
 * and a memory verdict. compute_instance_plan selects card ids first, judges the weights against
 * them through card_verdict, then derives the backend and, from it, the signature compared with
 * the live instance's to detect a needed reload. uncertain_memory_estimate supplies the figures
 * and a default verdict that a card verdict replaces. Unmet settings are collected rather than
 * ending the computation, so a plan is returned in full even when it cannot be launched as saved.
 */
#include "planning/memory_fit.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "planning/gpu_identification.hpp"
#include "planning/runtime_capability_profile.hpp"
#include "platform/saturating.hpp"

namespace mvd::planning {
namespace {

constexpr std::uint64_t kComfortBytes = kRuntimeOverheadBytes + kSafetyMarginBytes;  // 1280 MiB

// The pointer refers into gpus and is valid only while that vector is unchanged; when an id
// repeats, the first row wins.
const PlanGpu* gpu_by_id(const std::vector<PlanGpu>& gpus, std::string_view id) {
  for (const auto& g : gpus)
    if (g.id == id) return &g;
  return nullptr;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

struct Verdict {
  std::string state;
  std::string_view code;
  std::string note;
};

// cards must not be empty. For weights of 8192 MiB, a single card under 8960 MiB is likely
// insufficient, one under 9472 MiB is tight, and one of 9472 MiB or more is compatible. With
// offload forbidden, weights above the card's VRAM are impossible instead.
Verdict card_verdict(const std::vector<const PlanGpu*>& cards, std::uint64_t w, std::string_view cpu_weights,
                     bool split_allowed) {
  const bool forbidden = cpu_weights == "forbidden";
  if (cards.size() >= 2) {
    if (!split_allowed)
      return {"Impossible", kEstimateImpossible,
              "Plusieurs GPU sont demandés, et ce runtime ne répartit pas une instance."};
    std::vector<std::string> list;
    for (const auto* c : cards) list.push_back(c->name + " (" + std::to_string(c->vram_bytes) + " octets)");
    return {"Inconnu", kEstimateUnknown,
            "Estimation séparée, sans addition de VRAM : " + joined(list, ", ") +
                ". La répartition réelle des couches n'est pas connue."};
  }
  const std::uint64_t v = cards.front()->vram_bytes;
  // Tested before the weights, since a VRAM of 0 stands for an unknown figure and would otherwise
  // look too small for any model.
  if (v == 0) return {"Inconnu", kEstimateUnknown, "VRAM de la carte inconnue."};
  if (w > v) {
    if (forbidden)
      return {"Impossible", kEstimateImpossible, "Les poids dépassent la VRAM de cette carte. L'offload est interdit."};
    return {"Probablement insuffisant", kEstimateLikelyInsufficient,
            "Les poids dépassent la VRAM de cette carte. Un offload RAM resterait une estimation."};
  }
  // Saturating sums keep very large weights from wrapping round to a small total that would seem
  // to fit.
  if (v < platform::add_saturating(w, kRuntimeOverheadBytes)) {
    if (forbidden)
      return {"Probablement insuffisant", kEstimateLikelyInsufficient,
              "La marge runtime dépasse la VRAM restante. L'offload est interdit, donc le démarrage est refusé."};
    return {"Probablement insuffisant", kEstimateLikelyInsufficient,
            "La marge runtime dépasse la VRAM restante. Estimation seulement."};
  }
  if (v < platform::add_saturating(w, kComfortBytes))
    return {"Serré", kEstimateTight, "Estimation serrée sur cette carte. Le cache KV n'est pas inclus."};
  return {"Compatible", kEstimateCompatible,
          "Estimation : les poids et une marge tiennent dans cette carte. Le cache KV n'est pas inclus."};
}

std::string bracketed(const std::vector<std::uint32_t>& parts) {
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(parts[i]);
  }
  return out + "]";
}

}  // namespace

MemoryEstimate uncertain_memory_estimate(std::string_view instance_id, bool weights_known, std::uint64_t weights,
                                         std::uint64_t available, const std::vector<RunningInstancePlan>& running) {
  MemoryEstimate e;
  e.state = "Estimation indisponible";
  e.state_code = std::string(kEstimateUnavailable);
  e.available = available;
  // Returning here leaves others at 0, so the launch check does not ask for confirmation when the
  // size is unknown.
  if (!weights_known || weights == 0) {
    e.note = "Taille des poids inconnue.";
    return e;
  }
  e.weights = weights;
  e.overhead = kRuntimeOverheadBytes;
  e.margin = kSafetyMarginBytes;
  // Holds views into running, which outlives it. An id listed twice is added once: a, a and b at
  // 4, 4 and 2 GiB give 6 GiB. The instance itself is left out, so a restart does not count its
  // own weights as a neighbour's.
  std::set<std::string_view> seen;
  for (const auto& plan : running) {
    if (plan.instance_id.empty() || plan.instance_id == instance_id) continue;
    if (!seen.insert(plan.instance_id).second) continue;
    e.others = platform::add_saturating(e.others, plan.model_size);
  }
  constexpr std::string_view head =
      "Estimation incertaine : répartition RAM/VRAM, cache et buffers non mesurés. Les poids ne sont pas comparés à "
      "la seule RAM pour conclure. ";
  if (e.others == 0)
    e.note = std::string(head) +
             "Aucune autre instance n'est comptée. Cette incertitude n'empêche pas le démarrage. Les contraintes "
             "explicites restent appliquées.";
  else
    e.note = std::string(head) + "Les autres instances chargées comptent " + std::to_string(e.others) +
             " octets de poids connus, une fois chacune. Ce chargement supplémentaire attend une confirmation "
             "explicite. Les contraintes explicites restent appliquées.";
  return e;
}

InstancePlan compute_instance_plan(const InstanceRecord& r, const std::vector<PlanGpu>& gpus,
                                   const std::vector<RunningInstancePlan>& running, bool weights_known,
                                   std::uint64_t weights, std::uint64_t available, bool split_allowed) {
  InstancePlan p;
  const auto caps = runtime_capability_profile(r.runtime_id, "");
  std::vector<std::string> selected;

  // A CPU instance selects no card, so it gets no card verdict and keeps the uncertain estimate.
  if (r.backend == "cpu") {
    if (r.gpu_mode == "selected" && !r.gpu_ids.empty())
      p.unmet.push_back("Le moteur CPU ne peut pas respecter une sélection de GPU.");
    if (r.cpu_weights == "forbidden") p.unmet.push_back("Le moteur CPU est incompatible avec Tout sur GPU.");
  } else if (r.gpu_mode == "selected") {
    for (const auto& id : r.gpu_ids) {
      const PlanGpu* g = gpu_by_id(gpus, id);
      if (g && g->usable) selected.push_back(id);
      else if (g) p.unmet.push_back(id + " n'est pas utilisable par ce backend");
      else p.unmet.push_back(id + " est absent");
    }
    // The selection stays as it is; the unmet text stops the launch, rather than one card being
    // chosen silently.
    if (!split_allowed && selected.size() >= 2) {
      std::string s = "Configuration enregistrée périmée : elle demande plusieurs GPU.";
      if (r.gpu_layers != 0)
        s += " L'ancien nombre de couches GPU (" + std::to_string(r.gpu_layers) + ") n'est plus appliqué.";
      s += " Cette répartition n'est plus applicable telle quelle. Aucune carte unique et aucune mise en RAM ne sont "
           "choisies à sa place. Le fichier enregistré n'est pas modifié. Revenez à Auto ou acceptez une proposition "
           "compatible.";
      p.unmet.push_back(std::move(s));
    }
    if (!r.split_mode.empty() && r.split_mode != "none" && selected.size() < 2)
      p.unmet.push_back("répartition non supportée pour un seul GPU");
  } else if (caps.gpu_select == FeatureSupport::known) {
    // The comparison uses >=, so among usable cards of equal VRAM the last row wins.
    const PlanGpu* best = nullptr;
    for (const auto& g : gpus)
      if (g.usable && (!best || g.vram_bytes >= best->vram_bytes)) best = &g;
    if (best) {
      // best counts itself, so 2 means one other usable card shares its name.
      std::size_t same_name = 0;
      for (const auto& g : gpus)
        if (g.usable && g.name == best->name) ++same_name;
      if (same_name >= 2)
        p.ambiguity =
            "Plusieurs cartes portent le même nom. La sélection automatique utilise l'index actuel ; vérifiez la "
            "carte après un changement matériel.";
      selected.push_back(best->id);
    }
  }

  std::vector<const PlanGpu*> cards;
  for (const auto& id : selected)
    if (const PlanGpu* g = gpu_by_id(gpus, id)) cards.push_back(g);
  std::optional<Verdict> verdict;
  if (weights_known && weights != 0 && !cards.empty())
    verdict = card_verdict(cards, weights, r.cpu_weights, split_allowed);

  if (r.cpu_weights == "forbidden") {
    if (r.gpu_mode == "selected" && selected.empty())
      p.unmet.push_back("Offload interdit et aucun GPU demandé n'est disponible");
    if (r.cpu_moe_all || r.cpu_moe_layers != 0)
      p.unmet.push_back("Tout sur GPU est incompatible avec des experts placés en RAM.");
  }

  // Settled before the signature, which includes it. A saved backend wins; otherwise the first
  // selected card supplies one, and with no card it stays empty.
  if (!r.backend.empty()) p.backend = r.backend;
  else if (!selected.empty())
    if (const PlanGpu* g = gpu_by_id(gpus, selected.front())) p.backend = g->backend;

  // The split mode, the tensor split and the runtime id are appended, so changing one of them
  // alone also marks a live instance for reload. With no tensor split that part reads "[]".
  p.signature = placement_plan_signature(r.model_file, selected, p.backend, r.cpu_weights, r.context_tokens,
                                         r.gpu_layers) +
                "|" + r.split_mode + "|" + bracketed(r.tensor_split) + "|" + r.runtime_id;

  for (const auto& plan : running)
    if (plan.instance_id == r.id) {
      // An empty live signature gives nothing to compare, so it does not ask for a reload.
      p.reload = !plan.plan_signature.empty() && plan.plan_signature != p.signature;
      break;
    }

  p.estimate = uncertain_memory_estimate(r.id, weights_known, weights, available, running);
  // Only the state, its code and the note are replaced; weights, margins, available and others
  // stay from the uncertain estimate.
  if (verdict) {
    p.estimate.state = verdict->state;
    p.estimate.state_code = std::string(verdict->code);
    p.estimate.note = verdict->note;
  }
  if (p.reload)
    p.pending = "À appliquer pour " + (r.roles.empty() ? std::string("cette instance") : joined(r.roles, ", ")) + ".";

  p.instance_id = r.id;
  p.model_file = r.model_file;
  p.roles = r.roles;
  p.requested_gpu_ids = r.gpu_ids;
  // Moved last, after the cards, backend and signature have been taken from it.
  p.selected_gpu_ids = std::move(selected);
  p.split = r.split_mode;
  p.cpu_weights = r.cpu_weights;
  p.context_tokens = r.context_tokens;
  return p;
}

std::optional<std::uint64_t> model_weights_bytes(std::string_view model_file) {
  // One stat, following links, gives both the kind and the size.
  struct stat st {};
  // Directories and other non-regular files count as unreadable. An empty file gives 0, which the
  // estimate also treats as unknown.
  if (::stat(std::string(model_file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

InstancePlan plan_instance(const InstanceRecord& instance, const std::vector<PlanGpu>& gpus,
                           const std::vector<RunningInstancePlan>& running, std::uint64_t available) {
  const auto weights = model_weights_bytes(instance.model_file);
  return compute_instance_plan(instance, gpus, running, weights.has_value(), weights.value_or(0), available,
                               two_gpu_split_valid(instance, gpus));
}

}  // namespace mvd::planning
