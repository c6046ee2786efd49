/*
 * Keeps the preset file: loads it, saves it and, on a first start, builds one or two presets from
 * the configured instances. A load parses or refuses a file that is there, recovers a missing one
 * from its copies, and seeds only when neither exists. Seeding ends in the same save that the
 * preset switch calls. The measurement and calibration loaders skip what they cannot read, so an
 * empty list may mean a bad file as well as none. The installed name function is shared by the
 * whole process and must be set before the load that seeds.
 */
#include "profiles/preset_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/save_failure.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_text.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "profiles/preset_views.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoFolder = "Dossier de configuration indisponible.";
constexpr std::string_view kUnreadable = "Impossible de lire les préréglages. Le fichier est conservé.";
constexpr std::string_view kInvalid = "Le fichier des préréglages est invalide. Il est conservé sans modification.";
constexpr std::string_view kSaveFolder = "Impossible d’enregistrer les préréglages.";
constexpr std::string_view kSaveFailed =
    "Impossible d’enregistrer les préréglages. Les sauvegardes existantes ont été conservées.";
constexpr StateFileKind kKind{"les préréglages", "Le fichier des préréglages", kSaveFailed};

// A function-local static is built on first use, so installing does not depend on the
// initialization order of other files. Access is not locked: install the function before other
// threads can seed.
PresetModelNames& model_names() {
  static PresetModelNames names;
  return names;
}

// An empty installed name counts as unknown and falls through to the file's label. The label test
// ignores ASCII case and needs both parts: "qwen-x-35B" becomes "Qwen 35B", while "qwen-x-8B"
// stays as it is.
std::string seeded_name(const std::string& model_file) {
  if (model_names())
    if (auto known = model_names()(model_file); known && !known->empty()) return *known;
  std::string name = model_label(model_file);
  const std::string lower = platform::ascii_lower(name);
  if (lower.find("qwen") != std::string::npos && lower.find("35b") != std::string::npos) return "Qwen 35B";
  return name;
}

bool keeps_experts_in_ram(const MeasureRow& r) { return r.cpu_moe_layers > 0 || r.cpu_moe_all; }

}  // namespace

void install_preset_model_names(PresetModelNames names) { model_names() = std::move(names); }

// A clock before the epoch counts as 0. At 1000 ms, with "preset-1000" and "preset-1000-1" in the
// list, the result is "preset-1000-2". Nothing is reserved: add the preset to the list before
// asking for another id, or the same millisecond gives the same one.
std::string next_preset_id(const std::vector<AgentPreset>& presets, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string base = "preset-" + std::to_string(ms < 0 ? 0 : ms);
  auto taken = [&](const std::string& id) {
    return std::any_of(presets.begin(), presets.end(), [&](const AgentPreset& p) { return p.id == id; });
  };
  std::string id = base;
  for (std::uint64_t k = 1; taken(id); ++k) id = base + "-" + std::to_string(k);
  return id;
}

AgentPreset preset_from_instance(const InstanceRecord& i, std::string name, std::string tested_note,
                                 const std::vector<AgentPreset>& presets, std::chrono::system_clock::time_point now) {
  // The values are matched to AgentPreset's members by position. Reordering its members without
  // this list would still compile where neighbours share a type, and would put values in the wrong
  // fields.
  return {next_preset_id(presets, now),
          std::move(name),
          i.model_file,
          i.runtime_id.empty() ? std::string("mvd-local-gguf") : i.runtime_id,
          i.backend,
          i.gpu_mode,
          i.gpu_ids,
          i.split_mode,
          i.tensor_split,
          i.gpu_layers,
          i.cpu_weights.empty() ? std::string("auto") : i.cpu_weights,
          i.cpu_moe_layers,
          i.cpu_moe_all,
          std::move(tested_note)};
}

