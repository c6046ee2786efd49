/*
 * Measures and describes the storage categories, and prepares a folder chosen for one of them.
 * Status reads the configuration, then gives each category its size, free space, drive warning and
 * canonical path. Preparation decides the managed folder's name, creates it, proves it writable by
 * a small probe file, and reports what the current location holds. Drive warnings come from
 * matching a path to its mount and then to its block device. The proc and sys roots they read are
 * the shared state, guarded by one mutex.
 */
#include "models/storage/storage_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/disk_space.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

// The starting path has depth 0, so entries down to depth 32 are counted and deeper ones add
// nothing. This bounds the recursion.
constexpr int kMaxDepth = 32;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, so the sum itself cannot wrap. With b = 3, an a of max - 1 is above
  // max - 3 and the result stays at max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Adds file lengths, not allocated blocks. What cannot be read counts as 0, so the result may be
// lower than the truth. A file with two hard links inside the tree is counted twice.
std::uint64_t size_at(const fs::path& path, int depth) {
  if (depth > kMaxDepth) return 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Links are neither followed nor counted, which keeps a link to a parent folder from causing a
  // loop and leaves out data stored elsewhere.
  if (S_ISLNK(st.st_mode)) return 0;
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    sum = add_saturating(sum, size_at(it->path(), depth + 1));
  }
  return sum;
}

// Guards both roots below. The accessors return references and do not lock, so the caller has to
// hold it.
std::mutex roots_lock;
fs::path& proc_root() {
  static auto* p = new fs::path("/proc");
  return *p;
}
fs::path& sys_root() {
  static auto* p = new fs::path("/sys");
  return *p;
}

// Mount points and device names in mountinfo escape space, tab, newline and
// backslash as three octal digits.
std::string unescape_mount_field(std::string_view text) {
  const auto octal = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is copied as it stands.
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Runs of spaces give no empty fields. The views point into `line`, so they are valid only while
// that text is unchanged.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Owns its strings, because the line they were cut from is overwritten by the next read.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The entry whose mount point is the longest component prefix of `where`;
// the last one listed wins a tie (it is mounted over the others).
std::optional<MountEntry> mount_of(const fs::path& where, const fs::path& mountinfo) {
  std::ifstream in(mountinfo);
  if (!in) return std::nullopt;
  std::optional<MountEntry> best;
  std::size_t best_len = 0;
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = split_spaces(line);
    // The number of optional fields before the lone "-" varies, so the type and source are found
    // from the dash. In "36 35 8:1 / /mnt/a rw shared:1 - ext4 /dev/sdb1 rw", field 4 is the mount
    // point /mnt/a, and ext4 and /dev/sdb1 follow the dash.
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    MountEntry e{unescape_mount_field(fields[4]), std::string(*(dash + 1)), unescape_mount_field(*(dash + 2))};
    const auto rest = path_rest(e.mount_point, where.native());
    if (!rest) continue;
    // Length is counted in components, not characters: "/" has 0 and "/mnt/a" has 2, so the root
    // mount is used only when nothing nearer matches.
    const std::size_t len = path_parts(e.mount_point).names.size();
    if (!best || len >= best_len) {
      best = std::move(e);
      best_len = len;
    }
  }
  return best;
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The type has to match exactly; other FUSE types, for example, are not treated as network
// storage.
bool is_network_fs(std::string_view type) {
  static constexpr std::array<std::string_view, 10> kNetwork{"nfs",       "nfs4", "cifs", "smb3",       "smbfs",
                                                            "ceph",      "glusterfs", "9p", "fuse.sshfs", "afs"};
  return std::find(kNetwork.begin(), kNetwork.end(), type) != kNetwork.end();
}

// A source that is not under /dev/, such as "tmpfs", has no block device to look up and gives no
// warning.
std::string block_device_warning(const std::string& source, const fs::path& sys) {
  if (!source.starts_with("/dev/")) return "";
  std::error_code ec;
  // /dev/disk/by-label/… and /dev/mapper/… names are links to the device node.
  fs::path node = fs::canonical(source, ec);
  if (ec) node = source;
  const std::string dev = node.filename().string();
  // Kernel names sr0, sr1 and so on are optical drives.
  if (dev.starts_with("sr")) return "unusable";
  const fs::path entry = sys / "class" / "block" / dev;
  // The entry in class/block is a link; resolved, it shows the device's place in the hardware
  // tree, which both tests below need.
  const fs::path device = fs::canonical(entry, ec);
  if (ec) return "";
  std::vector<fs::path> candidates{device};
  // A partition has no "removable" file of its own; the flag belongs to the whole disk, one folder
  // up. For .../block/sdb/sdb1 that is .../block/sdb.
  if (fs::exists(device / "partition", ec)) candidates.push_back(device.parent_path());
  for (const auto& c : candidates)
    if (read_first_line(c / "removable") == "1") return "removable";
  // Many USB disks report 0 in "removable", so the bus is also looked for in the path, where it
  // appears as a component such as "usb1".
  const auto parts = path_parts(device.native());
  for (const auto& name : parts.names)
    if (name.starts_with("usb")) return "removable";
  return "";
}

bool under_system_folder(const fs::path& path) {
  static constexpr std::array<std::string_view, 12> kSystem{"/bin",  "/boot", "/dev",    "/etc",  "/lib", "/lib32",
                                                           "/lib64", "/libx32", "/proc", "/sbin", "/sys", "/usr"};
  for (auto folder : kSystem)
    if (path_rest(folder, path.native())) return true;
  return false;
}

bool is_directory_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Falls back to the path as given when it cannot be resolved, for example when the folder does not
// exist yet. An empty path is not resolved at all.
std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path c = path.empty() ? fs::path() : fs::canonical(path, ec);
  return plain_path_text(ec || c.empty() ? path : c);
}

