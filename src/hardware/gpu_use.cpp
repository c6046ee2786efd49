/*
 * Keeps two process-wide tables, the GPU use entries and the stored assignment, and computes the
 * assignment of models to GPUs. Access goes through change and read, which take the table's lock
 * and turn an exception into a lasting broken mark instead of passing it on. Readers get copies,
 * so no reference into a table leaves its lock. The assignment itself is computed from its
 * arguments without touching either table.
 */
#include "hardware/gpu_use.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/saturating.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kSpareBytes = 536870912;  // 512 MiB

template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
  bool broken = false;
  // Used up by the next change that finds the table unbroken, which then fails before its function
  // runs.
  bool fail_next = false;
};

Guarded<std::vector<GpuUseEntry>>& use_table() {
  static auto* t = new Guarded<std::vector<GpuUseEntry>>();
  return *t;
}

Guarded<std::vector<GpuAssignmentRow>>& assignment() {
  static auto* a = new Guarded<std::vector<GpuAssignmentRow>>();
  return *a;
}

// A change under the lock; a failure inside marks the table broken, and a
// broken table takes no change.
template <class T, class F>
void change(Guarded<T>& g, F f) {
  std::lock_guard lock(g.mutex);
  if (g.broken) return;
  try {
    if (g.fail_next) {
      g.fail_next = false;
      throw std::runtime_error("GPU use table write failed");
    }
    f(g.value);
  } catch (...) {
    // The value may be half changed here, so the mark stays until reset lifts it.
    g.broken = true;
  }
}

// The callback's result type must be default-constructible, since a broken table or a failing
// callback answers with an empty one.
template <class T, class F>
auto read(Guarded<T>& g, F f) -> decltype(f(g.value)) {
  std::lock_guard lock(g.mutex);
  if (g.broken) return {};
  try {
    return f(g.value);
  } catch (...) {
    g.broken = true;
    return {};
  }
}

}  // namespace

void record_model_gpu(std::string_view gpu_id, std::string_view model_key) {
  change(use_table(), [&](auto& t) { t.push_back({std::string(gpu_id), std::string(model_key)}); });
}

void clear_model_gpus(std::string_view model_key) {
  change(use_table(), [&](auto& t) { std::erase_if(t, [&](const GpuUseEntry& e) { return e.model_key == model_key; }); });
}

void record_launch_gpus(std::string_view model_key, const std::vector<std::string>& gpu_ids) {
  // The clear comes first; after the appends it would remove the new entries too.
  clear_model_gpus(model_key);
  for (const auto& id : gpu_ids)
    if (!id.empty()) record_model_gpu(id, model_key);
}

std::vector<std::string> models_on_gpu(std::string_view gpu_id) {
  return read(use_table(), [&](const auto& t) {
    std::vector<std::string> keys;
    for (const auto& e : t)
      if (e.gpu_id == gpu_id) keys.push_back(e.model_key);
    return keys;
  });
}

std::vector<GpuUseEntry> gpu_use_entries() {
  return read(use_table(), [](const auto& t) { return t; });
}

void fail_next_gpu_use_write_for_tests() {
  auto& t = use_table();
  std::lock_guard lock(t.mutex);
  t.fail_next = true;
}

namespace {
template <class T>
void reset(Guarded<T>& g) {
  std::lock_guard lock(g.mutex);
  g.value = {};
  g.broken = false;
  g.fail_next = false;
}
}  // namespace

void reset_gpu_use_for_tests() {
  reset(use_table());
  reset(assignment());
}

// With GPUs of 24 and 8 GiB and models of 10, 6 and 4 GiB, the first goes to the 24 GiB card, the
// second to the 8 GiB card, and the third is stacked on the larger card, which has 14 GiB free
// against 2.
std::vector<GpuAssignmentRow> assign_models_to_gpus(const ModelSizes& models, const std::vector<GpuDevice>& gpus) {
  std::vector<const GpuDevice*> candidates;
  for (const auto& g : gpus)
    if (g.compatible && g.vram_bytes > 0) candidates.push_back(&g);
  if (candidates.empty()) return {};
  // Size and then id fix the order, so the result does not depend on the order in which
  // differently named GPUs were listed.
  std::stable_sort(candidates.begin(), candidates.end(), [](const GpuDevice* a, const GpuDevice* b) {
    if (a->vram_bytes != b->vram_bytes) return a->vram_bytes > b->vram_bytes;
    return a->id < b->id;
  });
  ModelSizes sorted;
  for (const auto& m : models)
    if (!m.first.empty()) sorted.push_back(m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::uint64_t> used(candidates.size(), 0);
  std::vector<bool> holds(candidates.size(), false);
  const auto free_of = [&](std::size_t i) {
    // Stops at 0, because the fallbacks below may put more on a GPU than it holds.
    return candidates[i]->vram_bytes > used[i] ? candidates[i]->vram_bytes - used[i] : 0;
  };
  // The GPU with the most free memory among those `ok` accepts; ties go to the later one.
  const auto best = [&](auto ok) -> std::optional<std::size_t> {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (ok(i) && (!pick || free_of(i) >= free_of(*pick))) pick = i;
    return pick;
  };
  std::vector<GpuAssignmentRow> rows;
  for (const auto& [model, size] : sorted) {
    auto pick = best([&](std::size_t i) {
      return !holds[i] &&
             candidates[i]->vram_bytes >= platform::add_saturating(platform::add_saturating(used[i], size), kSpareBytes);
    });
    // No empty GPU has the room, so take the largest empty one anyway. Once each GPU holds a
    // model, the next line stacks on the one with the most free memory. As there is at least one
    // candidate, pick is set by then.
    if (!pick) pick = best([&](std::size_t i) { return !holds[i]; });
    if (!pick) pick = best([](std::size_t) { return true; });
    const auto& g = *candidates[*pick];
    holds[*pick] = true;
    used[*pick] = platform::add_saturating(used[*pick], size);
    rows.push_back({model, g.id, g.name, g.backend.empty() ? "cuda" : g.backend, g.device_index});
  }
  return rows;
}

void refresh_gpu_model_assignment(const ModelSizes& models, const std::vector<GpuDevice>& gpus) {
  // Computed before the lock is taken, so readers do not wait for it and an exception here does
  // not mark the stored table broken.
  auto rows = assign_models_to_gpus(models, gpus);
  change(assignment(), [&](auto& a) { a = std::move(rows); });
}

std::vector<GpuAssignmentRow> stored_gpu_assignment() {
  return read(assignment(), [](const auto& a) { return a; });
}

bool gpu_names_match(std::string_view a, std::string_view b) { return alnum_lower_key(a) == alnum_lower_key(b); }

}  // namespace mvd
