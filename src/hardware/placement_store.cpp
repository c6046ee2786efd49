/*
 * Keeps the JSON file that holds the saved placements and the instance records, and makes copies
 * of it beside it. Changes go through edit_placement_file, which loads, changes, calls the hook
 * and saves under one mutex; readers load the file anew on each call without that mutex. Copies
 * take a name made of a prefix, the second and, when taken, a number, and they never replace an
 * existing file. Models are matched by model_file_key, the resolved path, which a
 * ModelFileKeyScope caches for the thread that opened it.
 */
#include "hardware/placement_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/atomic_leftovers.hpp"
#include "platform/file_text.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

constexpr JsonStore<PlacementFile> placement_store{
    env::model_placement, {"le placement des modèles", "Le fichier du placement des modèles"}};

Error unavailable() { return Error(i18n_translate("gpu.multi_unavailable")); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::string joined(const std::vector<std::uint32_t>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + std::to_string(parts[i]);
  return out;
}

// Held from load to save, so two edits in this process cannot overwrite each other's result. It is
// not recursive: neither a change nor the hook may start another edit.
std::mutex edit_mutex;
// Sets apart the temporary names of threads in one process; the process id in the name sets apart
// processes.
std::atomic<std::uint64_t> copy_sequence{0};
// Guards edit_hook alone, so the hook can be replaced while an edit is running.
std::mutex hook_mutex;
std::function<void()> edit_hook;

constexpr std::string_view kCopyFailed = "Sauvegarde de la configuration impossible.";
// Must keep a form that is_placement_copy_name accepts, or prune_placement_copies would no longer
// find these copies.
constexpr std::string_view kBackupPrefix = "model-placement.backup-offload-";

// Where the copies of the store go: beside it ("." for a bare file name).
fs::path copies_folder(const fs::path& store) {
  fs::path folder = store.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The suffix the last copy took under its stem: copies made in one second
// try the names after it first, rather than every taken one again.
std::mutex suffix_mutex;
std::string suffix_stem;
unsigned suffix_last = 0;

// Only a hint to save attempts: after "-3" under the same stem the search starts at 4, under a new
// stem at 1. Whether a name is free is settled by the rename or link itself.
unsigned first_suffix_to_try(const std::string& stem) {
  std::lock_guard lock(suffix_mutex);
  return stem == suffix_stem ? suffix_last + 1 : 1;
}

void note_suffix(const std::string& stem, unsigned n) {
  std::lock_guard lock(suffix_mutex);
  suffix_stem = stem;
  suffix_last = n;
}

// Whole seconds since the epoch, 0 before it.
long long unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Error errno_error(int error) { return Error(std::generic_category().message(error)); }

// Writes `bytes` to a fresh temporary entry of `folder` and moves it to the
// first free name of `names` from `first` on; the chosen name and its
// number, or the system's text.
Result<std::pair<std::string, unsigned>> place_copy(const fs::path& folder, std::string_view bytes,
                                                    const std::function<std::string(unsigned)>& names,
                                                    unsigned first) {
  platform::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno_error(errno);
  const std::string temp = ".model-placement.copy." + std::to_string(::getpid()) + "." +
                           std::to_string(copy_sequence.fetch_add(1)) + ".mvd-tmp";
  // O_EXCL makes the call fail if the name exists, so an entry left there, link or not, is never
  // written through.
  platform::FileHandle fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return errno_error(errno);
  // Takes the error as an argument because unlinkat may overwrite errno before the text is made.
  const auto drop = [&](int error) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return errno_error(error);
  };
  // The mode given at creation is cut by the umask; this sets it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return drop(errno);
  if (!platform::write_all(fd.get(), bytes)) return drop(errno);
  // The bytes reach the disk before the file gets its final name, so that name never stands for a
  // half-written copy. release() gives up the descriptor so that the handle does not close it a
  // second time.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return drop(errno);
  for (unsigned n = first; n < 10000; ++n) {
    const std::string name = names(n);
    // RENAME_NOREPLACE tests and takes the name in one step. A check followed by a plain rename
    // could replace a copy made in between.
    if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      ::fsync(dir.get());
      return std::pair{name, n};
    }
    if (errno != EEXIST) return drop(errno);
  }
  // Names up to number 9999 were taken.
  return drop(EEXIST);
}

