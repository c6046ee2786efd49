/*
 * Brings the data of an earlier installation into the marked folder beside the executable and
 * leaves that folder in its finished layout. Control runs from resolve_installation_data_dir,
 * which finds the folders, to organise_installation_storage, which gathers roots and a plan of
 * files, orders the plan, checks the space and hands the items one by one to transfer_item. The
 * roots gathered with the plan also serve later: they map paths inside rewritten JSON and the
 * storage configuration, and they become the stored list of former and new locations. The order of
 * the steps carries the recovery: the transfer state is written before the first copy and again
 * after each item, and the ready marker is the last write, so a run that stops early has not
 * written it.
 */
#include "app/installation_storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/data_dir_layout.hpp"
#include "app/installation_transfer.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/disk_space.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"
#include "platform/saturating.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Its presence as a regular file beside the executable switches the whole transfer on; its content
// must also be a JSON object with schema 1.
constexpr std::string_view kMarker = "stockage.mvd.json";
constexpr std::string_view kReadyMarker = "stockage.mvd.ready.json";
// Read back at the next run only to learn whether the earlier one stopped while copying.
constexpr std::string_view kTransferState = "stockage.mvd.transfert.json";
constexpr std::string_view kReadyBytes = R"({"schema":1})";

constexpr std::string_view kNoInstallationFolder = "Dossier d’installation introuvable.";
constexpr std::string_view kUnknownSchema = "Organisation du stockage non reconnue. Données conservées.";
constexpr std::string_view kInstallationIsLink = "Le dossier d’installation est un lien. Transfert arrêté.";

// The seven top-level folders, in the order they are made.
constexpr std::array<std::string_view, 7> kLayoutFolders = {
    "Modèles", "Composants Vision", "Runtime Local MVD", "Cache et téléchargements temporaires",
    "Configurations et sauvegardes", "Conversations", "Journaux"};

// Entries of a former data folder that is the installation folder itself
// which are the installation's own, never data to bring in.
constexpr std::array<std::string_view, 14> kOwnEntries = {
    "models", "Modèles", "Journaux", "resources", "Conversations", "uninstall.exe", "Composants Vision",
    "Runtime Local MVD", "stockage.mvd.json", "mirvalde.exe", "storage-locations.json", "stockage.mvd.ready.json",
    "Configurations et sauvegardes", "Cache et téléchargements temporaires"};

// Spelled as in kLayoutFolders: models are copied under this name, and the folder loop at the end
// makes it when none were brought in.
constexpr std::string_view kModels = "Modèles";
// Never copied as a plain entry: write_storage_config builds the new file of this name from the
// former one.
constexpr std::string_view kFormerStorageConfig = "storage-locations.json";
constexpr std::string_view kWebFolder = "local.mirvalde.app";
// 64 MiB asked for on top of the bytes to copy: a plan of 1024 MiB needs 1088 MiB free.
constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;

constexpr std::string_view kBadName = "Nom de fichier non transférable. Original conservé.";
constexpr std::string_view kUnreadableSource = "Lecture du transfert impossible : ";
constexpr std::string_view kLinkInSources =
    "Un lien ou une jonction empêche le transfert automatique. Les données originales sont conservées.";
constexpr std::string_view kNoSpace =
    "Espace insuffisant pour transférer les données. Les originaux restent à leur emplacement.";
constexpr std::string_view kFormerConfigUnreadable =
    "Ancienne configuration de stockage illisible. Originaux conservés.";
constexpr std::string_view kConfigUnreadable = "Configuration du stockage illisible. Originaux conservés.";

// Keys whose values name model files, and the former files searched for them.
constexpr std::string_view kModelKeys[] = {"model_id", "model_file", "model_path", "front_model", "coding_model"};
// The order counts: folders found through an earlier file come earlier among the candidates of
// gather, where the first accepted one becomes the main model folder.
constexpr std::string_view kModelConfigFiles[] = {"agent-presets.json",   "runtime-selection.json",
                                                  "local-runtime.json",   "model-calibration.json",
                                                  "model-placement.json", "model-companions.json"};

