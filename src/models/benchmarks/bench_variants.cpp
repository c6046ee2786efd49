/*
 * Turns the GPU inventory, the Vulkan device list and the model's file size into an ordered plan
 * of variants, then turns one variant into server arguments and an environment variable. The
 * standard plan varies only the context on one GPU, while the advanced plan adds backends, other
 * GPUs, a saved placement and tensor splits, in that order. Tuning variants are derived from a
 * given base. Arguments and environment belong together: the environment limits which devices the
 * server sees, and the arguments number them from 0 within that limit. Nothing here keeps state
 * between calls.
 */
#include "models/benchmarks/bench_variants.hpp"

#include <limits>

#include "hardware/gpu_use.hpp"
#include "hardware/multi_gpu.hpp"
#include "platform/saturating.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::uint64_t kEightGiB = std::uint64_t{1} << 33;
constexpr std::size_t kAdvancedLimit = 5;

// Any backend word other than "vulkan" falls back to "cuda".
std::string variant_backend(const GpuDevice& gpu) { return gpu.backend == "vulkan" ? "vulkan" : "cuda"; }

// The two lists share no identifier here, so devices are paired by name through gpu_names_match.
bool in_vulkan_list(const GpuDevice& gpu, const VulkanDevices& vulkan) {
  for (const auto& d : vulkan)
    if (gpu_names_match(gpu.name, d.name)) return true;
  return false;
}

const GpuDevice* gpu_with_id(const std::vector<GpuDevice>& inventory, std::string_view id) {
  for (const auto& g : inventory)
    if (g.id == id) return &g;
  return nullptr;
}

