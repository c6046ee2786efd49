/*
 * Builds the board in one pass. Each synchronised instance gets a plan from the GPU rows, the
 * running plans and the available memory; the binary that plan would launch then adds its own
 * shortcomings to the plan's unmet list. PackageBuilds caches the package's executables by kind,
 * and LaunchBinaries turns a plan into an executable with its parsed help flags. Last,
 * two_card_proposal judges the saved multi-GPU records against the probed backends. Plans come
 * from the role-synchronised list and migrations from the saved one, and the two are joined again
 * by instance id.
 */
#include "planning/hardware_board.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "hardware/gpu_inventory.hpp"
#include "hardware/machine_profile.hpp"
#include "hardware/placement_store.hpp"
#include "hardware/role_instances.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "planning/launch_helpers.hpp"
#include "planning/local_backend.hpp"
#include "planning/runtime_probes.hpp"
#include "records/unicode_space.hpp"
#include "runtime/help_parsers.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/managed_runtime.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd::planning {
namespace {

constexpr std::string_view kRuntimeVersion = "b10793";
constexpr std::string_view kNote =
    "Le placement demandé, le plan et l'observation restent distincts. Effort MVD et le raisonnement natif ne "
    "changent pas ce plan.";
constexpr std::string_view kNoDeviceSelection = "Le binaire prévu pour cette instance ne confirme pas la sélection d'un GPU.";
constexpr std::string_view kNoForcedLayers =
    "Ce moteur ne permet pas de demander toutes les couches sur GPU sans ajustement automatique.";

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Compares byte for byte, so a reason that the plan already carries is not shown twice.
void append_once(std::vector<std::string>& list, std::string_view text) {
  if (!contains(list, text)) list.emplace_back(text);
}

bool is_split_backend(std::string_view backend) { return backend == "cuda" || backend == "vulkan"; }

// The result points into `probes`: it is valid while that vector lives unchanged, and null when
// the backend has no entry there.
const BackendProbe* probe_of(const std::vector<BackendProbe>& probes, std::string_view backend) {
  const auto p = std::find_if(probes.begin(), probes.end(), [&](const BackendProbe& b) { return b.backend == backend; });
  return p == probes.end() ? nullptr : &*p;
}

// What is wrong with a saved two-GPU placement whose cards are all there;
// none when it still applies.
std::optional<std::string> saved_split_problem(const InstanceRecord& r, const std::vector<PlanGpu>& gpus,
                                               const std::vector<BackendProbe>& probes) {
  // The checks go from the record alone to the machine: backend name, then split fields, then the
  // probe. The first that fails gives the message, so a malformed split is reported even if its
  // backend is missing too.
  if (!is_split_backend(r.backend))
    return "Le backend enregistré " + r.backend + " n'a pas de répartition multi-GPU.";
  // A tensor split of {3, 2} with 40 layers passes; {3, 0}, three parts, 0 layers or 65 layers do
  // not.
  const bool layer_split = r.split_mode == "layer" && r.tensor_split.size() == 2 && r.tensor_split[0] != 0 &&
                           r.tensor_split[1] != 0 && r.gpu_layers >= 1 && r.gpu_layers <= 64;
  if (!layer_split) return "La répartition enregistrée est invalide pour le runtime actuel.";
  if (const auto* probe = probe_of(probes, r.backend)) {
    auto proven = check_cards_identified(*probe, gpus, r.gpu_ids, device_prefix_for_backend(r.backend));
    if (proven) return std::nullopt;
    return proven.message();
  }
  return "Le backend " + r.backend + " n'est pas disponible sur cette machine.";
}

// The two cards' memory in whole MiB (at least 1), reduced by their gcd.
std::optional<std::vector<std::uint32_t>> memory_split(const InstanceRecord& r, const std::vector<PlanGpu>& gpus) {
  // An id without a row is dropped by devices_for_ids, so the size test below catches a missing
  // card as well as a record with three ids. A memory of 0 leaves no ratio to compute.
  const auto rows = devices_for_ids(r.gpu_ids, gpus);
  if (rows.size() != 2 || rows[0]->vram_bytes == 0 || rows[1]->vram_bytes == 0) return std::nullopt;
  // Without the floor of 1, a card under 1 MiB would shift down to 0 and give a zero part, which
  // saved_split_problem rejects.
  const auto mib = [](std::uint64_t bytes) { return std::max<std::uint64_t>(bytes >> 20, 1); };
  const std::uint64_t a = mib(rows[0]->vram_bytes), b = mib(rows[1]->vram_bytes);
  // Cards of 24 GiB and 16 GiB give 24576 and 16384 MiB, a gcd of 8192 and the split {3, 2}. Both
  // values are at least 1, so the divisor is never 0.
  const std::uint64_t g = std::gcd(a, b);
  return std::vector<std::uint32_t>{static_cast<std::uint32_t>(a / g), static_cast<std::uint32_t>(b / g)};
}

// The launch binary of one plan: its path when one is determined, and the
// flags of its --help (all false without one).
struct LaunchBinary {
  std::optional<std::filesystem::path> path;
  RuntimeBinaryCaps flags;
};

// Names the package build a plan needs: "cpu", "amd" or "nvidia". Without a requested GPU the
// machine's effective backend decides; otherwise the first requested card does, and the others are
// not looked at. No value means that the launch binary cannot be determined.
std::optional<std::string> launch_kind(const InstancePlan& plan, const std::vector<PlanGpu>& gpus,
                                       std::string_view effective_backend) {
  if (plan.requested_gpu_ids.empty()) {
    if (effective_backend == "cpu" || effective_backend == "amd" || effective_backend == "nvidia")
      return std::string(effective_backend);
    return std::nullopt;
  }
  const auto g = std::find_if(gpus.begin(), gpus.end(),
                              [&](const PlanGpu& row) { return row.id == plan.requested_gpu_ids.front(); });
  if (g == gpus.end()) return std::nullopt;
  // A card listed under vulkan is served by the same build as an amd one, and a cuda card by the
  // nvidia build.
  if (g->backend == "amd" || g->backend == "vulkan") return "amd";
  if (g->backend == "cuda" || g->backend == "nvidia") return "nvidia";
  return std::nullopt;
}

// The package's build of each kind, resolved once per board: the launch
// paths, the backend fit and the probes all ask for the same few builds.
class PackageBuilds {
 public:
  // The three kinds a board asks for, from one look at the package.
  explicit PackageBuilds(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {
    auto found = managed_runtime_executables(dirs_, {"cpu", "nvidia", "amd"});
    for (const char* kind : {"cpu", "nvidia", "amd"}) {
      const auto exe = found.find(kind);
      // A kind that was not found is stored as an empty path, so a later request gets its answer
      // from the map and does not search the folders again.
      builds_.emplace(kind, exe == found.end() ? std::nullopt : std::optional(exe->second));
    }
  }

  std::optional<std::filesystem::path> of(std::string_view kind) {
    const std::string key(kind);
    // The three kinds filled in by the constructor stop here. Other names, such as the "cuda" and
    // "vulkan" asked for by the probes, are looked up on first use and then kept, failures
    // included.
    if (const auto known = builds_.find(key); known != builds_.end()) return known->second;
    std::optional<std::filesystem::path> path;
    if (auto exe = managed_runtime_executable_for_backend(dirs_, kind)) path = std::move(exe).value();
    return builds_.emplace(key, std::move(path)).first->second;
  }

  // What managed_runtime_available_backends answers, from the same look-ups.
  std::vector<std::string> available() {
    std::vector<std::string> out;
    // The constructor has already stored these three keys, so this reads the map without another
    // search.
    for (std::string_view name : {"cpu", "nvidia", "amd"})
      if (of(name)) out.emplace_back(name);
    return out;
  }

 private:
  std::vector<std::filesystem::path> dirs_;
  std::map<std::string, std::optional<std::filesystem::path>> builds_;
};

// One board resolves each kind of launch once: the plans of one kind share
// their executable, and the package is not read again for each plan.
class LaunchBinaries {
 public:
  // The GPU rows, the configuration and the builds are held by reference and must outlive this
  // object; the effective backend is its own copy.
  LaunchBinaries(const std::vector<PlanGpu>& gpus, const LocalRuntimeConfig& config, std::string effective,
                 PackageBuilds& builds)
      : gpus_(gpus), config_(config), effective_(std::move(effective)), builds_(builds) {}

