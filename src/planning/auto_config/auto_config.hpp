// mvd_planning_auto_config (src/planning/auto_config/): the automatic
// configuration of one local agent model. Everything here computes over
// records the caller gathered (catalog view entries, GPU inventory, instance
// records, local evidence); only collect_local_evidence reads stores.
// Model files are compared by model_file_key.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "hardware/placement_store.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/view_records.hpp"

namespace mvd {

inline constexpr std::string_view kApplyBusy = "Une configuration est déjà en cours d'application.";
inline constexpr std::string_view kGpuBudgetInvalid = "Budget GPU invalide";
inline constexpr std::string_view kEstimatedSource = "Estimation matérielle prudente";
inline constexpr std::string_view kCalibratedSource = "Calibration locale actuelle";

// One proposed model for a role.
struct AutoConfigModelChoice {
  std::string name;
  std::string catalog_id;
  std::string path;
  std::string file;
  bool installed = false;
  bool download_required = true;
  std::uint32_t context = 0;  // 0: automatic
  std::vector<std::string> badges;
  std::vector<std::string> covers;
  friend bool operator==(const AutoConfigModelChoice&, const AutoConfigModelChoice&) = default;

  static constexpr auto json_fields() {
    using C = AutoConfigModelChoice;
    return codec::record<C>("AutoConfigModelChoice", codec::field("name", &C::name),
                            codec::field("catalog_id", &C::catalog_id), codec::field("path", &C::path),
                            codec::field("file", &C::file), codec::field("installed", &C::installed),
                            codec::field("download_required", &C::download_required),
                            codec::field("context", &C::context), codec::field("badges", &C::badges),
                            codec::field("covers", &C::covers));
  }
};

// What the machine already knows about one model file.
struct LocalModelEvidence {
  std::string model_path;  // as the source record spells it
  std::optional<std::uint32_t> calibrated_context;
  friend bool operator==(const LocalModelEvidence&, const LocalModelEvidence&) = default;
};

// The machine as the caller saw it; every proposal carries a copy.
struct AutoConfigMachine {
  std::uint64_t ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint64_t disk_bytes = 0;  // free space for model downloads, passed through
  std::string cpu;
  std::uint64_t cpu_threads = 0;
  std::vector<GpuDevice> gpus;
  friend bool operator==(const AutoConfigMachine&, const AutoConfigMachine&) = default;

  static constexpr auto json_fields() {
    using M = AutoConfigMachine;
    return codec::record<M>("AutoConfigMachine", codec::field("ram_bytes", &M::ram_bytes),
                            codec::field("available_ram_bytes", &M::available_ram_bytes),
                            codec::field("disk_bytes", &M::disk_bytes), codec::field("cpu", &M::cpu),
                            codec::field("cpu_threads", &M::cpu_threads), codec::field("gpus", &M::gpus));
  }
};

// One ready-made way of running a single local agent.
struct AutoConfigProposal {
  std::string id;
  std::string title;
  AutoConfigModelChoice agent;
  std::optional<AutoConfigModelChoice> vision;
  bool front_enabled = false;
  bool fast_enabled = false;
  std::string backend;
  bool multi_gpu = false;
  bool lazy_start = true;
  bool flash_attention = false;
  std::string residency = "one";
  std::string source{kEstimatedSource};
  bool estimated = true;
  std::vector<std::string> reasons;
  std::string gpu_label;
  std::optional<AutoConfigMachine> machine;
  std::vector<std::string> gpu_ids;
  std::string quant;
  std::uint64_t weight_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::string memory_note;
  friend bool operator==(const AutoConfigProposal&, const AutoConfigProposal&) = default;

