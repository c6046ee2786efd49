#include "app/manual_backups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "app/json_store_lock.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "app/start_notices.hpp"
#include "ipc/command_registry.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/atomic_leftovers.hpp"
#include "platform/private_files.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/sha256.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDataFolder = "dossier de données absent";
constexpr std::string_view kBadId = "identifiant de sauvegarde invalide";
constexpr std::string_view kNotFound = "sauvegarde introuvable";
constexpr std::string_view kUnknownFormat = "sauvegarde d'un format inconnu";
constexpr std::string_view kUnexpectedFile = "fichier inattendu dans la sauvegarde";
constexpr std::string_view kMissingFile = "fichier manquant : ";
constexpr std::string_view kBadIntegrity = "intégrité invalide : ";
constexpr std::string_view kSafetyExists = "une sauvegarde de l'état actuel existe déjà pour cette restauration";
constexpr std::string_view kInterrupted = "restauration interrompue : l'état actuel a été rétabli";
constexpr std::string_view kSecrets = "Identifiants et jeton de recherche non copiés";
constexpr std::string_view kLocalRuntime = "local-runtime.json";
constexpr std::string_view kModelPlacement = "model-placement.json";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kSafetyPrefix = "avant-restauration-";
constexpr std::string_view kLinkedStore = "un lien tient la place d'un fichier de réglages, rien n'a été restauré : ";
constexpr std::string_view kLinkedSafety =
    "un lien tient la place du dossier de l'état d'avant la restauration, rien n'en a été rétabli : ";

// One store a restore is about to replace, as its journal records it.
struct JournalStore {
  std::string name;
  std::string path;
  bool saved = false;  // false: the store had no current file

  static constexpr auto json_fields() {
    return codec::record<JournalStore>("JournalStore", codec::field("name", &JournalStore::name),
                                       codec::field("path", &JournalStore::path),
                                       codec::field("saved", &JournalStore::saved));
  }
};

struct RestoreJournal {
  std::string safety_folder;
  std::vector<JournalStore> stores;

  static constexpr auto json_fields() {
    return codec::record<RestoreJournal>("RestoreJournal",
                                         codec::field("safety_folder", &RestoreJournal::safety_folder),
                                         codec::field("stores", &RestoreJournal::stores));
  }
};

std::mutex g_hooks_lock;
BackupNeighbours g_neighbours;
BackupSeams g_seams;

BackupNeighbours neighbours() {
  std::lock_guard lock(g_hooks_lock);
  return g_neighbours;
}

