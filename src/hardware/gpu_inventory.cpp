/*
 * Builds the GPU list in stages: devices from the NVIDIA management library come first, adapters
 * from the machine profile are appended, and cards refused for "compute" may then be switched to
 * the Vulkan backend by name. Each stage reads what the earlier ones left in the list, so their
 * order matters for ids, duplicate suppression and the rescue. Package facts come through a lookup
 * in a mutex-guarded slot, and the Vulkan listing stays in a second guarded slot after its first
 * run. The split flag and the driver status are worked out last, from the finished list.
 */
#include "hardware/gpu_inventory.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "hardware/gpu_use.hpp"
#include "hardware/machine_profile.hpp"
#include "hardware/nvidia_smi.hpp"
#include "platform/nvml.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/saturating.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kSplitMarginBytes = 536870912;  // 512 MiB
constexpr std::chrono::milliseconds kListingLimit{3000};
constexpr std::size_t kListingStreamCap = 1u << 20;

std::mutex lookup_mutex;
// Allocated once and not deleted, so the slot outlives static destruction at exit. Callers hold
// lookup_mutex for as long as they use the reference.
RuntimePackageLookup& lookup_slot() {
  static auto* l = new RuntimePackageLookup();
  return *l;
}

RuntimePackageFacts package_facts() {
  RuntimePackageLookup lookup;
  {
    // Just the copy is made under the lock. The lookup runs after its release, so a slow one does
    // not hold up an install and one that installs another lookup does not deadlock.
    std::lock_guard lock(lookup_mutex);
    lookup = lookup_slot();
  }
  if (!lookup) return {};
  try {
    return lookup();
  } catch (...) {
    return {};  // a package that cannot be read counts as absent
  }
}

// The runs of ASCII digits as numbers; a run that overflows 32 bits is dropped.
std::vector<std::uint32_t> digit_runs(std::string_view text) {
  std::vector<std::uint32_t> runs;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (v > UINT32_MAX) {
        overflow = true;
        v = UINT32_MAX;  // keeps the multiplication in range; the run is dropped
      }
    }
    if (!overflow) runs.push_back(static_cast<std::uint32_t>(v));
  }
  return runs;
}