// The former storage settings brought over, with their categories.
struct StorageSetting {
  // Read from the former storage configuration by gather, and set to the new location by
  // write_storage_config.
  std::string_view key;
  // Turned into a folder name by installation_category_folder; gather treats "runtime" apart.
  std::string_view category;
};
constexpr StorageSetting kStorageSettings[] = {
    {"vision_root", "vision"}, {"runtime_root", "runtime"}, {"cache_root", "cache"}, {"log_root", "logs"}};

// strerror may return a buffer that a later call overwrites, so the text is copied into a string
// at once.
std::string system_text(int err) { return std::strerror(err); }

std::string display(const fs::path& p) { return path_display_text(p); }

// The form is tested before u64 is read, so only a number held as a positive integer is compared.
// A missing key, the text "1" or a value that is no object gives false.
bool schema_is_one(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Value* schema = value.get("schema");
  return schema && schema->is_number() && schema->as_number().form() == json::Number::Form::PosInt &&
         schema->as_number().u64() == 1;
}

// Follows links, so a link to a folder counts here and is left to plan_transfer_within to judge.
// An error, such as a missing path, gives false and no exception.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_content(std::string_view text) { return !trim_unicode_space(text).empty(); }

// A directory's entries sorted by name, so that runs and their roots come
// out in the same order whatever the file system lists first.
Result<std::vector<fs::path>> folder_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error(ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    out.push_back(it->path());
  }
  // A failing increment can leave the iterator at its end, so that the loop stops without running
  // its body again. This check catches that case; without it a listing cut short would pass for a
  // complete one.
  if (ec) return Error(ec.message());
  // Compares the native bytes and no locale's order: "Z" comes before "a" on every machine.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// A missing, unreadable or malformed file gives no value, which the callers take as nothing to
