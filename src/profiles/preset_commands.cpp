/*
 * Serves the preset list commands on top of PresetFile. Each writing function checks its input
 * before it saves, and ends in save_and_answer, which builds the views from the file just saved;
 * TRY hands a failed load or save back as the command's own error. The functions take no hold on
 * the configuration themselves: bind_preset_commands wraps the ones that save in outside_change,
 * so code calling them directly has to arrange that exclusion itself.
 */
#include "profiles/preset_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "hardware/placement_store.hpp"
#include "profiles/preset_hints.hpp"
#include "profiles/preset_store.hpp"
#include "records/unicode_space.hpp"
#include "runtime/config_change_gate.hpp"

namespace mvd {
namespace {

constexpr std::string_view kCreateBlank = "Indiquez un nom et un modèle. Le fichier n’est pas copié.";
constexpr std::string_view kUpdateBlank = "Indiquez un nom et un modèle.";
constexpr std::string_view kNameBlank = "Le nom est vide.";
constexpr std::string_view kNotFound = "Préréglage introuvable.";
constexpr std::string_view kNoAgent = "Aucun modèle Agent configuré. Rien n’a été enregistré.";
constexpr std::string_view kNoModelFile = "Le fichier du modèle est introuvable. Rien n’a été enregistré.";
constexpr std::string_view kKeptNote = "Résultats de benchmark conservés pour ce placement.";

using Views = std::vector<PresetView>;

// Measures and calibration records are read again at each call, so an answer reflects results
// recorded since the last one.
Views answer(const PresetFile& file) {
  return build_preset_views(file.presets, file.active_id, load_measure_rows(), load_all_calibration_records());
}

// The views are built only once the save has succeeded, from the same object, without reading the
// file back.
Result<Views> save_and_answer(const PresetFile::Loaded& loaded) {
  TRY(PresetFile::save(loaded.path, loaded.file));
  return answer(loaded.file);
}

// The pointer leads into the preset vector: adding or erasing a preset can invalidate it.
AgentPreset* find_preset(PresetFile& file, const std::string& id) {
  const auto it = std::find_if(file.presets.begin(), file.presets.end(), [&](const AgentPreset& p) { return p.id == id; });
  return it == file.presets.end() ? nullptr : &*it;
}

bool offloads_experts(std::uint32_t moe_layers, bool moe_all) { return moe_layers != 0 || moe_all; }

// stat follows links, so a link to a regular file passes; a folder or a missing path does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Views> agent_presets_get() {
  auto loaded = TRY(PresetFile::load());
  return answer(loaded.file);
}

Result<Views> agent_preset_create(AgentPreset preset) {
  auto loaded = TRY(PresetFile::load());
  if (is_blank(preset.name) || is_blank(preset.model_file)) return fail(std::string(kCreateBlank));
  // Whatever id the caller sent is replaced, and the new one is chosen from the list before this
  // preset joins it.
  preset.id = next_preset_id(loaded.file.presets);
  preset.name = std::string(trim_unicode_space(preset.name));
  // Done before the push, since the move below empties `preset`. A new preset becomes active only
  // when none was.
  if (loaded.file.active_id.empty()) loaded.file.active_id = preset.id;
  loaded.file.presets.push_back(std::move(preset));
  return save_and_answer(loaded);
}

Result<Views> agent_preset_update(AgentPreset preset) {
  auto loaded = TRY(PresetFile::load());
  if (is_blank(preset.name) || is_blank(preset.model_file)) return fail(std::string(kUpdateBlank));
  AgentPreset* old = find_preset(loaded.file, preset.id);
  if (!old) return fail(std::string(kNotFound));
  // The test note holds only for the same model and the same expert offload. Changing gpu_layers
  // keeps it; taking cpu_moe_layers from 0 to 8 clears it. The note sent by the caller is ignored
  // either way.
  const bool keeps = old->cpu_moe_layers == preset.cpu_moe_layers && old->cpu_moe_all == preset.cpu_moe_all &&
                     model_file_key(old->model_file) == model_file_key(preset.model_file);
  preset.tested_note = keeps ? old->tested_note : std::string();
  preset.name = std::string(trim_unicode_space(preset.name));
  *old = std::move(preset);
  return save_and_answer(loaded);
}

Result<Views> agent_preset_rename(const std::string& id, const std::string& name) {
  auto loaded = TRY(PresetFile::load());
  if (is_blank(name)) return fail(std::string(kNameBlank));
  AgentPreset* p = find_preset(loaded.file, id);
  if (!p) return fail(std::string(kNotFound));
  p->name = std::string(trim_unicode_space(name));
  return save_and_answer(loaded);
}

Result<Views> agent_preset_duplicate(const std::string& id) {
  auto loaded = TRY(PresetFile::load());
  const AgentPreset* p = find_preset(loaded.file, id);
  if (!p) return fail(std::string(kNotFound));
  // Copied before the push, because a growing vector may move its elements and leave `p` dangling.
  // The copy keeps the test note and does not become active.
  AgentPreset copy = *p;
  copy.id = next_preset_id(loaded.file.presets);
  copy.name += " copie";
  loaded.file.presets.push_back(std::move(copy));
  return save_and_answer(loaded);
}

Result<Views> agent_preset_delete(const std::string& id) {
  auto loaded = TRY(PresetFile::load());
  auto& list = loaded.file.presets;
  const auto before = list.size();
  std::erase_if(list, [&](const AgentPreset& p) { return p.id == id; });
  // An unchanged size means that no preset had this id, and nothing is saved.
  if (list.size() == before) return fail(std::string(kNotFound));
  // The first remaining preset takes over from a deleted active one. With none left the id becomes
  // empty, which lets the next created preset become active.
  if (loaded.file.active_id == id) loaded.file.active_id = list.empty() ? std::string() : list.front().id;
  return save_and_answer(loaded);
}

Result<Views> agent_preset_save_current(const std::string& name) {
  if (is_blank(name)) return fail(std::string(kNameBlank));
  auto loaded = TRY(PresetFile::load());
  const auto instances = load_instance_records();
  if (instances.empty()) return fail(std::string(kNoAgent));
  const auto agent = std::find_if(instances.begin(), instances.end(), [](const InstanceRecord& i) {
    return std::find(i.roles.begin(), i.roles.end(), "agent") != i.roles.end();
  });
  // Without an agent the first instance is taken; front() relies on the empty list having been
  // refused above.
  const InstanceRecord& chosen = agent != instances.end() ? *agent : instances.front();
  if (is_blank(chosen.model_file) || !is_regular_file(chosen.model_file)) return fail(std::string(kNoModelFile));

  const std::string key = model_file_key(chosen.model_file);
  const bool moe = offloads_experts(chosen.cpu_moe_layers, chosen.cpu_moe_all);
  const auto rows = load_measure_rows();
  // A certified row counts when its model and expert offload are the instance's. GPU layers are
  // compared only without expert offload: an instance at 40 layers with 8 expert layers on the CPU
  // matches a row at 99 layers, but with no offload the row must also say 40.
  const bool measured = std::any_of(rows.begin(), rows.end(), [&](const MeasureRow& r) {
    return r.certified && r.cpu_moe_layers == chosen.cpu_moe_layers && r.cpu_moe_all == chosen.cpu_moe_all &&
           (moe || r.gpu_layers == chosen.gpu_layers) && model_file_key(r.model_path) == key;
  });
  // The active preset is left alone, even when there is none.
  loaded.file.presets.push_back(preset_from_instance(chosen, std::string(trim_unicode_space(name)),
                                                     measured ? std::string(kKeptNote) : std::string(),
                                                     loaded.file.presets));
  return save_and_answer(loaded);
}

// A write of the preset file runs outside any preset or role change, which
// would otherwise write back the file it read and lose this one.
template <typename F>
Result<Views> outside_change(F&& write) {
  // Named so that the hold lasts until write() has returned; an unnamed temporary would be
  // released before the write began. When the hold is refused, write() does not run.
  const auto hold = TRY(ConfigWriteHold::take());
  return write();
}

void bind_preset_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  // Bound without a hold, so the list can still be read during a preset or role change.
  r.bind("agent_presets_get", [] { return agent_presets_get(); });
  // Capturing by reference is sound here and below because outside_change runs the lambda before
  // it returns, while the arguments are still alive.
  r.bind("agent_preset_create", [](AgentPreset p) { return outside_change([&] { return agent_preset_create(std::move(p)); }); },
         arg<AgentPreset>("preset"));
  r.bind("agent_preset_update", [](AgentPreset p) { return outside_change([&] { return agent_preset_update(std::move(p)); }); },
         arg<AgentPreset>("preset"));
  r.bind("agent_preset_rename", [](std::string id, std::string name) { return outside_change([&] { return agent_preset_rename(id, name); }); },
         arg<std::string>("id"), arg<std::string>("name"));
  r.bind("agent_preset_duplicate", [](std::string id) { return outside_change([&] { return agent_preset_duplicate(id); }); }, arg<std::string>("id"));
  r.bind("agent_preset_delete", [](std::string id) { return outside_change([&] { return agent_preset_delete(id); }); }, arg<std::string>("id"));
  r.bind("agent_preset_save_current", [](std::string name) { return outside_change([&] { return agent_preset_save_current(name); }); },
         arg<std::string>("name"));
}

}  // namespace mvd