// The first match in file order wins. Paths are compared last, since that resolves them on disk.
std::optional<SavedPlacement> first_manual(std::string_view model_file, bool multi_only) {
  for (auto& p : load_saved_placements())
    if (p.manual && (!multi_only || p.mode == "multi") && same_model_file(p.model_file, model_file)) return p;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> placement_file_path() { return placement_store.path(); }

std::optional<std::string> placement_file_notice() {
  const auto path = placement_store.path();
  return path ? placement_store.notice(*path) : std::nullopt;
}

PlacementFile PlacementFile::load() { return placement_store.load_or_default(); }

// Takes no lock. A caller that loads, changes and saves by itself needs hold_placement_edits
// around all three steps, or an edit made in between is lost.
Result<void> save_placement_file(const PlacementFile& file) {
  const auto path = placement_file_path();
  if (!path) return unavailable();
  // The store makes missing folders itself (private, like every folder of ours).
  return placement_store.save(*path, file);
}

void set_placement_edit_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  edit_hook = std::move(hook);
}

// Edits from other threads wait until the returned lock is released. The thread that holds it must
// not call a function that edits, which would lock the same mutex again.
std::unique_lock<std::mutex> hold_placement_edits() { return std::unique_lock(edit_mutex); }

Result<void> edit_placement_file(const PlacementChange& change) {
  std::lock_guard lock(edit_mutex);
  // A change starts from what the file holds: one that is there and does
  // not load (nor any of its backups) refuses the change and says why,
  // rather than changing empty lists that could not be saved anyway.
  PlacementFile file;
  // With no file yet, the change starts from empty lists.
  if (const auto path = placement_file_path(); path && json_store_exists(*path)) file = TRY(placement_store.load(*path));
  // A change that fails ends the edit here: the hook is not called and the file stays as it was.
  TRY(change(file));
  std::function<void()> hook;
  {
    std::lock_guard hook_lock(hook_mutex);
    // Copied so that the hook runs without hook_mutex and may itself call set_placement_edit_hook.
    hook = edit_hook;
  }
  // Runs after the change is accepted and before the file is written, with edit_mutex still held.
  if (hook) hook();
  return save_placement_file(file);
}

std::vector<SavedPlacement> load_saved_placements() { return PlacementFile::load().placements; }

// Stored records win; only an empty list is replaced by records derived from the manual
// placements. The derived ones are not written back here.
std::vector<InstanceRecord> load_instance_records() {
  auto file = PlacementFile::load();
  if (!file.instances.empty()) return std::move(file.instances);
  return instances_from_placements(file.placements);
}

// Replaces the whole list. Saving an empty one makes load_instance_records derive records from the
// placements again.
Result<void> save_instance_records(const std::vector<InstanceRecord>& records) {
  return edit_placement_file([&](PlacementFile& file) -> Result<void> {
    file.instances = records;
    return {};
  });
}

Result<void> add_instance_record(const InstanceRecord& record) {
  return edit_placement_file([&](PlacementFile& file) -> Result<void> {
    // The derived records must be stored with the first added one, since a list that is not empty
    // hides them. With two distinct manual placements and no records, the first add leaves three
    // records.
    if (file.instances.empty()) file.instances = instances_from_placements(file.placements);
    file.instances.push_back(record);
    return {};
  });
}

Result<void> save_model_placement(const SavedPlacement& placement) {
  // Checked first because edit_placement_file would run the change and the hook before the save
  // found that there is no path.
  if (!placement_file_path()) return unavailable();
  return edit_placement_file([&](PlacementFile& file) -> Result<void> {
    // Dropping the model's older entries first leaves one placement per model file, at the end of
    // the list.
    remove_model_placements(file.placements, placement);
    file.placements.push_back(placement);
    return {};
  });
}

std::optional<SavedPlacement> saved_placement_for_model(std::string_view model_file) {
  return first_manual(model_file, false);
}