Result<PresetFile::Loaded> seed_presets(const fs::path& path) {
  PresetFile file;
  const auto instances = load_instance_records();
  // Nothing is saved here, so the file stays missing and a later load tries to seed again.
  if (instances.empty()) return PresetFile::Loaded{path, file};
  const auto agent = std::find_if(instances.begin(), instances.end(), [](const InstanceRecord& i) {
    return std::find(i.roles.begin(), i.roles.end(), "agent") != i.roles.end();
  });
  // The first instance with the agent role wins; front() is valid because the empty list has
  // returned above.
  const InstanceRecord& chosen = agent != instances.end() ? *agent : instances.front();
  AgentPreset first = preset_from_instance(chosen, seeded_name(chosen.model_file), "", file.presets);
  file.active_id = first.id;
  file.presets.push_back(first);

  const auto rows = load_measure_rows();
  const std::string key = model_file_key(chosen.model_file);
  // Rows before the first match have already failed this test, so the search for the best row gets
  // that match and only the rows after it.
  const auto start = std::find_if(rows.begin(), rows.end(), [&](const MeasureRow& r) {
    return r.certified && keeps_experts_in_ram(r) && model_file_key(r.model_path) == key;
  });
  if (start != rows.end()) {
    const auto best = best_expert_offload_row({start + 1, rows.end()}, *start, chosen.model_file);
    // A second preset is added only when it would place experts differently: an instance with 20
    // expert layers in RAM and a best row of 20 with the same flag adds nothing.
    if (best && (best->cpu_moe_layers != first.cpu_moe_layers || best->cpu_moe_all != first.cpu_moe_all)) {
      AgentPreset ram = first;
      // The first preset is already in the list, so two ids drawn in the same millisecond still
      // differ: the second gets "-1".
      ram.id = next_preset_id(file.presets);
      ram.name = first.name + " · RAM";
      ram.cpu_moe_layers = best->cpu_moe_layers;
      ram.cpu_moe_all = best->cpu_moe_all;
      // A row without this field also reads as 0, so 0 keeps the instance's layer count instead of
      // moving the model off the GPU.
      if (best->gpu_layers != 0) ram.gpu_layers = best->gpu_layers;
      ram.tested_note = std::string(kTestedOptionNote);
      file.presets.push_back(std::move(ram));
    }
  }
  TRY(PresetFile::save(path, file));
  return PresetFile::Loaded{path, std::move(file)};
}

std::optional<std::string> presets_notice() {
  const auto path = app_data_path("agent-presets.json");
  if (!path) return std::nullopt;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present and gets the notice for a
  // file that is kept.
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return json_store_notice<PresetFile>(*path, kKind);
  return state_file_notice<PresetFile>(*path, kKind, DamagedFileFate::KeptAndRefused);
}

Result<PresetFile::Loaded> PresetFile::load() {
  const auto path = app_data_path("agent-presets.json");
  if (!path) return fail(std::string(kNoFolder));
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    // Only a path with nothing at all is missing: anything else that cannot
    // be looked at must not lead a seeding save over stored presets.
    if (errno == ENOENT) {
      // The file gone but its copies there: they are the user's presets,
      // not a first start to seed over.
      if (!json_store_exists(*path)) return seed_presets(*path);
      auto recovered = json_load<PresetFile>(*path, kKind);
      if (!recovered) return fail(recovered.message());
      return Loaded{*path, std::move(recovered).value()};
    }
    return fail(quoted_failure_text(kUnreadable, Error(std::generic_category().message(errno)), kKind, *path, true));
  }
  // A link in the file's place is not followed (nor replaced by a save).
  const auto text = platform::read_regular_file_no_link(*path);
  if (!text) return fail(quoted_failure_text(kUnreadable, text.error(), kKind, *path, true));
  auto file = codec::from_text<PresetFile>(text->bytes);
  // Text that parses but is not valid UTF-8 is refused like text that does not parse, and the file
  // is left as it stands.
  if (!file.ok() || !platform::is_valid_utf8(text->bytes)) return fail(damaged_file_text(kInvalid, kKind, *path));
  return Loaded{*path, std::move(file).value()};
}

Result<void> PresetFile::save(const fs::path& path, const PresetFile& file) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // The folder is made before the save because on a first start it may not exist yet; a path
    // without a parent skips this step.
    platform::make_private_folders(path.parent_path(), ec);
    if (ec) return fail(quoted_failure_text(kSaveFolder, Error(ec.message()), kKind, path.parent_path(), false));
  }
  auto saved = json_save(path, file, kKind);
  // Nothing of the file reads: the quoted refusal, then why.
  if (!saved && saved.message().starts_with(kSavedDataUnreadable))
    return fail(std::string(kSaveFailed) + saved.message().substr(kSavedDataUnreadable.size()));
  return saved;
}

std::vector<MeasureRow> load_measure_rows() {
  const auto path = app_data_path("offload-measurements.json");
  if (!path) return {};
  const auto text = platform::read_file_text(*path);
  if (!text) return {};
  auto file = codec::from_text<MeasureFile>(*text);
  return file.ok() ? std::move(file).value().results : std::vector<MeasureRow>{};
}

std::vector<CalibrationRecord> load_all_calibration_records() {
  const auto path = model_calibration_file_path();
  if (!path) return {};
  std::vector<CalibrationRecord> records;
  fs::path previous = *path;
  // Only the last extension is replaced: "x.json" gives "x.previous.json".
  previous.replace_extension("previous.json");
  // Each file is skipped on its own failure, so one bad generation does not hide the other.
  // Records of the current file come last, and one present in both appears twice.
  for (const fs::path& p : {previous, *path}) {
    auto file = json_load_calibration(p);
    if (!file.ok()) continue;
    auto& r = file.value().records;
    records.insert(records.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
  }
  return records;
}

}  // namespace mvd