  LaunchBinary of(const InstancePlan& plan) {
    const auto kind = launch_kind(plan, gpus_, effective_);
    // The default result has no path, and the caller then treats every capability as unconfirmed.
    if (!kind) return {};
    // The developer's own executable replaces the package build just for a CPU launch without a
    // requested GPU. A plan that names a card uses the managed build even when the override is on.
    const bool own = plan.requested_gpu_ids.empty() && config_.developer_override && *kind == "cpu";
    // The prefix keeps the two sources apart in the map: "own:cpu" and "managed:cpu" may be
    // different executables with different flags.
    const std::string key = (own ? "own:" : "managed:") + *kind;
    if (const auto known = resolved_.find(key); known != resolved_.end()) return known->second;
    LaunchBinary out;
    if (own) {
      if (auto exe = check_runtime_executable(config_.executable)) out.path = std::move(exe).value();
    } else {
      out.path = builds_.of(*kind);
    }
    if (out.path) {
      // The help text is requested by file stamp. If the file cannot be stamped, an empty text is
      // parsed instead and the path is still kept.
      const auto stamp = binary_file_stamp(*out.path);
      out.flags = parse_runtime_help(stamp ? runtime_help_text(*stamp, *out.path) : std::string());
    }
    return resolved_.emplace(key, std::move(out)).first->second;
  }

