/*
 * Turns catalog entries, the machine's hardware, known instances and local evidence into
 * ready-made configuration proposals. Each agent-capable entry is spread into one candidate per
 * model file; candidates that are too coarse, too big for the disk or too big for the memory drop
 * out, and the rest carry their GPU plan, cost, labels and evidence. The presets then differ only
 * in the sort key that picks a winner from this common list, while the per-model choices run the
 * same path over one entry at a time with the balanced key alone. Plans and evidence are pointers
 * into the caller's lists, which must stay unchanged during a run. Separately, a process-wide flag
 * lets one application of a configuration run at a time.
 */
#include "planning/auto_config/auto_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <tuple>

#include "platform/ascii_text.hpp"
#include "records/context_label.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kTwoGiB = 2 * kGiB;
constexpr std::uint64_t kThreeGiB = 3 * kGiB;
// Reserve on top of the weights for a two-card plan, smaller than the 2 GiB asked of a single
// card.
constexpr std::uint64_t kPairMargin = 1610612736;  // 1.5 GiB
// Held back from each card's VRAM when its budget is computed in gpu_budgets_mib.
constexpr std::uint64_t kRuntimeOverhead = 768 * kMiB;

// Stops at the maximum instead of wrapping. A wrapped sum would turn an enormous need into a tiny
// one, and the size checks below would then accept the file.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// W + 5 %, integer division.
std::uint64_t with_margin(std::uint64_t w) { return add_sat(w, w / 20); }

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lower case, so that the label search and the token search in compute_cost can compare plain
// lower-case text.
std::string name_text(const CatalogViewModel& e) {
  return platform::ascii_lower(e.display_name + " " + e.catalog_id + " " + e.selected_file);
}