bool in_installation_layout() {
  const auto dir = app_data_dir();
  return dir && is_installation_data_dir(*dir);
}

// Where the runtime is for the status: the configured root, else the first managed folder that
// holds a manifest file, else the data folder's own. So this one gives a place even when nothing
// is configured.
fs::path runtime_location(const StorageConfig& c) {
  if (!is_blank(c.runtime_root)) return c.runtime_root;
  for (const auto& dir : store_managed_runtime_dirs()) {
    struct stat st {};
    if (::stat((dir / "runtime-manifest.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir;
  }
  return data_folder_text("runtime");
}

// The location as configured, with no search. An unconfigured runtime therefore gives an empty
// path here, unlike in runtime_location, and an unlisted category gives the preferred model root.
fs::path current_location(const StorageConfig& c, std::string_view category) {
  if (category == "vision") return c.vision_follows_models ? c.model_preferred : c.vision_root;
  if (category == "runtime") return c.runtime_root;
  if (category == "cache") return c.cache_root;
  if (category == "logs") return c.log_root;
  return c.model_preferred;
}

}  // namespace

// These names end up on disk, and managed_folder_path compares a chosen folder's last name with
// them. Changing one makes existing folders go unrecognised and a new one be nested inside them.
std::string_view category_folder_name(std::string_view category, bool installation_layout) {
  struct Row {
    std::string_view key, installation, plain;
  };
  static constexpr Row kRows[] = {
      {"models", "Modèles", "Models"},
      {"vision", "Composants Vision", "Vision"},
      {"runtime", "Runtime Local MVD", "Runtime"},
      {"cache", "Cache et téléchargements temporaires", "Cache"},
      {"logs", "Journaux", "Logs"},
      {"conversations", "Conversations", "Models"},
  };
  for (const auto& row : kRows)
    if (row.key == category) return installation_layout ? row.installation : row.plain;
  return installation_layout ? "Configurations et sauvegardes" : "Models";
}

std::uint64_t path_size_bytes(const fs::path& path) { return size_at(path, 0); }

// Counts a fixed set of files and their backup generations, numbered from 1, and not the folder as
// a whole, which may hold other categories too. Missing files add 0.
std::uint64_t configuration_files_bytes(const fs::path& folder) {
  static constexpr std::array<std::string_view, 6> kFiles{"agent-presets.json",   "model-placement.json",
                                                         "local-runtime.json",   "model-calibration.json",
                                                         "model-benchmark.json", "saved-memories.json"};
  std::uint64_t sum = 0;
  for (auto name : kFiles) {
    const fs::path file = folder / name;
    sum = add_saturating(sum, path_size_bytes(file));
    for (unsigned g = 1; g <= kJsonBackupGenerations; ++g)
      sum = add_saturating(sum, path_size_bytes(json_backup_path(file, g)));
  }
  return sum;
}

std::optional<std::uint64_t> category_free_bytes(const fs::path& location) {
  fs::path where = location;
  struct stat st {};
  // A folder that does not exist yet is measured through its parent. Only one level is climbed,
  // and the comparison with its own parent stops at "/".
  if (::stat(where.c_str(), &st) != 0 && where.has_parent_path() && where.parent_path() != where)
    where = where.parent_path();
  const auto free = platform::disk_free_bytes(where);
  if (!free.known) return std::nullopt;
  return free.bytes;
}

// Both roots change under one lock, so a reader gets a matching pair. An empty path restores the
// system's own.
void set_storage_system_roots(fs::path proc, fs::path sys) {
  std::lock_guard lock(roots_lock);
  proc_root() = proc.empty() ? fs::path("/proc") : std::move(proc);
  sys_root() = sys.empty() ? fs::path("/sys") : std::move(sys);
}

// Returns "" (nothing to report, or not known), "removable" or "unusable". Only the last makes
// prepare_managed_folder refuse.
std::string drive_warning(const fs::path& location) {
  if (location.empty()) return "";
  fs::path proc, sys;
  {
    // The roots are copied and the lock released before any file is read.
    std::lock_guard lock(roots_lock);
    proc = proc_root();
    sys = sys_root();
  }
  std::error_code ec;
  fs::path where = fs::absolute(location, ec);
  if (ec) return "";
  where = platform::nearest_existing_ancestor(where);
  // mountinfo lists real mount points, so a path through a link has to be resolved before it is
  // matched.
  const fs::path resolved = fs::canonical(where, ec);
  if (!ec) where = resolved;
  const auto mount = mount_of(where, proc / "self" / "mountinfo");
  if (!mount) return "";
  // Network storage gets the same warning as a removable drive; the read-only disc formats on the
  // next line are unusable.
  if (is_network_fs(mount->fs_type)) return "removable";
  if (mount->fs_type == "iso9660" || mount->fs_type == "udf") return "unusable";
  return block_device_warning(mount->source, sys);
}

bool is_forbidden_storage_path(const fs::path& path) {
  const PathParts parts = path_parts(path.native());
  if (!parts.absolute) return true;
  if (std::find(parts.names.begin(), parts.names.end(), "..") != parts.names.end()) return true;
  // At least two components are required: "/" and "/data" are refused, "/data/mvd" can pass.
  if (parts.names.size() < 2) return true;
  if (under_system_folder(path)) return true;
  std::error_code ec;
  // The text may look harmless while a link leads into a system folder. The path need not exist
  // yet, so its nearest existing ancestor is resolved instead.
  const fs::path resolved = fs::canonical(platform::nearest_existing_ancestor(path), ec);
  return !ec && under_system_folder(resolved);
}

std::optional<fs::path> managed_folder_path(const fs::path& chosen, std::string_view category) {
  if (is_forbidden_storage_path(chosen)) return std::nullopt;
  const std::string_view name = category_folder_name(category, in_installation_layout());
  const auto parts = path_parts(chosen.native());
  // back() needs at least one name, which the forbidden test above ensures.
  const std::string& last = parts.names.back();
  // Avoids nesting the folder in itself. For "models" with the plain names, /srv/mvd becomes
  // /srv/mvd/Models, while /srv/mvd/models is kept as chosen. Only ASCII letters are folded, so
  // "modèles" matches "Modèles" but "MODÈLES" does not.
  const bool named = platform::is_valid_utf8(last) && platform::ascii_lower(last) == platform::ascii_lower(name);
  fs::path managed = named ? chosen : fs::path(join_store_path(chosen.native(), name));
  // Tested again with the name added, as that folder may already exist as a link into a system
  // folder.
  if (is_forbidden_storage_path(managed)) return std::nullopt;
  return managed;
}

// Creates the folder, so this is more than a check: a refusal after that point leaves the folder
// in place.
std::optional<PreparedFolder> prepare_managed_folder(const fs::path& chosen, std::string_view category) {
  const auto found = managed_folder_path(chosen, category);
  if (!found) return std::nullopt;
  const fs::path& managed = *found;
  std::error_code ec;
  if (!platform::make_private_folders(managed) || !is_directory_at(managed)) return std::nullopt;
  {
    const fs::path probe = managed / ".mvd-write-probe";
    // O_NOFOLLOW makes the open fail if a link bears the probe's name, so the truncation cannot
    // reach a file elsewhere.
    platform::FileHandle fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::nullopt;
    const bool written = ::write(fd.get(), "ok", 2) == 2;
    // Some file systems report a failed write only at close, so its result counts too. release()
    // hands over the descriptor, which keeps the handle from closing it a second time.
    const bool closed = ::close(fd.release()) == 0;
    ::unlink(probe.c_str());
    // Judged only after the probe has been unlinked, so a failed write does not leave it behind.
    if (!written || !closed) return std::nullopt;
  }
  PreparedFolder out;
  out.warning = drive_warning(managed);
  if (out.warning == "unusable") return std::nullopt;
  fs::path resolved = fs::canonical(managed, ec);
  if (ec) resolved = managed;
  out.managed = managed;
  out.canonical = plain_path_text(resolved);
  const auto free = platform::disk_free_bytes(resolved);
  // Left without a value when the system does not tell, so that unknown is not mistaken for a full
  // disk.
  if (free.known) out.free_bytes = free.bytes;
  return out;
}

std::vector<StorageCategoryStatus> build_category_statuses() {
  const StorageConfig c = load_storage_config();
  struct Location {
    std::string_view category;
    fs::path where;
    bool follows = false;
  };
  // In an installation the configurations have a folder of their own; elsewhere they lie directly
  // in the data folder.
  const fs::path configurations = in_installation_layout() ? fs::path(data_folder_text("configurations"))
                                                           : storage_data_dir();
  const Location locations[] = {
      {"models", c.model_preferred},
      {"vision", c.vision_follows_models ? fs::path(c.model_preferred) : fs::path(c.vision_root),
       c.vision_follows_models},
      {"runtime", runtime_location(c)},
      {"cache", c.cache_root},
      {"configurations", configurations},
      {"logs", c.log_root},
  };
  std::vector<StorageCategoryStatus> out;
  for (const auto& l : locations) {
    StorageCategoryStatus s;
    s.category = std::string(l.category);
    s.exists = !l.where.empty() && is_directory_at(l.where);
    s.follows_models = l.follows;
    // An empty path goes with follows_models; the size, free space and canonical path are still
    // those of the model folder. Adding up used_bytes over the categories would thus count the
    // models twice.
    s.path = l.follows ? "" : plain_path_text(l.where);
    if (!l.where.empty()) s.free_bytes = category_free_bytes(l.where);
    s.used_bytes = l.category == "configurations" ? configuration_files_bytes(l.where) : path_size_bytes(l.where);
    s.warning = drive_warning(l.where);
    s.canonical = canonical_text(l.where);
    if (l.category == "models") s.roots = c.model_roots;
    out.push_back(std::move(s));
  }
  return out;
}

// The configuration is read separately for the categories and for the notice, so the two may
// differ if the file changes in between. The notice is empty when the file is absent or usable.
StorageStatus storage_status() {
  StorageStatus s;
  s.categories = build_category_statuses();
  s.migration = storage_migration_status();
  s.notice = storage_config_damaged_text().value_or("");
  return s;
}

// Makes and tests the folder but does not write the configuration; the result tells the caller
// what a switch would involve.
Result<StoragePreparation> storage_prepare(std::string_view category, std::string_view path) {
  const std::string chosen(trim_white_space(path));
  auto prepared = prepare_managed_folder(chosen, category);
  if (!prepared) return fail(std::string(kStorageInvalid));
  const StorageConfig c = load_storage_config();
  StoragePreparation out;
  out.managed_path = plain_path_text(prepared->managed);
  out.canonical = prepared->canonical;
  out.warning = prepared->warning;
  out.free_bytes = prepared->free_bytes;
  // Only these three categories report data to carry over; for the others required_bytes and
  // needs_choice keep their initial values.
  if (category == "models" || category == "vision" || category == "runtime") {
    const fs::path current = current_location(c, category);
    out.required_bytes = current.empty() ? 0 : path_size_bytes(current);
    // A choice is needed only when the current folder holds something and is not the prepared one.
    // With 5 GB in /a/Models and /b/Models prepared it is true; with nothing there, or /a/Models
    // prepared again, it is false.
    out.needs_choice = out.required_bytes != 0 && !same_path(prepared->managed.native(), current.native());
  }
  return out;
}

}  // namespace mvd::models