// bring over. write_storage_config does its own reading because there a malformed file must stop
// the run.
std::optional<json::Value> read_json_file(const fs::path& file) {
  auto read = platform::read_regular_file(file);
  if (!read) return std::nullopt;
  auto value = json::parse(read->bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// After three of ten files the state holds phase "copie", completed 3 and total 10; the error key
// appears only when a message is given. The callers pass a failed write on, so a run does not
// continue without its progress record.
Result<void> write_state(const fs::path& installation, std::string_view phase, std::size_t done, std::size_t total,
                         const std::string* error = nullptr) {
  json::Object state;
  state.set("schema", json::Value(1));
  state.set("phase", json::Value(phase));
  state.set("completed", json::Value(static_cast<std::uint64_t>(done)));
  state.set("total", json::Value(static_cast<std::uint64_t>(total)));
  if (error) state.set("error", json::Value(*error));
  return json_write_atomic(installation / kTransferState, json::to_compact(json::Value(std::move(state))));
}

// What one run gathers before anything is written.
struct Gathered {
  // Former and new location of each entry or folder brought in. A root is recorded even when it
  // adds no file to the plan, so that paths naming it are still mapped.
  std::vector<TransferRoot> roots;
  // One item for each regular file found; unsorted and possibly with repeats until order_plan has
  // run.
  std::vector<TransferItem> plan;
};

// The run's own walk: `installation` is never walked into, so that a former
// folder holding the installation (a home folder, say) does not bring the
// installation into itself.
Result<void> plan_transfer_within(const fs::path& source, const fs::path& destination, bool rewrite,
                                  std::vector<TransferItem>& plan, const fs::path* installation) {
  // Ends this branch as a success with nothing added. The test is for the folder itself; what lies
  // below it is then not reached from above.
  if (installation && same_path_components(source, *installation)) return {};
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return Error(std::string(kUnreadableSource) + system_text(errno));
  // lstat looks at the link and not at its target. The error ends the planning, and so the run,
  // before anything has been written.
  if (S_ISLNK(st.st_mode)) return Error(std::string(kLinkInSources));
  if (S_ISDIR(st.st_mode)) {
    auto entries = folder_entries(source);
    if (!entries) return Error(entries.message());
    for (const fs::path& entry : *entries)
      TRY(plan_transfer_within(entry, destination / entry.filename(), rewrite, plan, installation));
    // Folders get no item of their own: check_transfer_destination makes the parents of each file,
    // so an empty source folder is not made again.
    return {};
  }
  // A FIFO, a socket or a device holds nothing to bring over, and opening
  // one to copy it would wait for a writer forever.
  if (!S_ISREG(st.st_mode)) return {};
  plan.push_back(TransferItem{source, destination, rewrite});
  return {};
}

// Looks at the last extension only, in any ASCII case: "a.GGUF" passes, "a.gguf.part" does not.
// The letters are lowered by hand, so the locale plays no part.
bool has_gguf_extension(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext.size() != 5) return false;
  std::string lower;
  for (char c : ext) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == ".gguf";
}

void add_root(Gathered& g, const fs::path& source, const fs::path& destination) {
  g.roots.push_back(TransferRoot{source, destination});
}

// The entries of the former data folder. `former_is_installation`: the
// program was installed into its former data folder, whose own entries
// (the layout, the program, the markers) stay where they are.
Result<void> gather_former_entries(const fs::path& installation, const fs::path& former, bool former_is_installation,
                                   Gathered& g) {
  auto entries = folder_entries(former);
  if (!entries) return Error(entries.message());
  std::string own_program;
  // The executable may bear another name than the one in kOwnEntries, so its present name is
  // looked up too. When it is not known, the fixed list alone applies.
  if (const auto exe = platform::executable_path()) own_program = exe->filename().string();
  for (const fs::path& entry : *entries) {
    // Passes over the installation when it is itself an entry of the former data folder. The test
    // is left out when both are the same folder, since every entry would then lie inside and
    // nothing would be brought in.
    if (!former_is_installation && path_lies_inside(entry, installation)) continue;
    const std::string name = entry.filename().string();
    // The run stops here instead of silently passing over the entry. The test comes before the
    // skip list, so it holds for the installation's own entries as well.
    if (!platform::is_valid_utf8(name)) return Error(std::string(kBadName));
    // These three are handled elsewhere: "models" is a candidate model folder in gather, the
    // configuration is rebuilt by write_storage_config, and the web folder arrives as former_web.
    bool skip = name == "models" || name == kFormerStorageConfig || name == kWebFolder;
    if (former_is_installation) {
      for (std::string_view own : kOwnEntries) skip = skip || name == own;
      skip = skip || (!own_program.empty() && name == own_program);
    }
    if (skip) continue;
    const fs::path destination = installation_data_path(installation, name);
    struct stat st {};
    const bool listed = ::lstat(entry.c_str(), &st) == 0;
    // Drops sockets, FIFOs and devices before a root is recorded for them. Links and entries that
    // lstat could not examine go on to plan_transfer, which turns them into errors.
    if (listed && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const bool regular = listed && S_ISREG(st.st_mode);
    // Decides whether paths inside the files are adapted. "settings.json" is rewritten,
    // "conversations.db" and "app.log" are copied byte for byte, and of the folders only
    // "components" and "profiles" are rewritten, with everything below them. Marking a file that
    // is not JSON does no harm, since transfer_item then falls back to a plain copy.
    const bool rewrite = name == "components" || name == "profiles" ||
                         (regular && !name.starts_with("conversations.") && !name.ends_with(".log"));
    add_root(g, entry, destination);
    TRY(plan_transfer(entry, destination, rewrite, g.plan));
  }
  return {};
}

Result<void> gather(const fs::path& installation, const std::optional<fs::path>& former_data,
                    const std::optional<fs::path>& former_web, Gathered& g) {
  if (former_data && is_folder(*former_data)) {
    const fs::path& former = *former_data;
    TRY(gather_former_entries(installation, former, same_path_components(former, installation), g));

    // An absent or unreadable configuration becomes a default Value, so each use below asks
    // is_object first.
    const json::Value config = read_json_file(former / kFormerStorageConfig).value_or(json::Value());
    // Filled in order of precedence: the preferred folder, the listed roots, the former default,
    // then the folders of model files named in other configurations. The first one accepted below
    // takes the model folder itself.
    std::vector<fs::path> candidates;
    if (const std::string* preferred = config.is_object() ? config.get_string("model_preferred") : nullptr)
      candidates.emplace_back(*preferred);
    if (const json::Value* roots = config.is_object() ? config.get("model_roots") : nullptr; roots && roots->is_array())
      for (const json::Value& root : roots->as_array())
        if (root.is_string()) candidates.emplace_back(root.as_string());
    // The former default model folder is "models" in the former data
    // folder: this candidate already.
    candidates.push_back(former / "models");
    for (std::string_view file : kModelConfigFiles)
      if (auto value = read_json_file(former / file)) collect_model_folders(*value, candidates);

    std::vector<fs::path> taken;
    const fs::path models = installation / kModels;
    for (const fs::path& candidate : candidates) {
      if (!is_folder(candidate)) continue;
      // What already lies in the new model folder needs no copy. Another folder of the
      // installation, such as a former "models", is still brought in.
      if (same_path_components(candidate, installation) || path_lies_inside(candidate, models)) continue;
      // A candidate equal to an accepted one, or below it, is dropped, because its files come with
      // that one.
      if (std::any_of(taken.begin(), taken.end(), [&](const fs::path& t) { return path_lies_inside(candidate, t); }))
        continue;
      taken.push_back(candidate);
      // The candidate is already counted in taken, so the first goes to "Modèles" itself, the
      // second to "Modèles/Ancien emplacement 2" and the third to "Modèles/Ancien emplacement 3".
      // Equal file names in two former folders therefore do not meet.
      const fs::path destination =
          taken.size() == 1 ? models : models / ("Ancien emplacement " + std::to_string(taken.size()));
      add_root(g, candidate, destination);
      // The installation is passed along because a model folder chosen by the user may contain it.
      TRY(plan_transfer_within(candidate, destination, false, g.plan, &installation));
    }

    for (const StorageSetting& setting : kStorageSettings) {
      const std::string* text = config.is_object() ? config.get_string(setting.key) : nullptr;
      if (!text || !has_content(*text)) continue;
      const fs::path path(*text);
      // A location inside the installation is left where it is, and one inside the former data
      // folder is left to gather_former_entries.
      if (!is_folder(path) || path_lies_inside(path, installation) || path_lies_inside(path, former)) continue;
      if (std::any_of(taken.begin(), taken.end(), [&](const fs::path& t) { return path_lies_inside(path, t); }))
        continue;
      // The former runtime goes one level deeper than the other categories, which keeps its files
      // apart from what "Runtime Local MVD" holds directly.
      const fs::path destination = setting.category == "runtime"
                                       ? installation / "Runtime Local MVD" / "Ancien runtime"
                                       : installation / installation_category_folder(setting.category);
      add_root(g, path, destination);
      TRY(plan_transfer_within(path, destination, false, g.plan, &installation));
    }
  }
  // Records no root, so the web data adds no pair to the migration list. It is brought in even
  // when there is no former data folder.
  if (former_web && is_folder(*former_web))
    TRY(plan_transfer_within(*former_web, installation / installation_category_folder("cache") / "Interface", false, g.plan, &installation));
  return {};
}

// Sorted by destination, equal destinations in plan order, exact repeats
// dropped.
void order_plan(std::vector<TransferItem>& plan) {
  // Puts equal destinations side by side, which the comparison with the last kept item relies on,
  // and makes the copies follow the same order for the same plan.
  std::stable_sort(plan.begin(), plan.end(), [](const TransferItem& a, const TransferItem& b) {
    return a.destination.compare(b.destination) < 0;
  });
  std::vector<TransferItem> kept;
  for (TransferItem& item : plan) {
    // Two different sources for one destination both stay. transfer_item then finds the first copy
    // in place and treats it like any existing file.
    if (!kept.empty() && same_path_components(kept.back().destination, item.destination) &&
        same_path_components(kept.back().source, item.source))
      continue;
    kept.push_back(std::move(item));
  }
  plan = std::move(kept);
}

Result<void> check_space(const fs::path& installation, const std::vector<TransferItem>& plan) {
  std::uint64_t needed = 0;
  for (const TransferItem& item : plan) {
    struct stat dst {};
    // A destination that exists adds nothing, so a run after an interrupted one is not asked again
    // for the space of files already copied.
    if (::lstat(item.destination.c_str(), &dst) == 0) continue;
    struct stat src {};
    if (::stat(item.source.c_str(), &src) != 0) return Error(system_text(errno));
    // Saturating, so that a huge total stays at the maximum and does not wrap round to a small
    // number that would pass the check.
    needed = platform::add_saturating(needed, static_cast<std::uint64_t>(src.st_size));
  }
  // With no bytes to copy the margin is not asked for either, so a nearly full disk does not stop
  // a run whose files are all in place.
  if (needed == 0) return {};
  const platform::DiskFree free = platform::disk_free_bytes(installation);
  // When the free space cannot be found out the run goes on, and a full disk then shows as a
  // failed write.
  if (free.known && free.bytes < platform::add_saturating(needed, kSpaceMargin)) return Error(std::string(kNoSpace));
  return {};
}

Result<void> write_storage_config(const fs::path& installation, const std::optional<fs::path>& former_data,
                                  const std::vector<TransferRoot>& roots) {
  // Used as it stands when there is no former configuration; otherwise the former one replaces it,
  // so that its other keys are kept.
  json::Value config = json::Object{{"schema", json::Value(1)}};
  if (former_data) {
    const fs::path file = *former_data / kFormerStorageConfig;
    std::error_code ec;
    // Only a missing file leaves the default in place. One that exists but cannot be read or
    // parsed ends the run, as going on would lose the former settings.
    if (fs::is_regular_file(file, ec)) {
      auto read = platform::read_regular_file(file);
      if (!read) return Error(read.message());
      auto parsed = json::parse(read->bytes);
      if (!parsed) return Error(std::string(kFormerConfigUnreadable));
      config = std::move(parsed).value();
    }
  }
  // Comes before the keys are set below: those already hold new locations and must not be mapped a
  // second time, which could happen when the installation lies under a former root.
  rewrite_json_paths(config, roots, false);
  // Valid JSON of another kind, such as an array, ends here, because as_object needs an object.
  if (!config.is_object()) return Error(std::string(kConfigUnreadable));
  json::Object& object = config.as_object();
  const std::string models = display(installation / kModels);
  object.set("model_preferred", json::Value(models));
  object.set("model_roots", json::Value(json::Array{json::Value(models)}));
  object.set("vision_follows_models", json::Value(false));
  // Replaces whatever the mapping made of these keys. runtime_root thus names the category folder,
  // without the "Ancien runtime" part that gather used for the copied files.
  for (const StorageSetting& setting : kStorageSettings)
    object.set(std::string(setting.key),
               json::Value(display(installation / installation_category_folder(setting.category))));
  return json_write_atomic(installation / installation_category_folder("configurations") / kFormerStorageConfig, json::to_pretty(config));
}

// Each root becomes an array of two texts, former location first, in the order the roots were
// gathered.
std::string migration_pairs(const std::vector<TransferRoot>& roots) {
  json::Array pairs;
  for (const TransferRoot& root : roots)
    pairs.push_back(json::Value(json::Array{json::Value(display(root.source)), json::Value(display(root.destination))}));
  return json::to_compact(json::Value(std::move(pairs)));
}

}  // namespace

// "copie" is what a run killed while copying leaves behind, and "interrompu" what a failed item
// leaves. "terminé", an unknown phase or another schema gives false.
bool transfer_unfinished(const json::Value& state) {
  if (!schema_is_one(state)) return false;
  const std::string* phase = state.get_string("phase");
  return phase && (*phase == "copie" || *phase == "interrompu");
}

// Only a string directly under a model key is taken; strings in an array under such a key are not.
// Folders may be appended more than once, and gather drops the repeats.
void collect_model_folders(const json::Value& value, std::vector<fs::path>& folders) {
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) collect_model_folders(element, folders);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& member : value.as_object()) {
    const bool model_key =
        std::find(std::begin(kModelKeys), std::end(kModelKeys), member.key) != std::end(kModelKeys);
    if (model_key && member.value.is_string()) {
      const fs::path file(member.value.as_string());
      std::error_code ec;
      // For "/data/m/x.gguf" this adds "/data/m", provided the file exists. A text that is merely
      // a model's name normally fails the test and adds nothing.
      if (fs::is_regular_file(file, ec) && has_gguf_extension(file)) folders.push_back(file.parent_path());
    }
    collect_model_folders(member.value, folders);
  }
}