  static constexpr auto json_fields() {
    using P = AutoConfigProposal;
    return codec::record<P>(
        "AutoConfigProposal", codec::field("id", &P::id), codec::field("title", &P::title),
        codec::field("agent", &P::agent), codec::nullable("vision", &P::vision),
        codec::field("front_enabled", &P::front_enabled), codec::field("fast_enabled", &P::fast_enabled),
        codec::field("backend", &P::backend), codec::field("multi_gpu", &P::multi_gpu),
        codec::field("lazy_start", &P::lazy_start), codec::field("flash_attention", &P::flash_attention),
        codec::field("residency", &P::residency), codec::field("source", &P::source),
        codec::field("estimated", &P::estimated), codec::field("reasons", &P::reasons),
        codec::field("gpu_label", &P::gpu_label), codec::nullable("machine", &P::machine),
        codec::field("gpu_ids", &P::gpu_ids), codec::field("quant", &P::quant),
        codec::field("weight_bytes", &P::weight_bytes), codec::field("download_bytes", &P::download_bytes),
        codec::field("memory_note", &P::memory_note));
  }
};

// --- one catalog entry -------------------------------------------------------------

// "Discussion", "Code", "Agent", "Raisonnement", "Recherche", in that order,
// each at most once. Role and usage words are matched exactly.
std::vector<std::string> model_use_labels(const CatalogViewModel& entry);
bool model_is_agent_capable(const CatalogViewModel& entry);
// recommended 3, limited 2, very_slow 0, anything else 1.
std::uint8_t fit_rank(const CatalogViewModel& entry);
// "Installé" when installed, then "Certifié MVD" when roles were observed.
std::vector<std::string> model_choice_badges(const CatalogViewModel& entry);
AutoConfigModelChoice build_model_choice(const CatalogViewModel& entry);
// installed_path, " ", selected_file, ASCII lower case.
std::string model_match_text(const CatalogViewModel& entry);
// The parameter class ("8B", " 14b ") as a number; none when it does not
// read as one.
std::optional<double> parameter_count(std::string_view parameter_class);

// --- local evidence -----------------------------------------------------------------

// Valid, fresh calibrations (with their best recommended context) first,
// then the saved placements; one entry per model file. Never fails: a
// source that cannot be read adds nothing.
std::vector<LocalModelEvidence> collect_local_evidence();
// The first evidence for the entry's installed file (by model_file_key), or
// stored under a bare file name equal to its selected_file in any ASCII case.
const LocalModelEvidence* find_local_evidence(const CatalogViewModel& entry,
                                              const std::vector<LocalModelEvidence>& evidence);
// The pick, or the first installed candidate standing for the pick's evidence.
const CatalogViewModel& prefer_installed_twin(const CatalogViewModel& pick,
                                              const std::vector<CatalogViewModel>& candidates,
                                              const std::vector<LocalModelEvidence>& evidence);

// --- GPU plan -----------------------------------------------------------------------

// Empty (processor only), one GPU or two, pointing into `gpus`.
std::vector<const GpuDevice*> plan_candidate_gpus(const CatalogViewModel& candidate,
                                                  const std::vector<GpuDevice>& gpus,
                                                  const std::vector<InstanceRecord>& instances);
// Per GPU id: its VRAM less 768 MiB, in MiB; "Budget GPU invalide" for an
// unknown id or a budget of 0.
Result<std::vector<std::uint32_t>> gpu_budgets_mib(const std::vector<std::string>& ids,
                                                   const std::vector<GpuDevice>& gpus);

// --- proposal fields ----------------------------------------------------------------

// cuda/nvidia "CUDA", vulkan/amd "Vulkan", cpu "CPU" (any ASCII case); other
// texts unchanged.
std::string backend_display_label(std::string_view backend);
// "CPU" without GPUs, else the first GPU's back end label.
std::string proposal_backend(const std::vector<const GpuDevice*>& plan);
std::string proposal_memory_note(const std::vector<const GpuDevice*>& plan, std::uint64_t weight_bytes,
                                 std::uint64_t available_ram_bytes);
std::string proposal_context_reason(std::uint32_t context);
// The calibrated context that counts for the pick on these GPUs: its
// evidence's, when an instance of its installed file uses exactly them.
std::optional<std::uint32_t> proposal_calibrated_context(const CatalogViewModel& pick,
                                                         const std::vector<std::string>& gpu_ids,
                                                         const std::vector<InstanceRecord>& instances,
                                                         const LocalModelEvidence* evidence);

// --- proposals ----------------------------------------------------------------------

// Speed, balanced, quality, context, polyvalent; none when no candidate survives.
std::vector<AutoConfigProposal> build_auto_config_presets(const std::vector<CatalogViewModel>& entries,
                                                          const AutoConfigMachine& machine,
                                                          const std::vector<InstanceRecord>& instances,
                                                          const std::vector<LocalModelEvidence>& evidence);
// Each agent-capable model's balanced proposal, id "choice:<catalog id>:<file>".
std::vector<AutoConfigProposal> build_auto_config_choices(const std::vector<CatalogViewModel>& entries,
                                                          const AutoConfigMachine& machine,
                                                          const std::vector<InstanceRecord>& instances,
                                                          const std::vector<LocalModelEvidence>& evidence);
// Keeps the choices whose catalog model has a parameter class of at least 3.
void retain_choices_of_large_models(std::vector<AutoConfigProposal>& choices,
                                    const std::vector<CatalogViewModel>& entries);
void remove_agent_entries(std::vector<std::string>& roles);

// --- one application at a time ------------------------------------------------------

// Held while an accepted proposal is applied; the slot frees itself when the
// guard goes, whichever way the application ends.
class ApplySlot {
 public:
  ApplySlot(ApplySlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ApplySlot& operator=(ApplySlot&&) = delete;
  ApplySlot(const ApplySlot&) = delete;
  ~ApplySlot();

 private:
  friend Result<ApplySlot> acquire_apply_slot();
  ApplySlot() = default;
  bool held_ = true;
};
// The slot, or kApplyBusy while another application holds it.
Result<ApplySlot> acquire_apply_slot();

}  // namespace mvd
