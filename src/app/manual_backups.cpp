#include "app/manual_backups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store_lock.hpp"
#include "ipc/command_registry.hpp"
#include "platform/atomic_file.hpp"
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

// A link keeps being a link: its final target is what gets replaced.
fs::path write_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  return platform::atomic_replace(write_target(path), bytes);
}

Result<void> write_store(const fs::path& path, std::string_view bytes) {
  std::function<Result<void>(const fs::path&, std::string_view)> seam;
  {
    std::lock_guard lock(g_hooks_lock);
    seam = g_seams.write_store;
  }
  const fs::path target = write_target(path);
  return seam ? seam(target, bytes) : platform::atomic_replace(target, bytes);
}

Result<void> remove_store(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error(errno);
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

// The backups folder's path without making it.
std::optional<fs::path> backups_folder_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  const fs::path parent = is_installation_data_dir(*dir) ? installation_data_path(*dir, "configurations") : *dir;
  return parent / std::string(kBackupsFolderName);
}

Result<void> verify_copy(const BackupFile& entry, std::string_view bytes) {
  if (sha256_hex(bytes) != entry.sha256 || bytes.size() != entry.bytes)
    return Error(std::string(kBadIntegrity) + entry.name);
  return {};
}

std::string id_of(std::uint64_t ms) { return std::to_string(ms); }

// Puts the saved stores back and removes the ones the restore created.
Result<void> rollback(const fs::path& safety, const std::vector<JournalStore>& stores) {
  for (const auto& store : stores) {
    if (!store.saved) continue;
    auto copy = platform::read_regular_file(safety / store.name);
    if (!copy) return Error(copy.message());
    TRY(write_store(store.path, copy->bytes));
  }
  for (const auto& store : stores)
    if (!store.saved) TRY(remove_store(store.path));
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

Result<fs::path> manual_backups_folder() {
  auto folder = backups_folder_path();
  if (!folder) return Error(std::string(kNoDataFolder));
  TRY(platform::make_private_folders(*folder));
  return *folder;
}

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
  const fs::path folder = TRY(manual_backups_folder());
  // Two backups within one millisecond: wait for a free id rather than
  // writing into an existing backup.
  std::string id;
  fs::path dir;
  for (;;) {
    id = id_of(now_ms());
    TRY(check_backup_id(id));
    dir = folder / id;
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return system_error(errno);
  }

  BackupRecord record;
  record.schema = kBackupRecordSchema;
  record.id = id;
  std::vector<std::string> copied;  // the bytes hashed, for the check below
  for (std::string_view name : backup_store_names()) {
    std::optional<platform::ReadFile> file;
    {
      std::lock_guard lock(json_store_lock());
      auto path = backup_store_path(name);
      if (!path) continue;
      auto read = platform::read_regular_file(*path);
      if (!read) continue;
      file = std::move(read).value();
    }
    BackupFile entry{std::string(name), sha256_hex(file->bytes), file->bytes.size()};
    TRY(write_file(dir / std::string(name), file->bytes));
    record.files.push_back(std::move(entry));
    copied.push_back(std::move(file->bytes));
  }
  record.created_at_ms = now_ms();

  if (auto placement = app_data_path(kModelPlacement); placement && regular_file_at(*placement)) {
    if (auto file = platform::read_regular_file(*placement))
      if (auto value = json::parse(file->bytes))
        for (auto& path : collect_gguf_paths(*value)) record.models.push_back({path, regular_file_at(path)});
  }
  record.result = "réussi";
  record.secrets = std::string(kSecrets);

  TRY(write_backup_record(dir / std::string(kManifest), record));
  // The copies read back must be the bytes hashed above.
  if (record.schema != kBackupRecordSchema) return Error(std::string(kUnknownFormat));
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const auto& entry = record.files[i];
    auto back = platform::read_regular_file(dir / entry.name);
    if (!back) return Error(std::string(kMissingFile) + entry.name);
    if (back->bytes != copied[i]) return Error(std::string(kBadIntegrity) + entry.name);
  }
  TRY(write_backup_record(folder / std::string(kLastSuccessFile), record));
  return record;
}

Result<BackupList> manual_backup_list() {
  const fs::path folder = TRY(manual_backups_folder());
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
  const fs::path folder = TRY(manual_backups_folder());
  const fs::path dir = folder / std::string(id);
  auto record = read_backup_manifest(dir);
  if (!record) return Error(std::string(kNotFound));
  TRY(verify_backup(dir, *record));
  return std::move(*record);
}