std::string_view trim_space(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

// A whole text read as a finite decimal number, locale-free.
std::optional<double> decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Rejects leftovers as in "7x", and also "inf" and "nan", which from_chars accepts as numbers.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_bare_name(std::string_view path) {
  return path.find('/') == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

// One candidate with everything its keys need worked out once.
struct Candidate {
  CatalogViewModel entry;
  // Points into the GPU list of the machine; empty means the model runs on the CPU.
  std::vector<const GpuDevice*> plan;
  // Number read from the parameter class, 7 for "7B"; empty when it cannot be read.
  std::optional<double> params;
  // Points into the evidence list. twin_of compares these addresses, so two candidates match only
  // when they found the very same entry.
  const LocalModelEvidence* evidence = nullptr;
  // Relative effort for the speed preset, from compute_cost; meaningful only in comparison with
  // other candidates.
  std::uint64_t cost = 0;
  std::vector<std::string> labels;
};

std::uint64_t float_to_u64_sat(float v) {
  // Written as a negation so that NaN also ends here. Together with the upper bound of 2^64 this
  // keeps the cast in range, since converting an out-of-range float is undefined.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Estimates running cost as file size times a parameter factor. A name token such as "a3b" gives
// the active parameter count and takes precedence over the class. For "30b-a3b" with class "30B"
// the factor is 3, not 30, so such a model ranks as much faster than a dense one of equal file
// size.
std::uint64_t compute_cost(const CatalogViewModel& e, std::optional<double> params) {
  const std::string text = name_text(e);
  std::optional<double> active;
  std::size_t i = 0;
  while (i < text.size() && !active) {
    auto token_char = [](char c) {
      return c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    while (i < text.size() && !token_char(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && token_char(text[j])) ++j;
    std::string_view token(text.data() + i, j - i);
    // Moving past the token just read guarantees progress, so the loop ends at the end of the text
    // even without a match.
    i = j;
    while (!token.empty() && token.front() == '.') token.remove_prefix(1);
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    // The length test keeps substr in range; "ab" has an empty middle, which decimal refuses.
    if (token.size() >= 2 && token.front() == 'a' && token.back() == 'b') {
      const auto middle = decimal(token.substr(1, token.size() - 2));
      if (middle && *middle > 0) active = *middle;
    }
  }
  const double count = active ? *active : (params ? std::max(*params, 0.5) : 0.5);
  const double class_count = params.value_or(0);
  // Factors below 1 are kept only when the active count is clearly under the class: active 0.5 in
  // class 8 stays 0.5. A small dense model of class 0.3 is first lifted to 0.5 and then to 1.
  const double factor = count + 0.1 < class_count ? count : std::max(count, 1.0);
  // At least one byte, so the cost does not collapse to zero.
  const float weight = static_cast<float>(std::max<std::uint64_t>(e.selected_bytes, 1));
  return float_to_u64_sat(std::max(1.0f, static_cast<float>(factor) * weight));
}

// Evidence keyed once per run: whole paths by model_file_key, bare names
// in lower case.
struct EvidenceIndex {
  // A reference, not a copy: the list must outlive the index, and the pointers returned by find
  // lead into it.
  const std::vector<LocalModelEvidence>& list;
  std::vector<std::string> keys;
  explicit EvidenceIndex(const std::vector<LocalModelEvidence>& evidence) : list(evidence) {
    // The keys stay in step with the list, entry by entry, because find uses one position for
    // both.
    keys.reserve(list.size());
    for (const auto& e : list)
      keys.push_back(is_bare_name(e.model_path) ? platform::ascii_lower(e.model_path) : model_file_key(e.model_path));
  }
  // The first match in list order wins. Evidence with a bare file name matches any entry that
  // selects that file, installed or not, ignoring ASCII case; evidence with a whole path needs the
  // key of an installed file. Evidence with an empty path is passed over.
  const LocalModelEvidence* find(const CatalogViewModel& entry, const std::string& installed_key) const {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& ev = list[i];
      if (ev.model_path.empty()) continue;
      if (is_bare_name(ev.model_path)) {
        if (platform::ascii_iequal(ev.model_path, entry.selected_file)) return &ev;
      } else if (!installed_key.empty() && keys[i] == installed_key) {
        return &ev;
      }
    }
    return nullptr;
  }
};

// An installed candidate stands for the pick when the evidence lookup gives
// it the pick's own entry: the same file, or the same bare file name, and
// never a longer name that merely contains it ("a.gguf" in "/m/ba.gguf").
const Candidate& twin_of(const Candidate& pick, const std::vector<Candidate>& candidates) {
  if (!pick.evidence) return pick;
  if (pick.entry.installed) return pick;
  for (const auto& c : candidates)
    if (c.entry.installed && c.evidence == pick.evidence) return c;
  return pick;
}

// Picks the candidate with the greatest key, compared field by field from left to right when the
// key is a tuple. The list must not be empty, since the first element is read unchecked. The
// result refers into the list, so the list may not change while it is in use.
template <class KeyFn>
const Candidate& pick_by(const std::vector<Candidate>& candidates, KeyFn key) {
  const Candidate* best = &candidates.front();
  auto best_key = key(*best);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto k = key(candidates[i]);
    if (k >= best_key) {  // a later candidate wins a tie
      best_key = std::move(k);
      best = &candidates[i];
    }
  }
  return *best;
}

struct PlanInputs {
  const std::vector<GpuDevice>& gpus;
  const std::vector<InstanceRecord>& instances;
  // Runs parallel to instances. Computed once, so that planning many candidates does not derive
  // the same keys again.
  std::vector<std::string> instance_keys;
};

// Chooses the cards for one file in falling preference: a single card, the pair of an existing
// instance, the two best-ranked cards, or none. With weights of 10 GiB, one card needs 10 + 0.5 +
// 2 = 12.5 GiB while a pair needs 12 GiB together, so two 8 GiB cards qualify where neither would
// alone.
std::vector<const GpuDevice*> plan_gpus(const CatalogViewModel& candidate, const std::string& installed_key,
                                        const PlanInputs& in) {
  const std::uint64_t w = candidate.selected_bytes;
  std::vector<std::pair<double, const GpuDevice*>> usable;
  // A compute capability that cannot be read counts as 0, which ranks the card last but keeps it
  // usable.
  for (const auto& g : in.gpus)
    if (g.compatible && g.vram_bytes != 0) usable.emplace_back(decimal(g.compute_capability).value_or(0), &g);
  // Newer capability goes before larger memory, and equal cards keep their listed order. The
  // single-card search takes the first card that is big enough, so a 16 GiB card of higher
  // capability beats a 24 GiB one if both fit.
  std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->vram_bytes > b.second->vram_bytes;
  });
  // With an unknown size no need can be computed, so no card is promised.
  if (w == 0) return {};
  const std::uint64_t single_need = add_sat(with_margin(w), kTwoGiB);
  for (const auto& [cap, g] : usable)
    if (g->vram_bytes >= single_need) return {g};
  const std::uint64_t pair_need = add_sat(with_margin(w), kPairMargin);
  // An installed file may already have an instance that spreads it over two cards; that pair is
  // tried before the default one.
  if (!candidate.installed_path.empty()) {
    const std::string& key = installed_key;
    for (std::size_t i = 0; i < in.instances.size(); ++i) {
      const auto& r = in.instances[i];
      if (in.instance_keys[i] != key) continue;
      if (r.backend != "cuda" || r.gpu_ids.size() != 2 || r.gpu_ids[0] == r.gpu_ids[1] || r.split_mode != "layer")
        continue;
      // Filled in the order of the record's ids, not by rank, so the plan keeps the card order of
      // the instance. A card that is gone or no longer usable leaves fewer than two entries.
      std::vector<const GpuDevice*> mapped;
      for (const auto& id : r.gpu_ids)
        for (const auto& [cap, g] : usable)
          if (g->id == id && g->vendor == "nvidia") {
            mapped.push_back(g);
            break;
          }
      if (mapped.size() == 2 && add_sat(mapped[0]->vram_bytes, mapped[1]->vram_bytes) >= pair_need) return mapped;
      // Only the first suitable record is tried. If its cards no longer do, the default pair below
      // gets its turn.
      break;
    }
  }
  // Takes the two highest-ranked CUDA cards and tries no other combination. Each must have more
  // than 2 GiB of its own, whatever the sum.
  std::vector<const GpuDevice*> pair;
  for (const auto& [cap, g] : usable) {
    if (g->vendor == "nvidia" && g->backend == "cuda") pair.push_back(g);
    if (pair.size() == 2) break;
  }
  if (pair.size() == 2 && pair[0]->vram_bytes > kTwoGiB && pair[1]->vram_bytes > kTwoGiB &&
      add_sat(pair[0]->vram_bytes, pair[1]->vram_bytes) >= pair_need)
    return pair;
  return {};
}

// One key per instance, in the same order; callers index both lists with the same position.
std::vector<std::string> keys_of(const std::vector<InstanceRecord>& instances) {
  std::vector<std::string> keys;
  keys.reserve(instances.size());
  for (const auto& r : instances) keys.push_back(model_file_key(r.model_file));
  return keys;
}

// A calibrated context counts only for the setup it belongs to: some instance must use the same
// file and the same GPU ids in the same order. The instance merely confirms the setup; the number
// itself comes from the evidence. For a CPU plan the id list is empty and matches instances
// without GPU ids.
std::optional<std::uint32_t> calibrated_for(const CatalogViewModel& pick, const std::vector<std::string>& gpu_ids,
                                            const std::vector<InstanceRecord>& instances,
                                            const std::vector<std::string>& instance_keys,
                                            const LocalModelEvidence* evidence) {
  if (pick.installed_path.empty()) return std::nullopt;
  const std::string key = model_file_key(pick.installed_path);
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (instance_keys[i] == key && instances[i].gpu_ids == gpu_ids)
      return evidence ? evidence->calibrated_context : std::nullopt;
  return std::nullopt;
}

struct Preset {
  std::string_view id;
  std::string_view title;
};
// The order is binding: run_presets pairs this table with its picks by position and takes index 1
// for the balanced-only run.
constexpr Preset kPresets[] = {{"speed", "Vitesse"},
                               {"balanced", "Équilibré"},
                               {"quality", "Qualité"},
                               {"context", "Grand contexte"},
                               {"polyvalent", "Polyvalent"}};

// Copies what it needs out of the candidate. The steps build on one another: the GPU ids must be
// complete before the calibration lookup compares them, and the context and memory note must be
// set before the reasons quote them.
AutoConfigProposal make_proposal(const Preset& preset, const Candidate& pick, const AutoConfigMachine& machine,
                                 const std::vector<InstanceRecord>& instances,
                                 const std::vector<std::string>& instance_keys) {
  AutoConfigProposal p;
  p.id = preset.id;
  p.title = preset.title;
  const auto& e = pick.entry;
  // The context starts at 0, which stands for automatic, and is replaced below only if a
  // calibration is found.
  p.agent = {e.display_name, e.catalog_id, e.installed_path, e.selected_file, e.installed, !e.installed, 0,
             model_choice_badges(e), pick.labels};
  p.backend = proposal_backend(pick.plan);
  for (const auto* g : pick.plan) {
    p.gpu_ids.push_back(g->id);
    if (!p.gpu_label.empty()) p.gpu_label += " + ";
    p.gpu_label += g->name;
  }
  p.multi_gpu = pick.plan.size() == 2;
  p.quant = pick.entry.selected_quant;
  p.weight_bytes = pick.entry.selected_bytes;
  p.download_bytes = pick.entry.missing_bytes;
  if (auto context = calibrated_for(pick.entry, p.gpu_ids, instances, instance_keys, pick.evidence)) {
    p.agent.context = *context;
    p.estimated = false;
    p.source = kCalibratedSource;
  }
  p.memory_note = proposal_memory_note(pick.plan, p.weight_bytes, machine.available_ram_bytes);
  p.reasons = {"Un seul Agent · " + p.quant,
               pick.entry.installed ? "Modèle déjà installé, aucun téléchargement"
                                    : "Téléchargement nécessaire, aucun téléchargement automatique",
               p.memory_note, proposal_context_reason(p.agent.context)};
  p.machine = machine;
  return p;
}

// Filters before any GPU planning: Q2 and Q3 quantisations, files of unknown size, and downloads
// that would leave less than 2 GiB of disk. With 5 GiB missing, 7 GiB must be free. Installed
// files skip the disk test because they need no more space.
bool drop_copy(const CatalogViewModel& c, const AutoConfigMachine& machine) {
  const std::string_view quant = c.selected_quant;
  if (quant.starts_with("Q2") || quant.starts_with("Q3")) return true;
  if (c.selected_bytes == 0) return true;
  return !c.installed && machine.disk_bytes < add_sat(c.missing_bytes, kTwoGiB);
}

// A function-local static, so every slot in the process works on the same flag and its
// initialisation is thread-safe.
std::atomic<bool>& apply_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

// --- one catalog entry -------------------------------------------------------------

bool model_is_agent_capable(const CatalogViewModel& e) {
  // One hit in any list is enough, and the usage "coder" counts as agent-capable too.
  return holds(e.candidate_roles, "agent") || holds(e.observed_roles, "agent") || holds(e.usages, "agent") ||
         holds(e.usages, "coder");
}

// The number of labels matters as well as their text: it ranks candidates in the quality and
// polyvalent presets. Name parts match anywhere in the text, so "coder" also yields "Code".
std::vector<std::string> model_use_labels(const CatalogViewModel& e) {
  const std::string text = name_text(e);
  std::vector<std::string> out;
  if (holds(e.usages, "discussion") || holds(e.candidate_roles, "front") || holds(e.observed_roles, "front"))
    out.emplace_back("Discussion");
  if (holds(e.usages, "coder") || contains(text, "code") || contains(text, "devstral")) out.emplace_back("Code");
  if (model_is_agent_capable(e)) out.emplace_back("Agent");
  if (holds(e.usages, "reasoning") || contains(text, "reason") || contains(text, "r1"))
    out.emplace_back("Raisonnement");
  if (e.tools_proven) out.emplace_back("Recherche");
  return out;
}

std::uint8_t fit_rank(const CatalogViewModel& e) {
  if (e.fit == "recommended") return 3;
  if (e.fit == "limited") return 2;
  if (e.fit == "very_slow") return 0;
  // Any other value ranks between "limited" and "very_slow".
  return 1;
}

std::vector<std::string> model_choice_badges(const CatalogViewModel& e) {
  std::vector<std::string> badges;
  if (e.installed) badges.emplace_back("Installé");
  if (!e.observed_roles.empty()) badges.emplace_back("Certifié MVD");
  return badges;
}

AutoConfigModelChoice build_model_choice(const CatalogViewModel& e) {
  AutoConfigModelChoice c;
  c.name = e.display_name;
  c.catalog_id = e.catalog_id;
  c.path = e.installed_path;
  c.file = e.selected_file;
  c.installed = e.installed;
  c.download_required = !e.installed;
  // Unlike the proposals, which start from 0, this keeps the catalog's automatic context.
  c.context = e.context_auto;
  c.badges = model_choice_badges(e);
  c.covers = model_use_labels(e);
  return c;
}

std::string model_match_text(const CatalogViewModel& e) {
  return platform::ascii_lower(e.installed_path + " " + e.selected_file);
}

// Reads "7B" as 7 and " 1.5b " as 1.5. Anything else left beside the number gives no count: "8x7B"
// and "350M" both come back empty, and callers treat that as unknown, not as zero.
std::optional<double> parameter_count(std::string_view parameter_class) {
  std::string_view t = trim_space(parameter_class);
  while (!t.empty() && (t.back() == 'B' || t.back() == 'b')) t.remove_suffix(1);
  return decimal(t);
}

// --- local evidence -----------------------------------------------------------------

const LocalModelEvidence* find_local_evidence(const CatalogViewModel& entry,
                                              const std::vector<LocalModelEvidence>& evidence) {
  // Builds the whole index for this single lookup. Code with many entries to check should hold one
  // index, as run_presets does.
  const EvidenceIndex index(evidence);
  return index.find(entry, entry.installed_path.empty() ? std::string() : model_file_key(entry.installed_path));
}

// Same rule as twin_of, but for plain catalog entries whose evidence has not been looked up yet.
// The result refers either to the pick or to an element of the candidates, so both must outlive
// it.
const CatalogViewModel& prefer_installed_twin(const CatalogViewModel& pick,
                                              const std::vector<CatalogViewModel>& candidates,
                                              const std::vector<LocalModelEvidence>& evidence) {
  const EvidenceIndex index(evidence);
  const auto evidence_of = [&index](const CatalogViewModel& e) {
    return index.find(e, e.installed_path.empty() ? std::string() : model_file_key(e.installed_path));
  };
  const auto* ev = evidence_of(pick);
  if (!ev || pick.installed) return pick;
  for (const auto& c : candidates)
    if (c.installed && evidence_of(c) == ev) return c;
  return pick;
}

// --- GPU plan -----------------------------------------------------------------------

std::vector<const GpuDevice*> plan_candidate_gpus(const CatalogViewModel& candidate,
                                                  const std::vector<GpuDevice>& gpus,
                                                  const std::vector<InstanceRecord>& instances) {
  // The pointers returned to the caller lead into gpus and become invalid when that vector
  // changes.
  const PlanInputs in{gpus, instances, keys_of(instances)};
  return plan_gpus(candidate, candidate.installed_path.empty() ? std::string() : model_file_key(candidate.installed_path),
                   in);
}

// Gives one budget per id, in the order of the ids. A card with 8 GiB yields 8192 - 768 = 7424
// MiB. One unknown id or one card without a whole MiB left fails the entire request, so a partial
// list is never returned.
Result<std::vector<std::uint32_t>> gpu_budgets_mib(const std::vector<std::string>& ids,
                                                   const std::vector<GpuDevice>& gpus) {
  std::vector<std::uint32_t> out;
  for (const auto& id : ids) {
    const auto g = std::find_if(gpus.begin(), gpus.end(), [&](const GpuDevice& d) { return d.id == id; });
    if (g == gpus.end()) return Error(std::string(kGpuBudgetInvalid));
    // The comparison comes first because the subtraction is unsigned and would wrap on a card
    // smaller than the overhead.
    const std::uint64_t mib = (g->vram_bytes > kRuntimeOverhead ? g->vram_bytes - kRuntimeOverhead : 0) / kMiB;
    if (mib == 0) return Error(std::string(kGpuBudgetInvalid));
    out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(mib, std::numeric_limits<std::uint32_t>::max())));
  }
  return out;
}