std::optional<std::size_t> first_usable(const std::vector<GpuDevice>& inventory, const VulkanDevices& vulkan) {
  for (std::size_t i = 0; i < inventory.size(); ++i)
    if (bench_gpu_usable(inventory[i], vulkan)) return i;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string joined_numbers(const std::vector<std::uint32_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

// The ids keep the order of the GPUs passed in; tensor_split must follow that same order, since
// shares are matched to devices by position. Batch, cache, flash and thread settings stay at the
// defaults of BenchVariant.
BenchVariant new_bench_variant(std::string backend, const std::vector<GpuDevice>& gpus, std::uint32_t context,
                               std::uint32_t gpu_layers, std::string split_mode, std::vector<std::uint32_t> tensor_split,
                               std::string kind) {
  BenchVariant v;
  v.backend = std::move(backend);
  std::vector<std::string> names;
  for (const auto& g : gpus) {
    v.gpu_ids.push_back(g.id);
    names.push_back(short_gpu_name(g.name));
  }
  v.label = joined(names, " + ");
  v.split_mode = std::move(split_mode);
  v.tensor_split = std::move(tensor_split);
  v.kind = std::move(kind);
  v.context = context;
  v.gpu_layers = gpu_layers;
  return v;
}

bool bench_gpu_usable(const GpuDevice& gpu, const VulkanDevices& vulkan) {
  if (is_intel_gpu(gpu.vendor, gpu.name)) return false;
  return gpu.compatible || in_vulkan_list(gpu, vulkan);
}

// The memory a GPU needs for the high layer count: 55 % of the file plus 512 MiB. A 10 GiB file
// gives 5.5 + 0.5 = 6 GiB. The product is capped before multiplying, because a wrapped value would
// make a huge file look small.
std::uint64_t bench_full_offload_threshold(std::uint64_t file_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = file_size > kMax / 55 ? kMax : file_size * 55;
  return platform::add_saturating(product / 100, 536870912);
}

// For that 10 GiB file, an 8 GiB card gets 64 layers and a 4 GiB card gets 24.
std::uint32_t bench_gpu_layers(const GpuDevice& gpu, std::uint64_t file_size) {
  return gpu.vram_bytes >= bench_full_offload_threshold(file_size) ? 64 : 24;
}

// The index first must be a valid, usable entry, as first_usable returns; the scan starts after
// it. With equal memory the later GPU wins.
std::size_t largest_usable_gpu(const std::vector<GpuDevice>& inventory, std::size_t first,
                               const VulkanDevices& vulkan) {
  std::size_t best = first;
  for (std::size_t i = first + 1; i < inventory.size(); ++i)
    if (bench_gpu_usable(inventory[i], vulkan) && inventory[i].vram_bytes >= inventory[best].vram_bytes) best = i;
  return best;
}

std::vector<BenchVariant> standard_bench_plan(const std::vector<GpuDevice>& inventory, const VulkanDevices& vulkan,
                                              std::uint64_t file_size) {
  std::vector<BenchVariant> plan;
  const auto first = first_usable(inventory, vulkan);
  if (!first) return plan;
  const GpuDevice& g = inventory[largest_usable_gpu(inventory, *first, vulkan)];
  const auto layers = bench_gpu_layers(g, file_size);
  std::vector<std::uint32_t> contexts{8192};
  // Only files under 4 GiB get a second run with the doubled context; at exactly 4 GiB the plan
  // keeps one variant.
  if (file_size < kFourGiB) contexts.push_back(16384);
  for (const auto context : contexts)
    plan.push_back(new_bench_variant(variant_backend(g), {g}, context, layers, "none", {}, "standard"));
  return plan;
}

std::vector<BenchVariant> advanced_bench_plan(const std::vector<GpuDevice>& inventory, const VulkanDevices& vulkan,
                                              std::uint64_t file_size, const std::optional<SavedPlacement>& saved) {
  std::vector<BenchVariant> plan;
  if (const auto first = first_usable(inventory, vulkan)) {
    const GpuDevice& g = inventory[largest_usable_gpu(inventory, *first, vulkan)];
    const auto layers = bench_gpu_layers(g, file_size);
    // A GPU that is not marked "vulkan" but also appears in the Vulkan list is planned twice, once
    // per backend, so the two can be compared on the same card.
    if (g.backend != "vulkan") plan.push_back(new_bench_variant("cuda", {g}, 8192, layers, "none", {}, "baseline"));
    if (in_vulkan_list(g, vulkan))
      plan.push_back(new_bench_variant("vulkan", {g}, 8192, layers, "none", {}, "baseline"));
  }

  const auto threshold = bench_full_offload_threshold(file_size);
  for (const auto& g : inventory) {
    if (is_intel_gpu(g.vendor, g.name)) continue;
    const auto backend = variant_backend(g);
    bool planned = false;
    // Skips the GPU already covered by a baseline on the same backend; the comparison is against
    // the whole id list, so a multi-GPU variant containing this GPU does not count.
    for (const auto& v : plan)
      if (v.gpu_ids == std::vector<std::string>{g.id} && v.backend == backend) planned = true;
    if (planned || g.vram_bytes < threshold) continue;
    plan.push_back(new_bench_variant(backend, {g}, 8192, 64, "none", {}, "placement"));
  }

  // Later reads of saved rely on this flag: it is true only when a placement exists, so the
  // pointer-style access is valid.
  const bool multi = saved && saved->mode == "multi";
  if (multi) {
    bool planned = false;
    for (const auto& v : plan)
      if (v.gpu_ids == saved->gpu_ids && v.tensor_split == saved->tensor_split && v.gpu_layers == saved->gpu_layers)
        planned = true;
    std::vector<GpuDevice> gpus;
    for (const auto& id : saved->gpu_ids)
      if (const GpuDevice* d = gpu_with_id(inventory, id)) gpus.push_back(*d);
    // A saved placement is dropped when one of its GPUs is no longer in the inventory, since the
    // remaining GPUs would no longer line up with its shares.
    if (!planned && gpus.size() == saved->gpu_ids.size()) {
      // The saved context can raise the test above 8192 but not lower it.
      const std::uint32_t context = saved->context_tokens > 8192 ? saved->context_tokens : 8192;
      plan.push_back(new_bench_variant("vulkan", gpus, context, saved->gpu_layers, saved->split_mode,
                                       saved->tensor_split, "baseline"));
    }
  }

  if (file_size >= kEightGiB) {
    if (const auto pair = cuda_gpu_pair(inventory)) {
      std::uint32_t layers = 24;
      // Saved layers are clamped to 1..64, the range bench_launch_args accepts; 0 becomes 1 and 99
      // becomes 64.
      if (multi) layers = saved->gpu_layers < 1 ? 1 : (saved->gpu_layers > 64 ? 64 : saved->gpu_layers);
      // Relative shares for the pair: 50/50, 55/45 and 60/40. A split already planned with the
      // same layer count, for instance by the saved placement, is not repeated.
      const std::vector<std::vector<std::uint32_t>> splits{{1, 1}, {11, 9}, {3, 2}};
      for (const auto& split : splits) {
        bool planned = false;
        for (const auto& v : plan)
          if (v.tensor_split == split && v.gpu_layers == layers) planned = true;
        if (!planned) plan.push_back(new_bench_variant("vulkan", *pair, 8192, layers, "layer", split, "split"));
      }
    }
  }

  // Cuts from the end, so the order of the steps above is the priority. With two baselines, one
  // placement and the saved variant, only the 1:1 split still fits.
  if (plan.size() > kAdvancedLimit) plan.resize(kAdvancedLimit);
  return plan;
}

// Each variant changes one group of settings from the base, so a difference in speed can be traced
// to that group.
std::vector<BenchVariant> tuning_variants(const BenchVariant& base) {
  BenchVariant flash = base;
  flash.kind = "tuning";
  flash.flash_attn = "on";
  BenchVariant cache = base;
  cache.kind = "tuning";
  cache.cache_type_k = "q8_0";
  cache.cache_type_v = "q8_0";
  BenchVariant batch = base;
  batch.kind = "tuning";
  batch.batch = 1024;
  batch.ubatch = 256;
  return {flash, cache, batch};
}

// Copies placement, context and layers only; the tuning settings return to their defaults.
BenchVariant variant_from_record(const BenchRecord& record) {
  BenchVariant v;
  v.backend = record.backend;
  v.gpu_ids = record.gpu_ids;
  v.label = record.label;
  v.context = record.context;
  v.split_mode = record.split_mode;
  v.tensor_split = record.tensor_split;
  v.gpu_layers = record.gpu_layers;
  v.kind = "winner";
  return v;
}

// Empty settings keep their place between separators, so a single GPU with 64 layers reads
// "|none||ngl64". Changing the order or the tags gives the same settings a different key.
std::string bench_tuning_key(const BenchVariant& v) {
  std::string key = v.backend;
  key += '|' + joined(v.gpu_ids, "+");
  key += '|' + v.split_mode;
  key += '|' + joined_numbers(v.tensor_split);
  key += "|ngl" + std::to_string(v.gpu_layers);
  key += "|fa" + v.flash_attn;
  key += "|kv" + v.cache_type_k + "/" + v.cache_type_v;
  key += "|b" + std::to_string(v.batch);
  key += "|t" + std::to_string(v.threads);
  key += "|fit" + v.fit;
  key += "|ctx" + std::to_string(v.context);
  return key;
}

BenchLaunchArgs bench_launch_args(const BenchVariant& v) {
  // A refusal carries an empty argument list and a word naming the failed check, so no partly
  // built list leaves the function.
  const auto refuse = [](std::string word) { return BenchLaunchArgs{{}, std::move(word)}; };
  if (v.backend != "cuda" && v.backend != "vulkan") return refuse("backend");
  if (v.context < 512 || v.gpu_layers < 1 || v.gpu_layers > 64) return refuse("bounds");
  const bool several = v.gpu_ids.size() >= 2;
  std::vector<std::string> a{"--ctx-size",   std::to_string(v.context), "--n-gpu-layers", std::to_string(v.gpu_layers),
                             "--split-mode", several ? v.split_mode : "none", "--fit", v.fit == "on" ? "on" : "off"};
  if (several) {
    // Several GPUs need one non-zero share each and a real split mode; a single GPU skips this and
    // is always launched with "none".
    bool split_ok = v.tensor_split.size() == v.gpu_ids.size() &&
                    (v.split_mode == "row" || v.split_mode == "tensor" || v.split_mode == "layer");
    for (const auto share : v.tensor_split)
      if (share == 0) split_ok = false;
    if (!split_ok) return refuse("split");
    std::vector<std::string> devices;
    // Names are positions among the visible devices, not system indices: GPUs at Vulkan indices 2
    // and 0 become Vulkan0 and Vulkan1 once bench_launch_env has set the list "2,0".
    for (std::size_t i = 0; i < v.gpu_ids.size(); ++i) devices.push_back("Vulkan" + std::to_string(i));
    a.insert(a.end(), {"--tensor-split", joined_numbers(v.tensor_split), "--device", joined(devices, ","),
                       "--main-gpu", "0"});
  }
  if (!v.flash_attn.empty() && v.flash_attn != "on" && v.flash_attn != "off") return refuse("flash");
  if (!v.flash_attn.empty()) a.insert(a.end(), {"--flash-attn", v.flash_attn});
  for (const auto& [flag, type] : {std::pair<const char*, const std::string&>{"--cache-type-k", v.cache_type_k},
                                   std::pair<const char*, const std::string&>{"--cache-type-v", v.cache_type_v}}) {
    if (!type.empty() && type != "q8_0" && type != "f16") return refuse("cache");
    if (!type.empty()) a.insert(a.end(), {flag, type});
  }
  // A batch of 0 leaves both flags out and ubatch unchecked. Otherwise ubatch must lie in
  // 1..batch, as with 256 and 1024.
  if (v.batch != 0) {
    if (v.ubatch < 1 || v.ubatch > v.batch) return refuse("batch");
    a.insert(a.end(), {"--batch-size", std::to_string(v.batch), "--ubatch-size", std::to_string(v.ubatch)});
  }
  if (v.threads > 0) a.insert(a.end(), {"--threads", std::to_string(v.threads)});
  // Runs last so that it sees the complete list, values as well as flags.
  if (launch_args_unsafe(a)) return refuse("unsafe");
  return BenchLaunchArgs{std::move(a), {}};
}

// Compares whole arguments; the prefix tests catch a flag written together with its value.
bool launch_args_unsafe(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    const std::string_view a = arg;
    if (a == "--mmap" || a == "--load-mode" || a == "4070" || a == "1080") return true;
    if (a.starts_with("--mmap=") || a.starts_with("--load-mode=")) return true;
  }
  return false;
}

// Returns one variable's name and value. Vulkan indices follow the order of gpu_ids, which keeps
// them aligned with the tensor split.
std::pair<std::string, std::string> bench_launch_env(const BenchVariant& v, const std::vector<GpuDevice>& inventory,
                                                     const VulkanDevices& vulkan) {
  if (v.backend == "vulkan") {
    std::vector<std::string> indices;
    for (const auto& id : v.gpu_ids) {
      const GpuDevice* g = gpu_with_id(inventory, id);
      if (!g) continue;
      for (const auto& d : vulkan)
        if (gpu_names_match(g->name, d.name)) {
          indices.push_back(std::to_string(d.index));
          break;
        }
    }
    return {"GGML_VK_VISIBLE_DEVICES", joined(indices, ",")};
  }
  // CUDA uses only the first id, and falls back to device "0" when there is none or the inventory
  // lacks it.
  const GpuDevice* g = v.gpu_ids.empty() ? nullptr : gpu_with_id(inventory, v.gpu_ids.front());
  return {"CUDA_VISIBLE_DEVICES", g ? std::to_string(g->device_index) : "0"};
}

}  // namespace mvd