// Takes one optional plus sign and then nothing but digits: "+3" gives 3, while "", "+", "-1" and
// "3a" give none. Checking the range after each digit keeps v from overflowing 64 bits however
// long the text is.
std::optional<std::uint32_t> read_index(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<RuntimeVulkanDevice> list_runtime_vulkan_devices() {
  const auto facts = package_facts();
  if (!facts.amd_executable) return {};
  platform::BoundedRun run;
  run.limit = kListingLimit;
  run.max_out = kListingStreamCap;
  run.max_err = kListingStreamCap;
  const auto out = platform::run_bounded(platform::ProcessSpec::of(facts.amd_executable->string(), {"--list-devices"}), run);
  // A listing that hangs or floods is no listing: it cannot be trusted whole.
  if (!out.started || out.timed_out || out.out_truncated || out.err_truncated) return {};
  std::string text = platform::decode_utf8_lossy(out.out);
  // Both streams are parsed as one text; this newline keeps an unfinished last line of the first
  // from merging with the first line of the second.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += platform::decode_utf8_lossy(out.err);
  return parse_vulkan_device_lines(text);
}

bool has_vendor(const std::vector<GpuDevice>& gpus, std::string_view vendor) {
  return std::any_of(gpus.begin(), gpus.end(), [&](const GpuDevice& g) { return g.vendor == vendor; });
}

// Together with accept this keeps the three fields in step: after either call a device has a
// reason or a backend, not both.
void refuse(GpuDevice& d, std::string reason) {
  d.compatible = false;
  d.reason = std::move(reason);
  d.backend.clear();
}

void accept(GpuDevice& d, std::string backend) {
  d.compatible = true;
  d.reason.clear();
  d.backend = std::move(backend);
}

// The first failing check names the reason, in the order compute, package, driver. That order has
// an effect later, since collect_gpu_inventory offers the Vulkan rescue for "compute" alone. A
// blank driver text has the status "unknown" and so does not refuse the card.
GpuDevice nvml_device(const platform::NvmlInventoryDevice& n, const std::string& driver, const RuntimePackageFacts& facts) {
  GpuDevice d;
  d.id = "nvidia-" + std::to_string(n.index);
  d.vendor = "nvidia";
  d.name = n.name;
  d.vram_bytes = n.total_bytes;
  d.vram_free_bytes = n.free_bytes;
  d.compute_capability = std::to_string(n.capability_major) + "." + std::to_string(n.capability_minor);
  d.driver = driver;
  d.device_index = n.index;
  // The capability is wrapped as a CSV row, for example "0, 8.6", so that the parser's own rule
  // decides whether the card qualifies.
  if (!parse_nvidia_smi_csv("0, " + d.compute_capability)) refuse(d, "compute");
  else if (!facts.holds("nvidia")) refuse(d, "package");
  else if (nvidia_driver_status(driver) == "too_old") refuse(d, "driver");
  else accept(d, "cuda");
  return d;
}

// One DRM adapter, or none for an NVIDIA adapter when one is listed already.
std::optional<GpuDevice> adapter_device(const DxgiAdapter& a, const std::vector<GpuDevice>& listed,
                                        const std::string& driver, const RuntimePackageFacts& facts) {
  // The number in the id counts the devices listed so far, whatever their vendor: an AMD adapter
  // found after two NVIDIA cards becomes "amd-2".
  const auto n = static_cast<std::uint32_t>(listed.size());
  GpuDevice d;
  d.vendor = a.vendor;
  d.id = a.vendor + "-" + std::to_string(n);
  d.name = a.name;
  // An unknown memory size becomes 0, and assign_models_to_gpus leaves out GPUs with 0 bytes.
  d.vram_bytes = a.dedicated_vram_bytes.value_or(0);
  if (a.vendor == "amd") {
    if (facts.holds("amd")) accept(d, "amd");
    else refuse(d, "package");
  } else if (a.vendor == "intel") {
    refuse(d, "package");
  } else if (a.vendor == "nvidia") {
    // The list also holds adapters added earlier in the same pass, so when the library reports no
    // device, at most one NVIDIA adapter gets in.
    if (has_vendor(listed, "nvidia")) return std::nullopt;
    // This reason keeps the card eligible for the Vulkan rescue, which also replaces the device
    // index set below.
    refuse(d, "compute");
    d.driver = driver;
    d.device_index = n;
  } else {
    return std::nullopt;
  }
  return d;
}

}  // namespace

bool RuntimePackageFacts::holds(std::string_view backend) const {
  return std::find(backends.begin(), backends.end(), backend) != backends.end();
}

void install_runtime_package_lookup(RuntimePackageLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  lookup_slot() = std::move(lookup);
}

// Runs are compared from the left and a missing run counts as 0. "580.95.05" gives 580, 95, 5
// against 580, 0, 0 and is compatible, while "575.64" loses on the first run. Text that is not
// blank but has no usable digits is "too_old".
std::string nvidia_driver_status(std::string_view driver) {
  if (trim_white_space(driver).empty()) return "unknown";
  const auto have = digit_runs(driver);
  const auto need = digit_runs(kDriverMinimum);
  if (have.empty() || need.empty()) return "too_old";
  for (std::size_t i = 0; i < std::max(have.size(), need.size()); ++i) {
    const std::uint32_t h = i < have.size() ? have[i] : 0;
    const std::uint32_t n = i < need.size() ? need[i] : 0;
    if (h != n) return h > n ? "compatible" : "too_old";
  }
  return "compatible";
}

// Spaces, punctuation and non-ASCII bytes are dropped, so "GeForce GTX 1080" and "geforce-gtx1080"
// both give "geforcegtx1080".
std::string alnum_lower_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') key += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

bool single_model_split(const std::vector<GpuDevice>& gpus) {
  std::vector<const GpuDevice*> vulkan;
  // 128 bits, because the sum of the sizes and the product with 1024 below may pass 64 bits.
  unsigned __int128 sum = 0;
  for (const auto& g : gpus)
    if (g.compatible && g.backend == "vulkan") {
      vulkan.push_back(&g);
      sum += g.vram_bytes;
    }
  // The zero test also protects the division below.
  if (vulkan.size() < 2 || sum == 0) return false;
  for (const auto* g : vulkan) {
    // Integer share of 1024: cards of 8 and 24 GiB get weights 256 and 768.
    const auto weight = static_cast<unsigned __int128>(g->vram_bytes) * 1024 / sum;
    const std::uint64_t need = platform::add_saturating(static_cast<std::uint64_t>(weight), kSplitMarginBytes);
    if (g->vram_bytes < need) return false;
  }
  return true;
}