// --- proposal fields ----------------------------------------------------------------

std::string backend_display_label(std::string_view backend) {
  // Matching ignores ASCII case; a name not in the table is returned exactly as it came.
  const std::string lower = platform::ascii_lower(backend);
  if (lower == "amd" || lower == "vulkan") return "Vulkan";
  if (lower == "cpu") return "CPU";
  if (lower == "cuda" || lower == "nvidia") return "CUDA";
  return std::string(backend);
}

std::string proposal_backend(const std::vector<const GpuDevice*>& plan) {
  // The first card names the backend for the whole plan.
  return plan.empty() ? std::string("CPU") : backend_display_label(plan.front()->backend);
}

std::string proposal_memory_note(const std::vector<const GpuDevice*>& plan, std::uint64_t weight_bytes,
                                 std::uint64_t available_ram_bytes) {
  std::string note;
  if (!plan.empty()) {
    note = "GPU prioritaire, marge réservée pour le cache et le runtime. Estimation à confirmer au chargement.";
    // Cards that do not report free VRAM are left out of this test. The break keeps the warning
    // from appearing twice when both cards of a pair are occupied.
    const std::uint64_t need = add_sat(weight_bytes, kGiB);
    for (const auto* g : plan)
      if (g->vram_free_bytes && *g->vram_free_bytes < need) {
        note += " La VRAM est actuellement occupée : les autres modèles devront être arrêtés avant chargement.";
        break;
      }
  } else {
    note = "Poids en RAM : fonctionnement CPU plus lent. La mémoire virtuelle n'est pas comptée.";
    // Weights of 10 GiB ask for 12.5 GiB of free RAM. An unknown weight of 0 counts as not
    // fitting, so the warning is shown.
    const bool room = weight_bytes > 0 && available_ram_bytes >= add_sat(with_margin(weight_bytes), kTwoGiB);
    if (!room)
      note += " La RAM libre actuelle est insuffisante selon cette estimation : libérez de la mémoire avant chargement.";
  }
  // Applies to GPU plans too, since it looks at free system RAM alone.
  if (available_ram_bytes < kThreeGiB) note += " RAM libre faible : fermez des applications avant chargement.";
  return note;
}