std::uint64_t now_ms() {
  {
    std::lock_guard lock(g_hooks_lock);
    if (g_seams.clock) return g_seams.clock();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Error system_error(int err) { return Error(std::error_code(err, std::system_category()).message()); }

bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_store_name(std::string_view name) {
  const auto& names = backup_store_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A link at the place of a record is replaced, never written through.
Result<void> write_file(const fs::path& path, std::string_view bytes) { return platform::atomic_replace(path, bytes); }

Result<void> write_store(const fs::path& path, std::string_view bytes) {
  std::function<Result<void>(const fs::path&, std::string_view)> seam;
  {
    std::lock_guard lock(g_hooks_lock);
    seam = g_seams.write_store;
  }
  return seam ? seam(path, bytes) : platform::atomic_replace(path, bytes);
}

// As many bytes as `fd` holds from `offset`, up to `size`.
Result<std::size_t> read_full(int fd, char* data, std::size_t size, off_t offset) {
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = ::pread(fd, data + used, size - used, offset + static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

struct Digest {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool same = true;  // `compare` held exactly these bytes
};

// The digest and size of `fd`'s bytes from its start, read in 1 MiB pieces;
// with `compare`, that file is read beside them and must hold the same.
Result<Digest> digest_of(const platform::FileHandle& fd, const platform::FileHandle* compare) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece(kPiece, '\0');
  std::string other(compare ? kPiece : 0, '\0');
  Sha256 hash;
  Digest out;
  for (;;) {
    const off_t at = static_cast<off_t>(out.bytes);
    const std::size_t n = TRY(read_full(fd.get(), piece.data(), kPiece, at));
    if (compare) {
      const std::size_t m = TRY(read_full(compare->get(), other.data(), kPiece, at));
      if (m != n || std::memcmp(piece.data(), other.data(), n) != 0) out.same = false;
    }
    hash.update(piece.data(), n);
    out.bytes += n;
    if (n < kPiece) break;
  }
  out.sha256 = hash.hex();
  return out;
}

Result<std::string> read_whole(const platform::FileHandle& fd) {
  std::string bytes;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kPiece);
    const std::size_t n = TRY(read_full(fd.get(), bytes.data() + at, kPiece, static_cast<off_t>(at)));
    bytes.resize(at + n);
    if (n < kPiece) return bytes;
  }
}

// A store replaced by the bytes of the open copy `from` (through the test
// seam, when one is set, as bytes). The folder whose flush is left to the
// caller is added to `unflushed`; `path` names the entry through its open
// folder, which outlives that flush.
Result<void> write_store_from(const fs::path& path, const platform::FileHandle& from,
                              std::vector<fs::path>& unflushed) {
  bool seamed = false;
  {
    std::lock_guard lock(g_hooks_lock);
    seamed = static_cast<bool>(g_seams.write_store);
  }
  if (seamed) return write_store(path, TRY(read_whole(from)));
  TRY(platform::atomic_copy_replace(from, path, false));
  const fs::path folder = path.parent_path();
  if (std::find(unflushed.begin(), unflushed.end(), folder) == unflushed.end()) unflushed.push_back(folder);
  return {};
}

// Where the owner of a store reads it, whether or not it exists now.
std::optional<fs::path> store_home(std::string_view name) {
  if (name == kLocalRuntime) {
    auto hooks = neighbours();
    if (hooks.local_runtime_config_path)
      if (auto path = hooks.local_runtime_config_path()) return path;
  }
  return app_data_path(name);
}

// The one place of a store, for a restore's journal and for its recovery's
// check alike: where its current file is, else where its owner reads it.
std::optional<fs::path> store_place(std::string_view name) {
  auto place = backup_store_path(name);
  if (!place) place = store_home(name);
  if (!place) return std::nullopt;
  return fs::absolute(*place);
}

// A store's entry, reached without following links; a link at the store's
// place or on the way is refused with the store's name.
Result<platform::FolderEntry> open_store_entry(std::string_view name, const fs::path& place) {
  auto entry = open_state_entry(place);
  if (!entry) {
    if (entry.message() == platform::kLinkOnTheWay) return Error(std::string(kLinkedStore) + std::string(name));
    return Error(entry.message());
  }
  if (entry->is_link()) return Error(std::string(kLinkedStore) + std::string(name));
  return std::move(entry).value();
}

// The backups folder's path without making it.
std::optional<fs::path> backups_folder_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  const fs::path parent = is_installation_data_dir(*dir) ? installation_data_path(*dir, "configurations") : *dir;
  return parent / std::string(kBackupsFolderName);
}

// The backups folder as a real folder of the data folder, made when missing:
// a link there, or on the way to it, is refused, so that nothing is written
// or removed outside the data folder through it.
Result<platform::OwnFolder> open_backups_folder(bool make) {
  auto folder = backups_folder_path();
  if (!folder) return Error(std::string(kNoDataFolder));
  return open_state_folder(*folder, make);
}

// A folder of the open backups folder (a backup, a safety folder), opened as
// the folder it is, never through a link; one `made` just now gets its mode
// made exact (the umask may only take rights away).
Result<platform::OwnFolder> open_backup_entry(const platform::OwnFolder& backups, const std::string& name, bool made) {
  platform::FileHandle fd(::openat(backups.handle.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  if (made && ::fchmod(fd.get(), 0700) != 0) return system_error(errno);
  return platform::OwnFolder{backups.path / name, std::move(fd)};
}

Result<void> verify_copy(const BackupFile& entry, std::string_view bytes) {
  if (sha256_hex(bytes) != entry.sha256 || bytes.size() != entry.bytes)
    return Error(std::string(kBadIntegrity) + entry.name);
  return {};
}

std::string id_of(std::uint64_t ms) { return std::to_string(ms); }

// The safety folder opened as the folder it is: a link planted at its place
// would have the roll-back copy outside content into the stores.
Result<platform::FileHandle> open_safety_folder(const fs::path& safety) {
  platform::FileHandle fd(::open(safety.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const int err = errno;
  struct stat st {};
  if (::lstat(safety.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error(std::string(kLinkedSafety) + safety.filename().string());
  return system_error(err);
}

// A safety copy read from the open safety folder, never through a link.
Result<std::string> read_safety_copy(const platform::FileHandle& safety, const std::string& name) {
  const platform::FolderEntry copy{platform::FileHandle(::fcntl(safety.get(), F_DUPFD_CLOEXEC, 0)), name};
  if (!copy.folder.valid()) return system_error(errno);
  const platform::FileHandle fd = TRY(copy.open_regular());
  return read_whole(fd);
}

// Puts the saved stores back and removes the ones the restore created.
// A safety copy is no authority on the program either: local-runtime.json
// goes back with the program the current file names.
// Every write and removal goes through the store's entry, never a link.
Result<void> rollback(const platform::FileHandle& safety, const std::vector<JournalStore>& stores) {
  for (const auto& store : stores) {
    if (!store.saved) continue;
    std::string bytes = TRY(read_safety_copy(safety, store.name));
    const platform::FolderEntry entry = TRY(open_store_entry(store.name, store.path));
    if (store.name == kLocalRuntime) {
      std::optional<std::string> current;
      if (auto now = entry.open_regular())
        if (auto read = read_whole(*now)) current = std::move(read).value();
      auto hooks = neighbours();
      if (hooks.keep_current_program)
        if (auto kept = hooks.keep_current_program(bytes, current)) bytes = std::move(*kept);
    }
    TRY(write_store(entry.path(), bytes));
  }
  for (const auto& store : stores) {
    if (store.saved) continue;
    auto entry = open_store_entry(store.name, store.path);
    if (!entry) {
      // Its folder gone too: nothing of the restore's is left there.
      if (entry.message().rfind(kLinkedStore, 0) != 0 && !anything_at(store.path)) continue;
      return Error(entry.message());
    }
    TRY(entry->remove());
  }
  return {};
}

}  // namespace

void install_backup_neighbours(BackupNeighbours hooks) {
  std::lock_guard lock(g_hooks_lock);
  g_neighbours = std::move(hooks);
}

void set_backup_seams_for_tests(BackupSeams seams) {
  std::lock_guard lock(g_hooks_lock);
  g_seams = std::move(seams);
}

const std::vector<std::string_view>& backup_store_names() {
  static const std::vector<std::string_view> names = {
      "agent-presets.json",  "model-placement.json", "local-runtime.json", "model-calibration.json",
      "model-benchmark.json", "saved-memories.json", "saved-tasks.json",   "conversations.json"};
  return names;
}

Result<fs::path> manual_backups_folder() { return TRY(open_backups_folder(true)).path; }

std::optional<fs::path> backup_store_path(std::string_view name) {
  if (name == kLocalRuntime) {
    auto hooks = neighbours();
    if (hooks.local_runtime_config_path)
      if (auto path = hooks.local_runtime_config_path(); path && regular_file_at(*path)) return path;
  }
  auto path = app_data_path(name);
  if (path && regular_file_at(*path)) return path;
  return std::nullopt;
}

Result<void> check_backup_id(std::string_view id) {
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return Error(std::string(kBadId));
  return {};
}

std::optional<BackupRecord> read_backup_manifest(const fs::path& folder) {
  auto file = platform::read_regular_file(folder / std::string(kManifest));
  if (!file) return std::nullopt;
  auto record = codec::from_text<BackupRecord>(file->bytes);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Result<void> verify_backup(const fs::path& folder, const BackupRecord& record) {
  if (record.schema != kBackupRecordSchema) return Error(std::string(kUnknownFormat));
  for (const auto& entry : record.files) {
    if (!is_store_name(entry.name)) return Error(std::string(kUnexpectedFile));
    auto copy = platform::read_regular_file(folder / entry.name);
    if (!copy) return Error(std::string(kMissingFile) + entry.name);
    TRY(verify_copy(entry, copy->bytes));
  }
  return {};
}

std::vector<std::string> collect_gguf_paths(const json::Value& root) {
  std::vector<std::string> found;
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const std::string& s = v->as_string();
      if (s.size() >= 5) {
        std::string tail = s.substr(s.size() - 5);
        for (char& c : tail)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (tail == ".gguf") found.push_back(s);
      }
    } else if (v->is_array()) {
      for (const auto& item : v->as_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& member : v->as_object()) pending.push_back(&member.value);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Result<void> write_backup_record(const fs::path& file, const BackupRecord& record) {
  return write_file(file, codec::to_pretty(record));
}

Result<BackupRecord> manual_backup_create() {
  const platform::OwnFolder backups = TRY(open_backups_folder(true));
  const fs::path folder = backups.at();
  // Two backups within one millisecond: wait for a free id rather than
  // writing into an existing backup.
  std::string id;
  for (;;) {
    id = id_of(now_ms());
    TRY(check_backup_id(id));
    if (::mkdirat(backups.handle.get(), id.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return system_error(errno);
  }
  // The copies and the manifest go into the folder made here, whatever comes
  // to stand at its name meanwhile.
  const platform::OwnFolder made = TRY(open_backup_entry(backups, id, true));
  const fs::path dir = made.at();

  BackupRecord record;
  record.schema = kBackupRecordSchema;
  record.id = id;
  for (std::string_view name : backup_store_names()) {
    std::lock_guard lock(json_store_lock());
    auto path = backup_store_path(name);
    if (!path) continue;
    auto store = platform::open_regular_file(*path);
    if (!store) continue;
    // The copy is made from the open store, then both are read side by side:
    // the digest is of the store's bytes, and the copy read back must hold
    // exactly the bytes hashed (one hash pass, no whole file in memory).
    const fs::path copy = dir / std::string(name);
    TRY(platform::atomic_copy_replace(*store, copy, false));
    auto back = platform::open_regular_file(copy);
    if (!back) return Error(std::string(kMissingFile) + std::string(name));
    const Digest digest = TRY(digest_of(*store, &*back));
    if (!digest.same) return Error(std::string(kBadIntegrity) + std::string(name));
    record.files.push_back({std::string(name), digest.sha256, digest.bytes});
  }
  // The copies' names are durable before the manifest vouches for them.
  TRY(platform::flush_folder(dir));
  record.created_at_ms = now_ms();

  if (auto placement = app_data_path(kModelPlacement); placement && regular_file_at(*placement)) {
    if (auto file = platform::read_regular_file(*placement))
      if (auto value = json::parse(file->bytes))
        for (auto& path : collect_gguf_paths(*value)) record.models.push_back({path, regular_file_at(path)});
  }
  record.result = "réussi";
  record.secrets = std::string(kSecrets);

  TRY(write_backup_record(dir / std::string(kManifest), record));
  TRY(write_backup_record(folder / std::string(kLastSuccessFile), record));
  return record;
}

Result<BackupList> manual_backup_list() {
  const platform::OwnFolder backups = TRY(open_backups_folder(true));
  const fs::path folder = backups.at();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return system_error(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return system_error(err);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  BackupList out;
  for (const auto& name : names) {
    const fs::path dir = folder / name;
    if (!folder_at(dir)) continue;
    auto record = read_backup_manifest(dir);
    if (!record || !verify_backup(dir, *record)) continue;
    out.items.push_back(std::move(*record));
  }
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const BackupRecord& a, const BackupRecord& b) { return a.created_at_ms > b.created_at_ms; });
  if (auto file = platform::read_regular_file(folder / std::string(kLastSuccessFile)))
    if (auto last = codec::from_text<BackupRecord>(file->bytes))
      if (std::any_of(out.items.begin(), out.items.end(), [&](const BackupRecord& r) { return r.id == last->id; }))
        out.last = std::move(last).value();
  return out;
}

Result<BackupRecord> manual_backup_preview(std::string_view id) {
  TRY(check_backup_id(id));
  const platform::OwnFolder backups = TRY(open_backups_folder(true));
  const fs::path dir = backups.at() / std::string(id);
  auto record = read_backup_manifest(dir);
  if (!record) return Error(std::string(kNotFound));
  TRY(verify_backup(dir, *record));
  return std::move(*record);
}

Result<std::string> manual_backup_restore(std::string_view id) {
  TRY(check_backup_id(id));
  // A preset or role change puts its snapshot of the presets and the
  // placement back when it fails, and writes the presets when it ends: a
  // restore let in meanwhile would be undone after it was answered ok. It is
  // refused before anything is written, and holds off such a change while
  // it runs.
  std::shared_ptr<void> held;
  if (auto hold = neighbours().hold_config_writes) {
    auto taken = hold();
    if (!taken) return Error(i18n_translate("backup.restore_during_change"));
    held = std::move(taken).value();
  }
  const platform::OwnFolder backups = TRY(open_backups_folder(true));
  const fs::path folder = backups.at();
  const fs::path dir = folder / std::string(id);
  auto manifest = read_backup_manifest(dir);
  if (!manifest) return Error(std::string(kNotFound));
  const BackupRecord record = std::move(*manifest);
  if (record.schema != kBackupRecordSchema) return Error(std::string(kUnknownFormat));
  // The checks of verify_backup, in its order, reading each copy once: the
  // copies stay open, and the bytes checked here are the bytes written below.
  std::vector<platform::FileHandle> copies;
  for (const auto& entry : record.files) {
    if (!is_store_name(entry.name)) return Error(std::string(kUnexpectedFile));
    auto copy = platform::open_regular_file(dir / entry.name);
    if (!copy) return Error(std::string(kMissingFile) + entry.name);
    auto digest = digest_of(*copy, nullptr);
    if (!digest) return Error(std::string(kMissingFile) + entry.name);
    if (digest->sha256 != entry.sha256 || digest->bytes != entry.bytes)
      return Error(std::string(kBadIntegrity) + entry.name);
    copies.push_back(std::move(copy).value());
  }
  // No save of a store interleaves with the checks, the safety copies and
  // the restore.
  std::lock_guard lock(json_store_lock());
  // Every store's place is checked before anything is made: a link at any
  // of them, or on the way to it, refuses the whole restore.
  std::vector<fs::path> places;
  for (const auto& entry : record.files) {
    auto place = store_place(entry.name);
    if (!place) return Error(std::string(kNoDataFolder));
    struct stat st {};
    const bool present = ::lstat(place->c_str(), &st) == 0;
    if (present && S_ISLNK(st.st_mode)) return Error(std::string(kLinkedStore) + entry.name);
    // Something else that is no regular file (a folder) is never replaced:
    // refused before anything is written, naming what is in the way.
    if (present && !S_ISREG(st.st_mode))
      return Error(i18n_translate("backup.store_not_a_file", {{"name", entry.name}, {"path", place->string()}}));
    places.push_back(std::move(*place));
  }
  std::vector<platform::FolderEntry> entries;
  for (std::size_t i = 0; i < places.size(); ++i) {
    // A store deleted with its folder is written where its owner reads it.
    TRY(platform::make_private_folders(places[i].parent_path()));
    entries.push_back(TRY(open_store_entry(record.files[i].name, places[i])));
  }

  const std::string safety_name = std::string(kSafetyPrefix) + std::string(id) + "-" + id_of(now_ms());
  TRY(check_backup_id(safety_name));
  const fs::path safety = folder / safety_name;
  if (anything_at(safety)) return Error(std::string(kSafetyExists));
  if (::mkdirat(backups.handle.get(), safety_name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Error(std::string(kSafetyExists));
    return system_error(errno);
  }
  // Copies and roll-back go through the folder made here, whatever comes
  // to stand at its name meanwhile.
  const platform::FileHandle safety_folder = TRY(open_safety_folder(safety));
  const fs::path safety_at = fs::path("/proc/self/fd") / std::to_string(safety_folder.get());

  RestoreJournal journal;
  journal.safety_folder = safety_name;
  std::optional<std::string> current_runtime;
  std::vector<bool> journalled(record.files.size(), false);
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const auto& entry = record.files[i];
    if (auto file = entries[i].open_regular()) {
      TRY(platform::atomic_copy_replace(*file, safety_at / entry.name, false));
      if (entry.name == kLocalRuntime) current_runtime = TRY(read_whole(*file));
      journal.stores.push_back({entry.name, places[i].string(), true});
      journalled[i] = true;
    } else if (!entries[i].exists()) {
      journal.stores.push_back({entry.name, places[i].string(), false});
      journalled[i] = true;
    }
    // Anything else there (unreadable, or no regular file) is not rolled back.
  }
  // Every safety copy is durable under its name before the journal points at them.
  TRY(platform::flush_folder(safety_at));
  const fs::path journal_path = folder / std::string(kRestoreJournalFile);
  TRY(write_file(journal_path, codec::to_pretty(journal)));

  auto finish = [&](Result<void> outcome, std::string_view on_write_failure) -> Result<std::string> {
    if (!outcome) {
      auto undone = rollback(safety_folder, journal.stores);
      ::unlink(journal_path.c_str());
      if (!undone) return Error(undone.message());
      return Error(on_write_failure.empty() ? outcome.message() : std::string(on_write_failure));
    }
    ::unlink(journal_path.c_str());
    return safety_name;
  };

  std::vector<fs::path> unflushed;
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const auto& entry = record.files[i];
    const platform::FileHandle& copy = copies[i];
    const fs::path path = entries[i].path();
    if (!journalled[i]) {
      // Only a regular file that could not be read is written over.
      struct stat st {};
      if (::fstatat(entries[i].folder.get(), entries[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        return finish(Error(std::string(kNoDataFolder)), {});
      if (auto ok = write_store_from(path, copy, unflushed); !ok) return finish(ok, kInterrupted);
      continue;
    }
    if (entry.name == kLocalRuntime) {
      auto read = read_whole(copy);
      if (!read) return finish(Error(read.message()), {});
      std::string bytes = std::move(read).value();
      // A backup is no authority on which program starts models.
      auto hooks = neighbours();
      if (hooks.keep_current_program)
        if (auto kept = hooks.keep_current_program(bytes, current_runtime)) bytes = std::move(*kept);
      if (auto ok = write_store(path, bytes); !ok) return finish(ok, kInterrupted);
      continue;
    }
    if (auto ok = write_store_from(path, copy, unflushed); !ok) return finish(ok, kInterrupted);
  }
  // The journal stays until every replaced store's name is durable.
  for (const auto& f : unflushed)
    if (auto ok = platform::flush_folder(f); !ok) return finish(ok, kInterrupted);
  return finish({}, {});
}

namespace {

// The backups folder for the start's own work, or none (with a notice when
// a link stands in its place: the start reads, writes and removes nothing
// through it).
std::optional<platform::OwnFolder> backups_for_start(bool say) {
  auto folder = backups_folder_path();
  if (!folder) return std::nullopt;
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  auto opened = open_backups_folder(false);
  if (!opened) {
    if (say) report_start_notice(i18n_translate("start.backups_folder_refused", {{"reason", opened.message()}}));
    return std::nullopt;
  }
  return std::move(opened).value();
}

}  // namespace

void recover_interrupted_backup_restore() {
  const auto backups = backups_for_start(true);
  if (!backups) return;
  const platform::FolderEntry journal_entry{platform::FileHandle(::fcntl(backups->handle.get(), F_DUPFD_CLOEXEC, 0)),
                                            std::string(kRestoreJournalFile)};
  if (!journal_entry.folder.valid() || !journal_entry.exists()) return;
  const fs::path journal_path = backups->path / std::string(kRestoreJournalFile);
  // Only a regular file of the user's own, that no one else may write, is
  // acted on: anything else at its place is kept and said.
  const auto read = platform::read_own_file(journal_entry);
  if (!read) return report_journal_left("start.journal.restore", journal_path, read.message());
  std::optional<RestoreJournal> journal;
  if (auto parsed = codec::from_text<RestoreJournal>(read->bytes)) journal = std::move(parsed).value();
  if (!journal || check_backup_id(journal->safety_folder).ok() == false ||
      journal->safety_folder.rfind(kSafetyPrefix, 0) != 0) {
    report_start_notice(i18n_translate("start.restore_journal_unreadable", {{"path", journal_path.string()}}));
    return;
  }
  // Only stores of the table, each at the one place the restore would have
  // put it in its journal, are ever touched; any other entry leaves the
  // journal and every file alone.
  for (const auto& store : journal->stores) {
    const auto place = is_store_name(store.name) ? store_place(store.name) : std::nullopt;
    if (!place || *place != fs::path(store.path)) {
      report_start_notice(i18n_translate("start.restore_journal_kept", {{"path", journal_path.string()}}));
      return;
    }
  }
  std::lock_guard lock(json_store_lock());
  for (const auto& store : journal->stores) {
    auto entry = open_store_entry(store.name, store.path);
    if (!entry && entry.message().rfind(kLinkedStore, 0) == 0) {
      report_start_notice(i18n_translate("start.restore_journal_linked", {{"path", journal_path.string()},
                                                                          {"name", store.name}}));
      return;
    }
  }
  auto safety = open_safety_folder(backups->at() / journal->safety_folder);
  if (!safety && safety.message().rfind(kLinkedSafety, 0) == 0) {
    report_start_notice(i18n_translate("start.restore_journal_safety_linked", {{"path", journal_path.string()},
                                                                               {"name", journal->safety_folder}}));
    return;
  }
  // Without its folder a journal can still remove the stores the restore
  // created; it puts none back.
  const bool puts_back = std::any_of(journal->stores.begin(), journal->stores.end(),
                                     [](const JournalStore& store) { return store.saved; });
  const auto not_undone = [&](const std::string& why) {
    report_start_notice(
        with_technical_details(i18n_translate("start.restore_undo_failed", {{"path", journal_path.string()}}), why));
  };
  if (!safety && puts_back) return not_undone(safety.message());
  const platform::FileHandle no_folder;
  if (auto undone = rollback(safety ? *safety : no_folder, journal->stores); !undone)
    return not_undone(undone.message());
  (void)journal_entry.remove();
  (void)platform::flush_folder(backups->at());
  std::vector<std::string> put_back, removed;
  for (const auto& store : journal->stores) (store.saved ? put_back : removed).push_back(store.path);
  std::string text = i18n_translate("start.restore_undone", {{"folder", (backups->path / journal->safety_folder).string()}});
  if (!put_back.empty()) text += " " + i18n_translate("start.restore_undone_files", {{"files", notice_list(put_back)}});
  if (!removed.empty()) text += " " + i18n_translate("start.restore_undone_removed", {{"files", notice_list(removed)}});
  report_start_notice(std::move(text));
}

namespace {

// The program's ids are the millisecond times they were made at: 13
// digits, from the program's first year to a day past now (a clock set back
// a little). A user's "2024" or "1" is not one.
constexpr std::uint64_t kEarliestBackupMs = 1577836800000;  // 2020-01-01
constexpr std::uint64_t kClockSlackMs = 86'400'000;

bool is_backup_id_name(std::string_view name) {
  if (name.size() != 13 || !platform::ascii_digits(name)) return false;
  const std::uint64_t ms = std::stoull(std::string(name));
  return ms >= kEarliestBackupMs && ms <= now_ms() + kClockSlackMs;
}

// "avant-restauration-<backup id>-<time>", as a restore of a backup the
// program made names it: the user's "avant-restauration-mes-photos" is not.
bool is_safety_folder_name(std::string_view name) {
  if (!name.starts_with(kSafetyPrefix)) return false;
  name.remove_prefix(kSafetyPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return is_backup_id_name(name.substr(0, dash)) && is_backup_id_name(name.substr(dash + 1));
}

// A name a backup or a restore's safety copy writes: a store's copy, the
// manifest, or the temporary of a copy of one of them that a kill cut short.
bool is_backup_file_name(std::string_view name) {
  const auto ours = [](std::string_view n) { return is_store_name(n) || n == kManifest; };
  if (ours(name)) return true;
  if (!platform::is_atomic_temp_name(name)) return false;
  // "<name>.<pid>.<counter>.mvd-tmp"
  std::string_view stem = name.substr(0, name.size() - std::string_view(".mvd-tmp").size());
  for (int dots = 0; dots < 2; ++dots) stem = stem.substr(0, stem.rfind('.'));
  return ours(stem);
}

// `folder` holds nothing but regular files of those names (nothing through
// a link).
bool holds_only_backup_files(const platform::OwnFolder& folder) {
  for (const auto& entry : platform::folder_entry_names(folder.handle)) {
    struct stat st {};
    if (::fstatat(folder.handle.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return false;
    if (!is_backup_file_name(entry)) return false;
  }
  return true;
}

}  // namespace

BackupLeftovers remove_backup_leftovers(std::size_t keep) {
  BackupLeftovers out;
  const auto backups = backups_for_start(false);
  if (!backups) return out;
  const auto shown = [&](const fs::path& removed) { return backups->path / removed.filename(); };
  // A journal left over may still need its safety copies, and an interrupted
  // restore's folder is never swept.
  struct stat st {};
  const bool journal_left = ::fstatat(backups->handle.get(), std::string(kRestoreJournalFile).c_str(), &st,
                                      AT_SYMLINK_NOFOLLOW) == 0;
  // Only a folder of the program's name holding only the program's files is
  // one of its own: anything a user put there stays.
  const auto own_safety_folder = [&](std::string_view name) {
    if (!is_safety_folder_name(name)) return false;
    const auto folder = open_backup_entry(*backups, std::string(name), false);
    return folder && holds_only_backup_files(*folder);
  };
  if (!journal_left)
    for (const auto& p : platform::remove_all_but_newest(backups->at(), own_safety_folder, true, keep))
      out.safety_folders.push_back(shown(p));
  // A backup cut before its manifest was written is never listed and never
  // restored: only its folder is left, which goes. One that holds anything
  // else is the user's too: said, and kept.
  for (const auto& name : platform::folder_entry_names(backups->handle)) {
    if (!is_backup_id_name(name)) continue;
    if (::fstatat(backups->handle.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto folder = open_backup_entry(*backups, name, false);
    if (!folder) continue;
    if (::fstatat(folder->handle.get(), std::string(kManifest).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      continue;
    if (!holds_only_backup_files(*folder)) {
      out.kept_partial_backups.push_back(backups->path / name);
      continue;
    }
    std::error_code gone;
    if (fs::remove_all(backups->at() / name, gone) > 0 && !gone) out.partial_backups.push_back(backups->path / name);
  }
  // The temporaries of copies a kill cut short, in the backups folder and in
  // each backup and safety folder of its own.
  for (const auto& p : platform::remove_atomic_temps_in(*backups)) out.temps.push_back(p);
  for (const auto& name : platform::folder_entry_names(backups->handle)) {
    if (!is_backup_id_name(name) && !is_safety_folder_name(name)) continue;
    if (auto folder = open_backup_entry(*backups, name, false))
      for (const auto& p : platform::remove_atomic_temps_in(*folder)) out.temps.push_back(p);
  }
  return out;
}

namespace {
// A failure of the system (a full disk, a folder in a file's place) in
// French after the page's own heading ("Sauvegarde impossible : "), the
// system's text as its details; the backups' own refusals as they are.
template <class T>
Result<T> with_cause_worded(Result<T> done) {
  if (done || file_failure_cause(done.message()) == FileFailureCause::Other) return done;
  return Error(failure_cause_text(done.error(), {}, false));
}
}  // namespace

void bind_backup_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind("manual_backup_create", [] { return with_cause_worded(manual_backup_create()); });
  r.bind("manual_backup_list", [] { return manual_backup_list(); });
  r.bind("manual_backup_preview", [](std::string id) { return manual_backup_preview(id); }, arg<std::string>("id"));
  r.bind("manual_backup_restore", [](std::string id) { return with_cause_worded(manual_backup_restore(id)); },
         arg<std::string>("id"));
}

}  // namespace mvd