// "Vulkan0: Card A (8192 MiB)" gives index 0 and the name "Card A". A line without the prefix, a
// colon, a valid index or a name is skipped, and the remaining lines still count.
std::vector<RuntimeVulkanDevice> parse_vulkan_device_lines(std::string_view text) {
  std::vector<RuntimeVulkanDevice> out;
  for (std::size_t start = 0; start < text.size();) {
    const auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    line = trim_white_space(line);
    if (!line.starts_with("Vulkan")) continue;
    line.remove_prefix(6);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto index = read_index(trim_white_space(line.substr(0, colon)));
    if (!index) continue;
    std::string_view name = line.substr(colon + 1);
    // Without a parenthesis find gives npos, and substr then takes the whole rest of the line.
    name = trim_white_space(name.substr(0, name.find('(')));
    if (name.empty()) continue;
    out.push_back({*index, std::string(name)});
  }
  return out;
}

namespace {

struct KeptListing {
  // Held across the listing's run: concurrent first callers wait for it.
  std::mutex mutex;
  // No value means the listing has not run yet; an empty vector means it ran and gave nothing, so
  // it is not repeated.
  std::optional<std::vector<RuntimeVulkanDevice>> devices;
};

KeptListing& kept_listing() {
  static auto* k = new KeptListing();
  return *k;
}

}  // namespace

std::vector<RuntimeVulkanDevice> runtime_vulkan_devices() {
  auto& kept = kept_listing();
  std::lock_guard lock(kept.mutex);
  if (!kept.devices) {
    try {
      kept.devices = list_runtime_vulkan_devices();
    } catch (...) {
      kept.devices.emplace();  // kept empty: the listing is not tried again
    }
  }
  return *kept.devices;
}

void reset_runtime_vulkan_devices_for_tests() {
  auto& kept = kept_listing();
  std::lock_guard lock(kept.mutex);
  kept.devices.reset();
}

GpuInventory collect_gpu_inventory() {
  GpuInventory inv;
  // One copy of the facts is used to judge the devices of this pass, so a lookup installed
  // meanwhile does not split them between two package states.
  const auto facts = package_facts();
  const auto nvml = platform::nvml_inventory();
  for (const auto& n : nvml.devices) inv.gpus.push_back(nvml_device(n, nvml.driver, facts));
  for (const auto& a : detect_machine_profile().adapters)
    if (auto d = adapter_device(a, inv.gpus, nvml.driver, facts)) inv.gpus.push_back(std::move(*d));

  const auto vulkan = runtime_vulkan_devices();  // on the first inventory, needed or not
  // The Vulkan listing comes from the amd build, so that package must be present even though the
  // cards rescued here are NVIDIA ones.
  if (facts.holds("amd"))
    for (auto& g : inv.gpus) {
      if (g.compatible || g.vendor != "nvidia" || g.reason != "compute") continue;
      const std::string key = alnum_lower_key(g.name);
      const auto match = std::find_if(vulkan.begin(), vulkan.end(),
                                      [&](const RuntimeVulkanDevice& v) { return alnum_lower_key(v.name) == key; });
      if (match == vulkan.end()) continue;
      accept(g, "vulkan");
      // The index now counts in the runtime's Vulkan listing while the id keeps its old number, so
      // "nvidia-0" may end up with device index 1.
      g.device_index = match->index;
    }

  for (auto& g : inv.gpus) g.active_models = models_on_gpu(g.id);
  inv.driver_installed = nvml.driver;
  inv.driver_status = has_vendor(inv.gpus, "nvidia") ? nvidia_driver_status(nvml.driver) : "unknown";
  // Must follow the rescue, because only devices whose backend is "vulkan" count towards a split.
  inv.single_model_split = single_model_split(inv.gpus);
  return inv;
}

GpuInventory fallback_gpu_inventory() {
  GpuInventory inv;
  inv.single_model_split = true;
  return inv;
}

}  // namespace mvd