std::string proposal_context_reason(std::uint32_t context) {
  // 0 is the marker for no calibrated context, as make_proposal leaves it.
  if (context != 0) return "Contexte calibré : " + context_size_label(context);
  return "Contexte Auto : calibration stable actuelle, sinon démarrage prudent à 4K maximum";
}

std::optional<std::uint32_t> proposal_calibrated_context(const CatalogViewModel& pick,
                                                         const std::vector<std::string>& gpu_ids,
                                                         const std::vector<InstanceRecord>& instances,
                                                         const LocalModelEvidence* evidence) {
  // Derives the instance keys anew on each call, while the preset runs pass in keys they already
  // have.
  return calibrated_for(pick, gpu_ids, instances, keys_of(instances), evidence);
}

// --- proposals ----------------------------------------------------------------------

namespace {

// One run over the entries; `balanced_only` builds that proposal alone.
std::vector<AutoConfigProposal> run_presets(std::span<const CatalogViewModel> entries,
                                            const AutoConfigMachine& machine, const PlanInputs& plan_in,
                                            const EvidenceIndex& evidence_index, bool balanced_only) {
  const auto& instances = plan_in.instances;
  // Budget for CPU plans, taken from total RAM and not from what is free now. A quarter is
  // reserved, but at least 3 GiB: 32 GiB leaves 24, 8 GiB leaves 5, and 3 GiB or less leaves 0.
  const std::uint64_t ram_budget = [&] {
    const std::uint64_t reserve = std::max(machine.ram_bytes / 4, kThreeGiB);
    return machine.ram_bytes > reserve ? machine.ram_bytes - reserve : 0;
  }();
  std::vector<Candidate> candidates;
  std::size_t files = 0;
  for (const auto& e : entries) files += 1 + e.variants.size();
  candidates.reserve(files);
  // Takes its own copy because it overwrites the fit and then moves the entry into the candidate.
  auto consider = [&](CatalogViewModel copy) {
    if (drop_copy(copy, machine)) return;
    const std::string installed_key = copy.installed_path.empty() ? std::string() : model_file_key(copy.installed_path);
    auto plan = plan_gpus(copy, installed_key, plan_in);
    if (!plan.empty()) {
      // The catalog's fit is replaced by one worked out for this machine: any GPU plan is
      // "recommended", CPU only is "limited".
      copy.fit = "recommended";
    } else if (add_sat(with_margin(copy.selected_bytes), kTwoGiB) <= ram_budget) {
      // With a budget of 24 GiB a 20 GiB file passes at 21 + 2 = 23 GiB, while one of 22 GiB needs
      // more than 25 and is dropped.
      copy.fit = "limited";
    } else {
      return;
    }
    copy.context_auto = 0;
    Candidate c;
    c.params = parameter_count(copy.parameter_class);
    c.cost = compute_cost(copy, c.params);
    c.labels = model_use_labels(copy);
    c.evidence = evidence_index.find(copy, installed_key);
    c.plan = std::move(plan);
    // Must come last, because the count, cost, labels and evidence above all read the copy that is
    // emptied here.
    c.entry = std::move(copy);
    candidates.push_back(std::move(c));
  };
  for (const auto& e : entries) {
    // An entry whose selected file is an mmproj file is skipped together with its variants.
    if (!model_is_agent_capable(e) || contains(platform::ascii_lower(e.selected_file), "mmproj")) continue;
    // Candidates need no variant list of their own: copying it into every
    // file's copy would make a model's cost grow with the square of its files.
    CatalogViewModel base = e;
    base.variants.clear();
    std::vector<CatalogViewModel> copies;
    for (const auto& v : e.variants) {
      // The selected file is already covered by base; listing it again would create a duplicate
      // candidate.
      if (v.file == e.selected_file || contains(platform::ascii_lower(v.file), "mmproj")) continue;
      CatalogViewModel& copy = copies.emplace_back(base);
      copy.selected_file = v.file;
      copy.selected_quant = v.quant;
      copy.selected_bytes = v.bytes;
      copy.installed = v.installed;
      copy.installed_path = v.installed_path;
      // An installed variant has nothing to fetch; otherwise its whole size counts as the
      // download.
      copy.missing_bytes = v.installed ? 0 : v.bytes;
    }
    // Base may be moved only now that the variant copies have been made from it. The selected file
    // comes first and the variants after it, which matters because pick_by gives ties to the later
    // one.
    consider(std::move(base));
    for (auto& copy : copies) consider(std::move(copy));
  }

  const bool any_large = std::any_of(candidates.begin(), candidates.end(),
                                     [](const Candidate& c) { return c.params && *c.params >= 3; });
  // As soon as one model of class 3 or more remains, smaller ones and those of unknown size leave
  // the contest. If only small ones fit, they stay. In a one-model run all files share a parameter
  // class, so nothing is removed there.
  if (any_large) std::erase_if(candidates, [](const Candidate& c) { return !c.params || *c.params < 3; });
  if (candidates.empty()) return {};

  // Order of importance: fit, a single card instead of a pair or CPU, a suitable use, class 7 or
  // more, proven tools, size, installed, and last the smaller file.
  auto balanced_key = [](const Candidate& c) {
    const auto& e = c.entry;
    const bool suited = holds(e.usages, "coder") || holds(e.usages, "discussion") || e.tools_proven ||
                        holds(e.observed_roles, "agent");
    // In hundredths and capped at 14, so 7 gives 700 while 14 and 70 both give 1400. Beyond the
    // cap the later fields decide, and a huge model gains nothing by its size.
    const std::int64_t size = c.params ? static_cast<std::int64_t>(std::floor(std::min(*c.params, 14.0) * 100)) : 0;
    // The complement reverses the order: the fewer the bytes, the greater the key.
    return std::tuple(fit_rank(e), c.plan.size() == 1, suited, c.params && *c.params >= 7, e.tools_proven, size,
                      e.installed, ~e.selected_bytes);
  };
  // Evidence alone is not enough; it must include a calibrated context, or the entry must have an
  // observed role.
  auto local_proof = [](const Candidate& c) {
    return c.evidence && (c.evidence->calibrated_context || !c.entry.observed_roles.empty());
  };
  if (balanced_only) {
    const Candidate& balanced = pick_by(candidates, balanced_key);
    std::vector<AutoConfigProposal> one;
    one.push_back(make_proposal(kPresets[1], balanced, machine, instances, plan_in.instance_keys));
    return one;
  }
  const Candidate& speed = twin_of(
      pick_by(candidates, [](const Candidate& c) { return std::tuple(fit_rank(c.entry), c.entry.installed, ~c.cost); }),
      candidates);
  const Candidate& balanced = pick_by(candidates, balanced_key);
  const Candidate& quality = twin_of(pick_by(candidates,
                                             [&](const Candidate& c) {
                                               // Local proof outranks size, so a proven 7B model is
                                               // chosen over an unproven 30B one.
                                               return std::tuple(local_proof(c), c.params.value_or(0), c.labels.size());
                                             }),
                                     candidates);
  const Candidate& context = twin_of(pick_by(candidates,
                                             [](const Candidate& c) {
                                               const auto ctx = c.evidence ? c.evidence->calibrated_context
                                                                           : std::optional<std::uint32_t>();
                                               // The largest calibrated context wins. If no
                                               // candidate has one, the first two fields are equal
                                               // throughout and an installed file is preferred.
                                               return std::tuple(ctx.has_value(), ctx.value_or(0), c.entry.installed);
                                             }),
                                     candidates);
  const Candidate& polyvalent = twin_of(pick_by(candidates,
                                                [&](const Candidate& c) {
                                                  // The breadth of uses comes first; proof, fit and
                                                  // installation only separate candidates with the
                                                  // same number of labels.
                                                  return std::tuple(c.labels.size(), local_proof(c), fit_rank(c.entry),
                                                                    c.entry.installed);
                                                }),
                                        candidates);

  // Must follow the order of kPresets. Several presets may point to the same candidate, so one
  // file can appear in more than one proposal.
  const Candidate* picks[] = {&speed, &balanced, &quality, &context, &polyvalent};
  std::vector<AutoConfigProposal> out;
  for (std::size_t i = 0; i < std::size(kPresets); ++i)
    out.push_back(make_proposal(kPresets[i], *picks[i], machine, instances, plan_in.instance_keys));
  return out;
}

}  // namespace

