/*
 * Turns a model's block and expert counts and the options of its runtime binary into three
 * profiles, pairs them with recorded runs and renders the French texts of each row. Data passes
 * from offload_profiles through match_profile_measurements to offload_options, and the lists are
 * tied by position, so their order must stay the same between the steps. No state is kept here;
 * only runtime_capabilities_for_backend turns to the binary on disk.
 */
#include "planning/offload_profiles.hpp"

#include <algorithm>

#include "hardware/placement_store.hpp"
#include "records/context_label.hpp"
#include "records/french_figures.hpp"
#include "runtime/managed_runtime.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {
namespace {

// Empty parts are skipped, so callers can pass "" for a missing figure without leaving a doubled
// separator.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// A double, so that dividing a byte count keeps its fraction: 1610612736 bytes become 1.5.
constexpr double kGiB = 1073741824.0;

OffloadProfile profile(std::string id, std::string title, std::string objective, std::string parameter) {
  OffloadProfile p;
  p.id = std::move(id);
  p.title = std::move(title);
  p.objective = std::move(objective);
  p.parameter = std::move(parameter);
  return p;
}

}  // namespace

std::vector<OffloadProfile> offload_profiles(bool blocks_found, std::uint32_t blocks, bool experts_found,
                                             std::uint32_t experts, bool gpu_layers_option, bool cpu_moe,
                                             bool n_cpu_moe) {
  // A count outside the range is treated as 0 from here on, which also bounds the arithmetic
  // below: 7 * l is at most 3584.
  const bool known = blocks_found && blocks >= 1 && blocks <= 512;
  const std::uint32_t b = known ? blocks : 0;
  std::vector<OffloadProfile> out;
  // An unknown block count does not close this branch. With l = 0 all the derived counts are 0,
  // balanced is unavailable, and context falls back to moving all experts if the binary allows it.
  if (experts_found && experts >= 2 && (cpu_moe || n_cpu_moe)) {
    const std::uint32_t l = b;
    // With 48 blocks, h is 24, s is 42 and g is 48; with 80 blocks g stops at 64. From 4 blocks
    // up, h < s < l holds (4 gives 2 and 3), so balanced and context stay distinct. Below 4, h and
    // s are 0 and no partial move is offered.
    const std::uint32_t h = l >= 4 ? l / 2 : 0;
    const std::uint32_t s = l >= 4 ? 7 * l / 8 : 0;
    const std::uint32_t g = l < 4 ? l : std::min<std::uint32_t>(l, 64);
    auto speed = profile("speed", "Priorité vitesse", "Garder les poids sur le GPU.", "aucun expert déplacé en RAM");
    speed.available = true;
    speed.gpu_layers = g;
    auto balanced = profile("balanced", "Équilibré", "Mettre une partie des experts en RAM.",
                            "--n-cpu-moe " + std::to_string(h));
    // A positive h is half of l and so below it, which keeps this condition and the test for the
    // reason exact opposites.
    balanced.available = n_cpu_moe && h > 0 && h < l;
    if (!(n_cpu_moe && h > 0))
      balanced.unavailable_reason =
          "Le binaire ou le nombre de couches ne permet pas un déplacement partiel des experts.";
    balanced.gpu_layers = g;
    balanced.cpu_moe_layers = h;
    OffloadProfile context;
    // The partial move needs the option that takes a count. Without it, or with fewer than 4
    // blocks, the context profile moves all experts instead and depends on the other option alone.
    if (l >= 4 && n_cpu_moe && h < s && s < l) {
      context = profile("context", "Priorité contexte",
                        "Mettre la plus grande partie des experts en RAM pour laisser de la VRAM au contexte. La "
                        "génération ralentit.",
                        "--n-cpu-moe " + std::to_string(s));
      context.available = true;
      context.cpu_moe_layers = s;
    } else {
      context = profile("context", "Priorité contexte",
                        "Mettre tous les experts en RAM pour laisser de la VRAM au contexte. La génération ralentit.",
                        "--cpu-moe");
      context.available = cpu_moe;
      if (!cpu_moe) context.unavailable_reason = "Le binaire ne confirme pas --cpu-moe.";
      context.cpu_moe_all = true;
    }
    context.gpu_layers = g;
    out = {speed, balanced, context};
  } else if (gpu_layers_option && known) {
    // With 32 blocks, t is 32, q is 24 and z is 16. The clamps keep 1 <= z <= q <= t: the lower
    // bound matters because a layer count of 0 would mean leaving the instance's value alone. With
    // one block all three are 1.
    const std::uint32_t t = std::min<std::uint32_t>(b, 64);
    const std::uint32_t q0 = 3 * b / 4;
    const std::uint32_t q = q0 == 0 ? 1 : std::min(q0, t);
    const std::uint32_t z0 = b / 2;
    const std::uint32_t z = z0 == 0 ? 1 : std::min(z0, q);
    auto speed = profile("speed", "Priorité vitesse", "Mettre le plus de couches possible sur le GPU.",
                         "--n-gpu-layers " + std::to_string(t));
    speed.available = true;
    speed.gpu_layers = t;
    auto balanced = profile("balanced", "Équilibré", "Laisser environ un quart des couches en RAM.",
                            "--n-gpu-layers " + std::to_string(q));
    // The comparison is strict because an equal count would only repeat the speed profile. With 2
    // blocks, t is 2 while q and z are both 1, so balanced is offered and context, tested the same
    // way against q, is not.
    balanced.available = q < t;
    if (!balanced.available)
      balanced.unavailable_reason = "Ce modèle n\u2019a pas assez de couches pour un placement intermédiaire.";
    balanced.gpu_layers = q;
    auto context = profile("context", "Priorité contexte", "Laisser environ la moitié des couches en RAM.",
                           "--n-gpu-layers " + std::to_string(z));
    context.available = z < q;
    if (!context.available)
      context.unavailable_reason = "Ce modèle n\u2019a pas assez de couches pour un placement plus large en RAM.";
    context.gpu_layers = z;
    out = {speed, balanced, context};
  } else {
    // Here gpu_layers stays 0 in all three profiles, so speed keeps the current placement; the
    // other two stay unavailable by default and carry the same reason.
    const std::string reason =
        "Le nombre de couches ou le contrôle du binaire manque. Aucun placement partiel n\u2019est proposé.";
    auto speed = profile("speed", "Priorité vitesse", "Conserver le placement GPU actuel.", "placement GPU actuel");
    speed.available = true;
    auto balanced = profile("balanced", "Équilibré", "Déplacer une partie des couches en RAM.", "");
    balanced.unavailable_reason = reason;
    auto context = profile("context", "Priorité contexte", "Déplacer davantage de couches en RAM.", "");
    context.unavailable_reason = reason;
    out = {speed, balanced, context};
  }
  return out;
}