 private:
  const std::vector<PlanGpu>& gpus_;
  const LocalRuntimeConfig& config_;
  std::string effective_;
  PackageBuilds& builds_;
  std::map<std::string, LaunchBinary> resolved_;
};

// A single plan without a path makes the whole text undetermined, as does an empty list. Otherwise
// the paths are sorted so that duplicates become adjacent and can be removed: three plans on one
// executable name that executable, while two distinct paths give the "différents" text.
std::string launch_binary_text(const std::vector<LaunchBinary>& binaries) {
  if (binaries.empty()) return "binaire de lancement non déterminé";
  std::vector<std::string> paths;
  for (const auto& b : binaries) {
    if (!b.path) return "binaire de lancement non déterminé";
    paths.push_back(b.path->string());
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths.size() == 1 ? "binaire " + paths.front() : "binaires de lancement différents";
}

bool has_caps(const std::vector<RuntimeCapabilityProfile>& caps, std::string_view runtime_id) {
  return std::any_of(caps.begin(), caps.end(),
                     [&](const RuntimeCapabilityProfile& c) { return c.runtime_id == runtime_id; });
}

bool role_planned(const std::vector<InstancePlan>& plans, std::string_view role) {
  return std::any_of(plans.begin(), plans.end(), [&](const InstancePlan& p) { return contains(p.roles, role); });
}

}  // namespace

MigrationRecord two_card_proposal(const InstanceRecord& r, const std::vector<PlanGpu>& gpus,
                                  const std::vector<BackendProbe>& probes, bool layers_known, std::uint32_t layers) {
  MigrationRecord out{r.id, true, "", std::nullopt};
  // A record with fewer than two cards has no split to judge and stays applicable with an empty
  // explanation.
  if (r.gpu_ids.size() < 2) return out;

  // Missing or unusable cards are settled before the split is examined, because no proposal may
  // swap in another card. All of them are gathered, so one explanation names each.
  std::string missing;
  for (const auto& id : r.gpu_ids) {
    const auto g = std::find_if(gpus.begin(), gpus.end(), [&](const PlanGpu& row) { return row.id == id; });
    if (g != gpus.end() && g->usable) continue;
    missing += id + (g == gpus.end() ? " est absent." : " n'est pas utilisable.") + " ";
  }
  if (!missing.empty()) {
    out.applicable = false;
    out.explanation = missing + "Aucune autre carte et aucune mise en RAM ne sont proposées.";
    return out;
  }

  // From here on both the verdict and any proposal concern the same saved cards. Each later
  // refusal starts with this problem, so the reader sees what is wrong as well as why nothing is
  // offered.
  const auto problem = saved_split_problem(r, gpus, probes);
  if (!problem) return out;
  out.applicable = false;

  // The saved backend is listed first, before the alternatives. For a cuda record the list is
  // cuda, vulkan, cuda; the repeated name adds no new candidate.
  const std::vector<std::string> candidates = r.backend == "vulkan" ? std::vector<std::string>{"vulkan", "cuda"}
                                                                     : std::vector<std::string>{r.backend, "vulkan", "cuda"};
  const auto backend = first_identifying_backend(candidates, probes, gpus, r);
  if (!backend) {
    out.explanation = *problem +
                      " Aucun backend détecté ne prend en charge ces deux cartes ensemble. Aucune carte unique ni la "
                      "RAM ne sont proposées.";
    return out;
  }
  if (!layers_known) {
    out.explanation = *problem + " Le nombre de couches du modèle est inconnu. Aucune répartition n'est proposée.";
    return out;
  }
  // The proposal puts the full layer count on the GPUs, and saved_split_problem accepts at most
  // 64. An 80-block model is therefore refused here, since its proposal would be judged invalid
  // once saved.
  if (layers > 64) {
    out.explanation = *problem +
                      " Ce backend ne peut pas placer toutes les couches sur les GPU. Aucun basculement vers la RAM "
                      "n'est proposé.";
    return out;
  }
  const auto split = memory_split(r, gpus);
  if (!split) {
    out.explanation = *problem + " " + split_memory_refusal();
    return out;
  }
  // The record explains what is wrong, while the proposal below carries its own text.
  // `confirmed_at_load` keeps its default of false, as nothing has been loaded.
  out.explanation = *problem;
  MigrationProposal p;
  p.backend = *backend;
  p.gpu_ids = r.gpu_ids;
  p.split_mode = "layer";
  p.tensor_split = *split;
  p.gpu_layers = layers;
  p.explanation = "Proposition pour les deux cartes détectées, non confirmée au chargement. Backend " + *backend + ".";
  p.changes_backend = *backend != r.backend;
  // The parts are compared as numbers and not as a ratio: a saved {6, 4} counts as changed against
  // a computed {3, 2}.
  p.changes_split = !(r.split_mode == "layer" && r.tensor_split == *split && r.gpu_layers == layers);
  out.proposal = std::move(p);
  return out;
}

std::string write_hardware_board(const HardwareBoard& board) { return codec::to_compact(board); }

std::optional<std::uint32_t> usable_block_count(const std::string& model_file) {
  const auto blocks = models::gguf_metadata_u32(std::filesystem::path(model_file), "block_count");
  // An unreadable count, 0 and 513 all give no value, which two_card_proposal reports as an
  // unknown layer count. Counts from 65 to 512 do pass, so that they get their own refusal there.
  if (!blocks || *blocks < 1 || *blocks > 512) return std::nullopt;
  return blocks;
}

HardwareBoard hardware_board() {
  // Every plan keys its model file; the files mostly share a folder or two.
  ModelFileKeyScope keys;
  HardwareBoard board;
  const auto assignments = role_assignments().list;
  PackageBuilds builds(managed_runtime_search_dirs());
  const auto gpus = plan_gpu_entries(collect_gpu_inventory().gpus);
  // Read once: its memory serves the plans, the whole of it the backend fit.
  MachineProfile machine = detect_machine_profile();
  // Copied now because `machine` is moved into the backend fit further down and must not be read
  // after that.
  const std::uint64_t available = machine.available_ram_bytes;
  const auto running = running_instance_plans();
  // The saved list as it stands, for the migrations, which look at what
  // was saved rather than at the role synchronisation.
  const auto saved = load_instance_records();
  const auto instances = ensure_role_instances(saved, assignments);

  for (const auto& instance : instances) {
    // Instances that share a runtime share one profile, placed in the order in which the runtimes
    // are first met.
    if (!has_caps(board.caps, instance.runtime_id))
      board.caps.push_back(runtime_capability_profile(instance.runtime_id, kRuntimeVersion));
    board.plans.push_back(plan_instance(instance, gpus, running, available));
  }
  // Adds the runtimes that a role is assigned to without any plan covering the role, so their
  // capabilities still appear. The managed runtime is left out here and gets its profile through
  // its instances.
  for (const auto& a : assignments) {
    if (a.runtime_id.empty() || a.runtime_id == kManagedRuntimeId) continue;
    if (role_planned(board.plans, a.role) || has_caps(board.caps, a.runtime_id)) continue;
    board.caps.push_back(runtime_capability_profile(a.runtime_id, ""));
  }
  std::string unplanned;
  for (const auto& a : assignments) {
    // A managed role with a model file but no plan is mentioned in the note; a blank model file
    // means there is nothing to report.
    if (a.runtime_id != kManagedRuntimeId || is_blank(a.model_file) || role_planned(board.plans, a.role)) continue;
    unplanned += (unplanned.empty() ? "" : ". ") + a.role + " reste associé à un modèle, sans instance";
  }
  board.devices = gpus;
  board.note = std::string(kNote);
  if (!unplanned.empty()) board.note += " " + unplanned;

  const auto config = LocalRuntimeConfig::load(local_runtime_config_path());
  const std::string effective = local_backend_fit(config, 0, std::move(machine), builds.available()).effective_backend;
  LaunchBinaries launches(gpus, config, effective, builds);
  std::vector<LaunchBinary> binaries;
  // The launch binaries are resolved after planning because the choice depends on the GPUs each
  // plan requested. One entry is pushed per plan, in plan order.
  for (auto& plan : board.plans) {
    binaries.push_back(launches.of(plan));
    const auto& flags = binaries.back().flags;
    // A plan whose card is absent gets no launch kind and thus no flags, which would wrongly blame
    // the binary as well. The test looks for "absent" in the reasons already listed, so it depends
    // on the wording of those messages.
    const bool absent_gpu = std::any_of(plan.unmet.begin(), plan.unmet.end(),
                                        [](const std::string& u) { return u.find("absent") != std::string::npos; });
    if (!flags.device_selection && !plan.requested_gpu_ids.empty() && !absent_gpu)
      plan.unmet.emplace_back(kNoDeviceSelection);
    // Keeping weights off the processor takes both options, fit control and a layer count; a
    // binary with just one of them still gets the reason.
    if (plan.cpu_weights == "forbidden" && !(flags.supports_fit && flags.supports_gpu_layers))
      append_once(plan.unmet, kNoForcedLayers);
  }
  const std::string binary_text = launch_binary_text(binaries);
  bool single_path = binary_text.starts_with("binaire ");
  for (auto& c : board.caps) {
    if (c.runtime_id != kManagedRuntimeId) continue;
    c = runtime_capability_profile(kManagedRuntimeId, c.runtime_version);
    const bool confirmed = single_path && !binaries.empty() && binaries.front().flags.device_selection;
    c.gpu_select = confirmed ? FeatureSupport::known : FeatureSupport::unknown;
    // These two stay unknown whatever the help flags say, as option names alone do not show that a
    // split works on these cards.
    c.multi_gpu = c.manual_split = FeatureSupport::unknown;
    c.source = binary_text;
    break;
  }

  // The probes go through the same PackageBuilds, so each backend name is resolved at most once
  // for the board.
  const auto probes = probe_runtime_backends({"cuda", "vulkan"}, [&](std::string_view v) { return builds.of(v); });
  // Runs over the records as saved, after the plans are complete, since a refusal is also added to
  // the matching plan. A record without a plan still gets its migration entry.
  for (const auto& instance : saved) {
    if (instance.gpu_ids.size() < 2) continue;
    const auto layers = usable_block_count(instance.model_file);
    auto record = two_card_proposal(instance, gpus, probes, layers.has_value(), layers.value_or(0));
    if (record.applicable) continue;
    if (!record.explanation.empty()) {
      const auto plan = std::find_if(board.plans.begin(), board.plans.end(),
                                     [&](const InstancePlan& p) { return p.instance_id == record.instance_id; });
      if (plan != board.plans.end()) append_once(plan->unmet, record.explanation);
    }
    // The record is moved last: its id and explanation are read just above.
    board.migrations.push_back(std::move(record));
  }
  return board;
}

}  // namespace mvd::planning