std::vector<AutoConfigProposal> build_auto_config_presets(const std::vector<CatalogViewModel>& entries,
                                                          const AutoConfigMachine& machine,
                                                          const std::vector<InstanceRecord>& instances,
                                                          const std::vector<LocalModelEvidence>& evidence) {
  const PlanInputs plan_in{machine.gpus, instances, keys_of(instances)};
  const EvidenceIndex evidence_index(evidence);
  return run_presets(entries, machine, plan_in, evidence_index, false);
}

// Gives at most one proposal per catalog entry, the best file by the balanced key, in the order of
// the entries. An entry whose files were all dropped is left out without an error.
std::vector<AutoConfigProposal> build_auto_config_choices(const std::vector<CatalogViewModel>& entries,
                                                          const AutoConfigMachine& machine,
                                                          const std::vector<InstanceRecord>& instances,
                                                          const std::vector<LocalModelEvidence>& evidence) {
  // Keyed once for all the one-model runs.
  const PlanInputs plan_in{machine.gpus, instances, keys_of(instances)};
  const EvidenceIndex evidence_index(evidence);
  std::vector<AutoConfigProposal> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (!model_is_agent_capable(e)) continue;
    auto proposals = run_presets(std::span(&e, 1), machine, plan_in, evidence_index, true);
    if (proposals.empty()) continue;
    auto& balanced = proposals.front();
    // Replaces the shared id "balanced", which would otherwise be the same for all choices.
    balanced.id = "choice:" + balanced.agent.catalog_id + ":" + balanced.agent.file;
    out.push_back(std::move(balanced));
  }
  return out;
}