RuntimeBinaryCaps runtime_capabilities_for_backend(std::string_view backend) {
  const std::string variant = backend == "amd" || backend == "vulkan" ? "amd" : backend == "cpu" ? "cpu" : "nvidia";
  const auto exe = managed_runtime_executable_for_backend(managed_runtime_search_dirs(), variant);
  // Each failed step returns default flags. Passed on to offload_profiles, flags that are all
  // false lead to its last branch, where only speed is available.
  if (!exe) return {};
  const auto proof = binary_file_stamp(*exe);
  if (!proof) return {};
  const std::string help = runtime_help_text(*proof, *exe);
  if (help.empty()) return {};
  return parse_runtime_help(help);
}

// Looks for a run with the same profile id and the same expert placement on the same model, both
// paths being compared through model_file_key. When several runs fit, the first in the list wins.
std::optional<OffloadMeasurement> measurement_for_profile(const std::vector<OffloadMeasurement>& measurements,
                                                          std::string_view model_file, const OffloadProfile& p) {
  const std::string key = model_file_key(model_file);
  // The GPU layer count must agree only when it is what defines the profile. A balanced profile
  // with 24 expert layers in RAM accepts a run with another gpu_layers, while a speed profile with
  // 48 GPU layers needs a run with exactly 48.
  const bool fixes_layers = p.cpu_moe_layers == 0 && !p.cpu_moe_all && p.gpu_layers != 0;
  for (const auto& m : measurements)
    if (m.profile == p.id && m.cpu_moe_layers == p.cpu_moe_layers && m.cpu_moe_all == p.cpu_moe_all &&
        (!fixes_layers || m.gpu_layers == p.gpu_layers) && model_file_key(m.model_path) == key)
      return m;
  return std::nullopt;
}