std::optional<SavedPlacement> saved_multi_gpu_placement(std::string_view model_file) {
  return first_manual(model_file, true);
}

bool has_manual_placement() {
  for (const auto& p : load_saved_placements())
    if (p.manual) return true;
  return false;
}

// An empty string is a success that means there was nothing to copy. With prefix "p-" at second
// 1700000000 the names tried are "p-1700000000.json", then "p-1700000000-2.json" and so on.
Result<std::string> copy_placement_file_aside(std::string_view prefix) {
  const auto path = placement_file_path();
  if (!path) return std::string();
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::string();
  auto read = platform::read_regular_file_no_link(*path);
  if (!read) return fail(quoted_failure_text(kCopyFailed, read.error(), placement_store.kind, *path, true));
  const std::string stem = std::string(prefix) + std::to_string(unix_seconds());
  const fs::path folder = copies_folder(*path);
  // The folder is part of the key, so a number noted for one folder is not used for another.
  const std::string key = (folder / stem).string();
  const auto placed = place_copy(
      folder, read->bytes, [&](unsigned n) { return stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".json"; },
      first_suffix_to_try(key));
  if (!placed) return fail(quoted_failure_text(kCopyFailed, placed.error(), placement_store.kind, folder / stem, false));
  note_suffix(key, placed->second);
  // Built on parent_path, not on copies_folder, so a store given as a bare file name answers a
  // bare name without "./".
  return (path->parent_path() / placed->first).string();
}

Result<std::string> backup_placement_file() { return copy_placement_file_aside(kBackupPrefix); }