// Applies the limit of 3 across models, which the one-model runs cannot do for themselves. A
// choice also goes when its catalog id is not among the entries or its parameter class cannot be
// read.
void retain_choices_of_large_models(std::vector<AutoConfigProposal>& choices,
                                    const std::vector<CatalogViewModel>& entries) {
  std::erase_if(choices, [&](const AutoConfigProposal& choice) {
    const auto e = std::find_if(entries.begin(), entries.end(),
                                [&](const CatalogViewModel& m) { return m.catalog_id == choice.agent.catalog_id; });
    if (e == entries.end()) return true;
    const auto count = parameter_count(e->parameter_class);
    return !count || *count < 3;
  });
}

void remove_agent_entries(std::vector<std::string>& roles) { std::erase(roles, "agent"); }

// --- one application at a time ------------------------------------------------------

ApplySlot::~ApplySlot() {
  // Only a slot that holds the flag clears it, so destroying one that holds nothing cannot release
  // an application still in progress.
  if (held_) apply_flag().store(false);
}

Result<ApplySlot> acquire_apply_slot() {
  bool expected = false;
  // Test and set happen in one atomic step, so two simultaneous callers cannot both get the slot.
  // The loser is told at once that it is busy and does not wait.
  if (!apply_flag().compare_exchange_strong(expected, true)) return Error(std::string(kApplyBusy));
  return ApplySlot();
}

}  // namespace mvd