std::vector<std::optional<OffloadMeasurement>> match_profile_measurements(
    const std::vector<OffloadProfile>& profiles, const std::vector<OffloadMeasurement>& measurements,
    std::string_view model_file) {
  std::vector<std::optional<OffloadMeasurement>> out;
  // A profile without a run still gets an empty slot, so index i means the same profile in both
  // lists.
  for (const auto& p : profiles) out.push_back(measurement_for_profile(measurements, model_file, p));
  return out;
}

std::vector<OffloadOption> offload_options(const std::vector<OffloadProfile>& profiles,
                                           const std::vector<std::optional<OffloadMeasurement>>& matches,
                                           const std::optional<std::string>& recommended) {
  std::vector<OffloadOption> out;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    // Borrows from matches, which outlives the loop. A shorter list of matches counts as having no
    // run for the remaining profiles.
    const OffloadMeasurement* m = i < matches.size() && matches[i] ? &*matches[i] : nullptr;
    OffloadOption o;
    o.id = p.id;
    o.title = p.title;
    o.objective = p.objective;
    o.available = p.available;
    o.parameter = p.parameter;
    o.unavailable_reason = p.unavailable_reason;
    o.recommended = recommended && *recommended == p.id;
    // The order of the tests sets the priority: unavailable hides a recommendation, and a
    // recommendation hides the fact that a run exists. The recommended flag itself is set by id
    // alone.
    o.status = !p.available ? "indisponible" : o.recommended ? "recommandé" : m ? "testé" : "estimé";
    if (m) {
      // The context size and fill are shown only for a certified run, a fill_ratio of 0.5 reading
      // as 50 %. An uncertified run still shows its speed and memory below.
      o.context_text = m->certified ? context_size_label(m->context) + " testé · remplissage " +
                                          decimal_comma(static_cast<double>(m->fill_ratio) * 100.0, 0) + " %"
                                    : "essayé, non certifié";
      o.speed_text = m->tok_s ? decimal_comma(*m->tok_s, 1) + " tok/s" : "vitesse non mesurée";
      std::string gpus;
      for (const auto& line : m->gpus) gpus += (gpus.empty() ? "" : " · ") + line;
      if (m->gpus.empty()) gpus = "VRAM non mesurée";
      // Missing process memory is stated in words, whereas missing free RAM becomes "" and is
      // dropped by joined.
      o.memory_text = joined({gpus,
                              m->process_ram ? "processus " + decimal_comma(*m->process_ram / kGiB, 1) + " Go"
                                             : "mémoire du processus non mesurée",
                              m->available_ram ? "RAM libre " + decimal_comma(*m->available_ram / kGiB, 1) + " Go" : ""});
    } else {
      o.context_text = "non mesuré";
      o.speed_text = "vitesse non mesurée";
      o.memory_text = "mémoire non mesurée";
    }
    // The reason for being unavailable takes precedence even when a run was matched. For an
    // available profile with a run, the text can be empty if the run holds none of these details.
    if (!p.available) o.tradeoff = p.unavailable_reason;
    else if (m)
      o.tradeoff = joined({m->note, m->paging, m->prompt_s ? "prompt " + decimal_comma(*m->prompt_s, 0) + " s" : "",
                           m->short_answer.empty() ? "" : "réponse de contrôle : " + m->short_answer});
    else o.tradeoff = "Estimation seulement. Aucun essai enregistré pour ce profil.";
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace mvd::planning
