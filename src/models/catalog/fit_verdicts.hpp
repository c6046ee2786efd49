// How one catalog model suits this machine: the five fit verdicts ordered by
// severity, the memory of one model file at a context, the largest context
// at which a file still fits comfortably, the variant a model should use and
// the role choice that joins them. Also the inputs of the catalog view's
// ranking, gathered once per view (catalog_view_inputs). Pure computation:
// nothing is read, stored or refused here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/catalog_records.hpp"
#include "records/view_records.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct GpuFact {
  std::string id;
  std::string name;
  std::string vendor;
  std::uint64_t vram_bytes = 0;
  bool usable = false;  // compatible and of the machine's GPU vendor label
  friend bool operator==(const GpuFact&, const GpuFact&) = default;
};

struct MachineFacts {
  std::string gpu_vendor_label = "cpu";  // "nvidia", "amd" or "cpu"
  std::vector<GpuFact> gpus;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint64_t pagefile_bytes = 0;
  std::uint64_t largest_usable_vram_bytes = 0;
  std::uint64_t free_disk_bytes = 0;
  friend bool operator==(const MachineFacts&, const MachineFacts&) = default;
};

// One stored model file: its bare name, where it lies, and the repository
// the store records for it (empty when it has none).
struct InstalledFile {
  std::string name;
  std::string path;
  std::string repository;
  friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};

struct ObservedRoleEntry {
  std::string model_id;
  std::vector<std::string> roles;  // each "front", "agent" or "vision"
  friend bool operator==(const ObservedRoleEntry&, const ObservedRoleEntry&) = default;
};

struct CapabilityHint {
  std::string model_id;
  bool usable_as_front = false;
  bool usable_as_coding_agent = false;
  bool vision = false;
  bool tools = false;
  friend bool operator==(const CapabilityHint&, const CapabilityHint&) = default;
};

struct LocalModelFile {
  std::string file;
  std::string path;
  std::string repository;  // empty for files that do not come from the store
  std::uint64_t bytes = 0;
  friend bool operator==(const LocalModelFile&, const LocalModelFile&) = default;
};

inline constexpr std::string_view kFitRecommended = "recommended";
inline constexpr std::string_view kFitLimited = "limited";
inline constexpr std::string_view kFitPagefile = "pagefile";
inline constexpr std::string_view kFitVerySlow = "very_slow";
inline constexpr std::string_view kFitNotRecommended = "not_recommended";

// The fixed quantities of the memory estimate.
struct FitConstants {
  static constexpr std::uint64_t kMiB = 1048576;
  static constexpr std::uint64_t kGiB = 1073741824;
  static constexpr std::uint64_t load_overhead = 768 * kMiB;
  static constexpr std::uint64_t headroom = 512 * kMiB;
  static constexpr std::uint64_t vram_beyond_file = load_overhead + headroom;  // 1,280 MiB
  // Without a GPU a model reads its active weights from memory for every
  // token: at the memory speed assumed for such a machine (20 GB/s), a
  // model answers at a usable speed (8 tokens a second) up to 2.5 GB of
  // active weights; a larger one is "very_slow".
  static constexpr std::uint64_t cpu_read_bytes_per_second = 20'000'000'000;
  static constexpr std::uint64_t usable_tokens_per_second = 8;
  static constexpr std::uint64_t largest_cpu_active_bytes = cpu_read_bytes_per_second / usable_tokens_per_second;
  static constexpr std::array<std::uint32_t, 5> context_candidates = {8192, 16384, 32768, 65536, 131072};
  static constexpr std::uint32_t context_for_declared_zero = 8192;
  static constexpr std::uint32_t smallest_recommended_context = 8192;
  static constexpr std::uint32_t smallest_costed_context = 1024;
  // MiB of key-value cache per 1024 tokens, by parameter size: at most 2,
  // at most 4, at most 8, above 8 or not a number.
  static constexpr std::array<float, 3> kv_size_limits = {2.0f, 4.0f, 8.0f};
  static constexpr std::array<std::uint32_t, 4> kv_mib_per_1024 = {8, 16, 40, 64};
};

// 0 for "recommended" up to 4 for "not_recommended"; any other text is 0.
int verdict_severity(std::string_view verdict);
// Key-value cache bytes of a context, computed in float and truncated.
std::uint64_t context_memory_bytes(std::uint32_t context, float parameter_billion);
// The bytes of weights a token reads: the file's share of its active
// parameters (a mixture of experts reads a few experts), else the whole file.
std::uint64_t active_weight_bytes(std::uint64_t bytes, float parameter_billion, float active_billion);
// True when, run by the processor alone, the file's active weights are more
// than it reads at a usable speed (`largest_cpu_active_bytes`): the one line
// between "recommended" and "very_slow" on a machine without a GPU, for a
// file and for a profile's models.
bool answers_slowly_on_processor(std::uint64_t bytes, float parameter_billion, float active_billion);
// `active_billion` 0: every parameter is active.
std::string_view judge_fit(std::uint64_t bytes, float parameter_billion, std::uint32_t context,
                           const MachineFacts& machine, float active_billion = 0);

struct ContextFit {
  std::uint32_t context = 0;
  std::string_view fit;
  friend bool operator==(const ContextFit&, const ContextFit&) = default;
};
ContextFit best_context_for_variant(std::uint64_t bytes, float parameter_billion, std::uint32_t declared_context,
                                    const MachineFacts& machine, float active_billion = 0);

// The installed file that is `file` of `repository`: one the store downloaded
// from that repository (the name in any ASCII case), else the first of that
// name that came from no repository (an import, a file a capability record
// names). A file of the same name from another repository is another model:
// hub repositories often share names such as "ggml-model-Q4_K_M.gguf".
const InstalledFile* installed_file_for(std::string_view repository, std::string_view file,
                                        const std::vector<InstalledFile>& installed);

// A reference into model.files. Every model that reaches the ranking has at
// least one variant (the catalog checks refuse one without).
const CatalogVariant& choose_variant(const CatalogModel& model, const MachineFacts& machine,
                                     const std::vector<InstalledFile>& installed, bool prefer_installed,
                                     std::optional<std::uint64_t> size_cap);

// True without a companion; else only when an installed file stands for the
// companion of this model's own repository (a projector of the same name
// from another repository does not count: it belongs to another model).
bool companion_installed(const CatalogModel& model, const std::vector<InstalledFile>& installed);
// The same rule for a companion named by its model's repository and file.
bool companion_installed(std::string_view repository, std::string_view companion_file,
                         const std::vector<InstalledFile>& installed);

// A model ranked for one role: the record a deployment profile shows.
using RoleChoice = CatalogViewRoleModel;

RoleChoice rank_model_for_role(const CatalogModel& model, const MachineFacts& machine,
                               const std::vector<InstalledFile>& installed, bool prefer_installed,
                               std::optional<std::uint64_t> size_cap);

}  // namespace mvd