// The null installation switches off the test that stops at the installation folder, so this walk
// takes in everything below the source.
Result<void> plan_transfer(const fs::path& source, const fs::path& destination, bool rewrite,
                           std::vector<TransferItem>& plan) {
  return plan_transfer_within(source, destination, rewrite, plan, nullptr);
}

Result<void> organise_installation_storage(const fs::path& installation, const std::optional<fs::path>& former_data,
                                           const std::optional<fs::path>& former_web) {
  if (is_installation_data_dir(installation)) return {};

  // Read here because the schema decides whether the layout is one this code knows; an unknown one
  // stops the run before any write.
  auto marker = platform::read_regular_file(installation / kMarker);
  if (!marker) return Error(marker.message());
  auto parsed = json::parse(marker->bytes);
  if (!parsed) return Error(parsed.message());
  if (!schema_is_one(*parsed)) return Error(std::string(kUnknownSchema));

  struct stat st {};
  // check_transfer_destination looks only at folders below the installation, so a link in place of
  // the installation itself has to be refused here.
  if (::lstat(installation.c_str(), &st) != 0) return Error(system_text(errno));
  if (S_ISLNK(st.st_mode)) return Error(std::string(kInstallationIsLink));

  // Must be read before the first write_state below, which overwrites it.
  const auto previous = read_json_file(installation / kTransferState);
  const bool resumed = previous && transfer_unfinished(*previous);

  Gathered g;
  TRY(gather(installation, former_data, former_web, g));
  // Goes before the space check so that exact repeats are not counted twice.
  order_plan(g.plan);
  TRY(check_space(installation, g.plan));

  const std::size_t total = g.plan.size();
  // The first write of the run. Standing before the first copy, it lets the next start recognise a
  // run that was killed on the way.
  TRY(write_state(installation, "copie", 0, total));
  std::size_t done = 0;
  for (const TransferItem& item : g.plan) {
    // All roots are known by now, so a path in one file is mapped correctly even when the folder
    // it names is copied later.
    if (auto moved = transfer_item(installation, item, g.roots, resumed); !moved) {
      const std::string message =
          "Transfert interrompu sur " + display(item.destination) + " : " + moved.message();
      // Should this write fail, its error is returned in place of the message.
      TRY(write_state(installation, "interrompu", done, total, &message));
      return Error(message);
    }
    ++done;
    TRY(write_state(installation, "copie", done, total));
  }

  // The copies may have made some of these already; the loop adds the rest, so all seven exist
  // even without former data.
  for (std::string_view folder : kLayoutFolders) {
    std::error_code ec;
    platform::make_private_folders(installation / folder, ec);
    if (ec) return Error(ec.message());
  }
  // Waits until every file is in place, because it points to the new folders.
  TRY(write_storage_config(installation, former_data, g.roots));
  // From here the run no longer counts as unfinished. If a later step fails, the next run starts
  // with resumed false, and files already in place pass by their matching digests.
  TRY(write_state(installation, "terminé", total, total));
  TRY(json_write_atomic(installation_data_path(installation, "storage-migration-paths.json"),
                        migration_pairs(g.roots)));
  return json_write_atomic(installation / kReadyMarker, kReadyBytes);
}

Result<void> resolve_installation_data_dir() {
  const auto exe = platform::executable_path();
  // errno may still be 0 when no path was found; ENOENT then avoids an error whose text reports
  // success.
  if (!exe) return Error(system_text(errno != 0 ? errno : ENOENT));
  const fs::path installation = exe->parent_path();
  if (installation.empty()) return Error(std::string(kNoInstallationFolder));
  std::error_code ec;
  // A failing check counts like a missing marker: the function succeeds and the installation is
  // left alone.
  if (!fs::is_regular_file(installation / kMarker, ec)) return {};
  std::optional<fs::path> former_data, former_web;
  // Without a per-user data folder both stay empty, and the run only makes the layout, the
  // configuration and its records.
  if (const auto base = platform::local_app_data_dir()) {
    former_data = *base / "Mirvalde";
    // The web view kept its data inside the data folder, under the
    // application's identifier.
    former_web = *former_data / kWebFolder;
  }
  return organise_installation_storage(installation, former_data, former_web);
}

}  // namespace mvd