Result<std::string> manual_backup_restore(std::string_view id) {
  const BackupRecord record = TRY(manual_backup_preview(id));
  const fs::path folder = TRY(manual_backups_folder());
  const fs::path dir = folder / std::string(id);
  const std::string safety_name = std::string(kSafetyPrefix) + std::string(id) + "-" + id_of(now_ms());
  TRY(check_backup_id(safety_name));
  const fs::path safety = folder / safety_name;
  if (anything_at(safety)) return Error(std::string(kSafetyExists));
  if (::mkdir(safety.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Error(std::string(kSafetyExists));
    return system_error(errno);
  }

  // No save of a store interleaves with the safety copies and the restore.
  std::lock_guard lock(json_store_lock());
  RestoreJournal journal;
  journal.safety_folder = safety_name;
  std::optional<std::string> current_runtime;
  for (const auto& entry : record.files) {
    if (auto path = backup_store_path(entry.name)) {
      auto file = platform::read_regular_file(*path);
      if (!file) continue;  // left as it is, and not rolled back either
      TRY(write_file(safety / entry.name, file->bytes));
      if (entry.name == kLocalRuntime) current_runtime = file->bytes;
      journal.stores.push_back({entry.name, fs::absolute(*path).string(), true});
    } else {
      // A store deleted since is written where its owner reads it.
      auto home = store_home(entry.name);
      if (!home) return Error(std::string(kNoDataFolder));
      if (anything_at(*home)) continue;  // something that is no regular file: never replaced
      journal.stores.push_back({entry.name, fs::absolute(*home).string(), false});
    }
  }
  const fs::path journal_path = folder / std::string(kRestoreJournalFile);
  TRY(write_file(journal_path, codec::to_pretty(journal)));

  auto finish = [&](Result<void> outcome, std::string_view on_write_failure) -> Result<std::string> {
    if (!outcome) {
      auto undone = rollback(safety, journal.stores);
      ::unlink(journal_path.c_str());
      if (!undone) return Error(undone.message());
      return Error(on_write_failure.empty() ? outcome.message() : std::string(on_write_failure));
    }
    ::unlink(journal_path.c_str());
    return safety_name;
  };

  for (const auto& entry : record.files) {
    auto copy = platform::read_regular_file(dir / entry.name);
    if (!copy) return finish(Error(copy.message()), {});
    if (auto ok = verify_copy(entry, copy->bytes); !ok) return finish(ok, {});
    auto it = std::find_if(journal.stores.begin(), journal.stores.end(),
                           [&](const JournalStore& s) { return s.name == entry.name; });
    if (it == journal.stores.end()) {
      // The store is there but could not be read or is no regular file.
      auto path = backup_store_path(entry.name);
      if (!path) return finish(Error(std::string(kNoDataFolder)), {});
      if (auto ok = write_store(*path, copy->bytes); !ok) return finish(ok, kInterrupted);
      continue;
    }
    const fs::path path = it->path;
    std::string bytes = std::move(copy->bytes);
    if (entry.name == kLocalRuntime) {
      // A backup is no authority on which program starts models.
      auto hooks = neighbours();
      if (hooks.keep_current_program)
        if (auto kept = hooks.keep_current_program(bytes, current_runtime)) bytes = std::move(*kept);
    }
    if (auto made = platform::make_private_folders(path.parent_path()); !made) return finish(made, {});
    if (auto ok = write_store(path, bytes); !ok) return finish(ok, kInterrupted);
  }
  return finish({}, {});
}

void recover_interrupted_backup_restore() {
  auto folder = backups_folder_path();
  if (!folder) return;
  const fs::path journal_path = *folder / std::string(kRestoreJournalFile);
  auto file = platform::read_regular_file(journal_path);
  if (!file) return;
  auto journal = codec::from_text<RestoreJournal>(file->bytes);
  if (!journal || check_backup_id(journal->safety_folder).ok() == false ||
      journal->safety_folder.rfind(kSafetyPrefix, 0) != 0) {
    std::fprintf(stderr, "Restauration interrompue : journal illisible, laissé en place : %s\n", journal_path.c_str());
    return;
  }
  // Only stores of the table, at absolute paths under their own names (the
  // runtime's file may be named by its variable), are ever touched.
  for (const auto& store : journal->stores) {
    const fs::path path = store.path;
    if (!is_store_name(store.name) || !path.is_absolute() ||
        (store.name != kLocalRuntime && path.filename() != store.name)) {
      std::fprintf(stderr, "Restauration interrompue : journal illisible, laissé en place : %s\n",
                   journal_path.c_str());
      return;
    }
  }
  std::lock_guard lock(json_store_lock());
  if (auto undone = rollback(*folder / journal->safety_folder, journal->stores); !undone) {
    std::fprintf(stderr, "Restauration interrompue : l'état précédent n'a pas pu être rétabli (%s)\n",
                 undone.message().c_str());
    return;
  }
  ::unlink(journal_path.c_str());
  std::fprintf(stderr, "Restauration interrompue : l'état précédent a été rétabli depuis %s\n",
               journal->safety_folder.c_str());
}

void bind_backup_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind("manual_backup_create", [] { return manual_backup_create(); });
  r.bind("manual_backup_list", [] { return manual_backup_list(); });
  r.bind("manual_backup_preview", [](std::string id) { return manual_backup_preview(id); }, arg<std::string>("id"));
  r.bind("manual_backup_restore", [](std::string id) { return manual_backup_restore(id); }, arg<std::string>("id"));
}

}  // namespace mvd