namespace {

// "model-placement.backup-[offload-]<seconds>[-<n>].json", as the copies
// are named, and nothing else.
bool is_placement_copy_name(std::string_view name) {
  constexpr std::string_view kCopyPrefix = "model-placement.backup-";
  constexpr std::string_view kOffload = "offload-";
  if (!name.starts_with(kCopyPrefix) || !name.ends_with(".json")) return false;
  name.remove_prefix(kCopyPrefix.size());
  name.remove_suffix(5);
  if (name.starts_with(kOffload)) name.remove_prefix(kOffload.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return platform::ascii_digits(name);
  // "1700000000-2" is split at its first dash and both parts are tested. A second dash would land
  // in the last part and spoil it.
  return platform::ascii_digits(name.substr(0, dash)) && platform::ascii_digits(name.substr(dash + 1));
}

}  // namespace

// The name test is what keeps the store and unrelated files out of the pruning. A copy made under
// a prefix of another form is left out as well.
std::vector<fs::path> prune_placement_copies(std::size_t keep) {
  const auto path = placement_file_path();
  if (!path) return {};
  return platform::remove_all_but_newest(copies_folder(*path), is_placement_copy_name, false, keep);
}

// Gives the current file a second name instead of copying its bytes. Both names share one file, so
// the backup keeps the old content only if the store is then replaced by a new file, not written
// in place.
Result<std::string> backup_placement_file_before_replace() {
  const auto path = placement_file_path();
  if (!path) return std::string();
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::string();
  auto read = platform::read_regular_file_no_link(*path);
  if (!read) return fail(quoted_failure_text(kCopyFailed, read.error(), placement_store.kind, *path, true));
  const fs::path folder = copies_folder(*path);
  platform::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(quoted_failure_text(kCopyFailed, errno_error(errno), placement_store.kind, folder, false));
  // The descriptor's /proc entry names exactly the file that was read.
  const std::string proc = "/proc/self/fd/" + std::to_string(read->handle.get());
  const std::string stem = std::string(kBackupPrefix) + std::to_string(unix_seconds());
  const std::string key = (folder / stem).string();
  for (unsigned n = first_suffix_to_try(key); n < 10000; ++n) {
    const std::string name = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".json";
    // AT_SYMLINK_FOLLOW is needed to link the open file behind the /proc entry rather than the
    // entry itself. linkat fails with EEXIST on a taken name, so the loop goes on to the next
    // number.
    if (::linkat(AT_FDCWD, proc.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      note_suffix(key, n);
      // The new name counts as a backup only once the folder is flushed; otherwise it is removed
      // again and the failure reported.
      if (auto flushed = platform::flush_folder(folder); !flushed) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return fail(quoted_failure_text(kCopyFailed, flushed.error(), placement_store.kind, folder, false));
      }
      return (path->parent_path() / name).string();
    }
    if (errno == EEXIST) continue;
    // No second names here: the bytes are copied instead.
    if (errno == EPERM || errno == EXDEV || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOENT)
      return backup_placement_file();
    return fail(quoted_failure_text(kCopyFailed, errno_error(errno), placement_store.kind, folder / name, false));
  }
  return fail(quoted_failure_text(kCopyFailed, errno_error(EEXIST), placement_store.kind, folder / stem, false));
}

// What one scope has resolved so far. A folder that could not be resolved is kept as none, so it
// is not asked again. Nothing is refreshed: a link changed while the scope lives is not noticed.
struct ModelFileKeyScope::Folders {
  std::unordered_map<std::string, std::optional<std::string>> canonical;
  std::unordered_map<std::string, std::string> keys;  // each path asked, as answered
};

namespace {

// Null outside a scope, where nothing is cached. Being per thread, the maps behind it need no
// lock.
thread_local ModelFileKeyScope::Folders* t_key_folders = nullptr;

// fs::canonical needs an existing path, so a missing file gives none.
std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

// The canonical form through the scope's folders: an absolute path whose
// last part is a plain name and not a link is its folder's canonical form
// plus that name, which is what resolving the whole path gives.
std::optional<std::string> scoped_canonical(ModelFileKeyScope::Folders& folders, const fs::path& path) {
  const fs::path name = path.filename();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") return canonical_text(path);
  struct stat st {};
  // A path that lstat cannot reach would not resolve either, so the full walk is spared.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return canonical_text(path);
  const std::string folder = path.parent_path().string();
  auto known = folders.canonical.find(folder);
  // Files of one folder share a single resolution: if /models leads to /srv/m, then /models/a and
  // /models/b become /srv/m/a and /srv/m/b after one canonical call.
  if (known == folders.canonical.end()) known = folders.canonical.emplace(folder, canonical_text(folder)).first;
  if (!known->second) return canonical_text(path);
  return (fs::path(*known->second) / name).string();
}

}  // namespace

// Scopes nest: the inner one starts empty and hides the outer until it ends. They must end in
// reverse order, on the thread that opened them.
ModelFileKeyScope::ModelFileKeyScope() : previous_(t_key_folders), folders_(std::make_unique<Folders>()) {
  t_key_folders = folders_.get();
}

// The pointer is put back before the member folders_ is destroyed, so it never points at freed
// maps.
ModelFileKeyScope::~ModelFileKeyScope() { t_key_folders = previous_; }

// A path that cannot be resolved is its own key, so two spellings of a missing file count as
// different models. An empty path has an empty key and is not looked up.
std::string model_file_key(std::string_view path) {
  if (path.empty()) return {};
  std::string text(path);
  if (!t_key_folders) return canonical_text(fs::path(text)).value_or(text);
  auto& keys = t_key_folders->keys;
  if (const auto known = keys.find(text); known != keys.end()) return known->second;
  std::string key = scoped_canonical(*t_key_folders, fs::path(text)).value_or(text);
  return keys.emplace(std::move(text), std::move(key)).first->second;
}

bool model_paths_equal(std::string_view a, std::string_view b) { return model_file_key(a) == model_file_key(b); }

bool same_model_file(std::string_view a, std::string_view b) { return model_paths_equal(a, b); }

bool instance_matches_model(const InstanceRecord& r, std::string_view path) {
  return model_paths_equal(r.model_file, path);
}

// Both sides are compared as keys, so entries saved through a link to the same file go too.
void remove_model_placements(std::vector<SavedPlacement>& placements, std::string_view model_file) {
  const auto key = model_file_key(model_file);
  std::erase_if(placements, [&](const SavedPlacement& p) { return model_file_key(p.model_file) == key; });
}

void remove_model_placements(std::vector<SavedPlacement>& placements, const SavedPlacement& placement) {
  remove_model_placements(placements, placement.model_file);
}

std::vector<InstanceRecord> instances_for_model(const std::vector<InstanceRecord>& records, std::string_view model) {
  const auto key = model_file_key(model);
  std::vector<InstanceRecord> out;
  for (const auto& r : records)
    if (model_file_key(r.model_file) == key) out.push_back(r);
  return out;
}

// Takes the list by value so that the match can be moved out; the first in list order wins.
std::optional<InstanceRecord> find_instance_for_model(std::vector<InstanceRecord> records, std::string_view model) {
  const auto key = model_file_key(model);
  for (auto& r : records)
    if (model_file_key(r.model_file) == key) return std::move(r);
  return std::nullopt;
}

// The order of gpu_ids counts: "0,1" and "1,0" sign differently. A result looks like
// "/m/a.gguf|0,1|cuda|auto|4096|33".
std::string placement_plan_signature(std::string_view model_file, const std::vector<std::string>& gpu_ids,
                                     std::string_view backend, std::string_view cpu_weights,
                                     std::uint32_t context_tokens, std::uint32_t gpu_layers) {
  return model_file_key(model_file) + "|" + joined(gpu_ids) + "|" + std::string(backend) + "|" +
         std::string(cpu_weights) + "|" + std::to_string(context_tokens) + "|" + std::to_string(gpu_layers);
}

// Split "layer" with shares 3 and 1 and 33 layers gives "layer:3,1:ngl33".
std::string placement_signature(std::string_view split_mode, const std::vector<std::uint32_t>& tensor_split,
                                std::uint32_t gpu_layers) {
  return std::string(split_mode) + ":" + joined(tensor_split) + ":ngl" + std::to_string(gpu_layers);
}

// One record for each distinct manual placement. Ids count the records made, not the placements
// read: if the second of three is not manual and the others differ, the result is inst-1 and
// inst-2.
std::vector<InstanceRecord> instances_from_placements(const std::vector<SavedPlacement>& placements) {
  std::vector<InstanceRecord> out;
  std::vector<std::string> signatures;
  for (const auto& p : placements) {
    if (!p.manual) continue;
    // The "auto" here must equal the cpu_weights given to the record below, or a repeated
    // placement would no longer match its stored signature.
    const auto signature =
        placement_plan_signature(p.model_file, p.gpu_ids, p.backend, "auto", p.context_tokens, p.gpu_layers);
    bool seen = false;
    // signatures[i] belongs to out[i]. Split mode and tensor split are compared apart because the
    // signature leaves them out.
    for (std::size_t i = 0; i < out.size(); ++i)
      if (signatures[i] == signature && out[i].split_mode == p.split_mode && out[i].tensor_split == p.tensor_split)
        seen = true;
    if (seen) continue;
    InstanceRecord r;
    r.id = "inst-" + std::to_string(out.size() + 1);
    r.model_file = p.model_file;
    r.runtime_id = std::string(kManagedRuntimeId);
    r.gpu_mode = p.gpu_ids.empty() ? "auto" : "selected";
    r.gpu_ids = p.gpu_ids;
    r.cpu_weights = "auto";
    r.context_tokens = p.context_tokens;
    r.backend = p.backend;
    r.split_mode = p.split_mode;
    r.tensor_split = p.tensor_split;
    r.gpu_layers = p.gpu_layers;
    r.manual = true;
    signatures.push_back(placement_plan_signature(r.model_file, r.gpu_ids, r.backend, r.cpu_weights,
                                                  r.context_tokens, r.gpu_layers));
    out.push_back(std::move(r));
  }
  return out;
}

// 0 means no usable answer: no record, several records, or a size under 512. A single record with
// 4096 gives 4096, one with 256 gives 0.
std::uint32_t instance_context_tokens(std::string_view model_file) {
  const auto mine = instances_for_model(load_instance_records(), model_file);
  if (mine.size() != 1) return 0;
  return mine.front().context_tokens >= 512 ? mine.front().context_tokens : 0;
}

}  // namespace mvd
