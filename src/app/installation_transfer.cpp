/*
 * Brings one planned file into the installation, proves the result by its SHA-256 digest, and maps
 * former paths to their new places in text and JSON. transfer_item leads: it checks the
 * destination, stamps the source, works out the digest the result must have, writes only when the
 * destination does not have it yet, and ends by checking the result and the stamp again. Files
 * marked for rewriting go through rewrite_json_paths and map_transferred_path before that digest
 * is taken, so it then stands for the new text and not for the source. The copy hook is the only
 * state kept between calls, and a mutex guards it.
 */
#include "app/installation_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "platform/process_output.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/sha256.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Appended to the whole name, as in "a.gguf.mvd-transfert", so that the temporary file lies in the
// destination's own folder; rename works only within one file system.
constexpr std::string_view kTemporarySuffix = ".mvd-transfert";
constexpr std::string_view kBackups = "Sauvegardes de transfert";
constexpr std::size_t kCopyBuffer = 8 * 1024;

constexpr std::string_view kOutside = "Destination de transfert hors installation.";
constexpr std::string_view kInvalid = "Destination de transfert invalide.";
constexpr std::string_view kThroughLink = "Destination à travers un lien : transfert arrêté.";
constexpr std::string_view kLinked = "Destination liée : transfert arrêté.";
constexpr std::string_view kBackupOutside = "Destination hors installation.";
constexpr std::string_view kBackupFailed = "Sauvegarde de la copie précédente impossible : ";
constexpr std::string_view kCopyCheckFailed = "La vérification d’une copie a échoué. Original conservé.";
constexpr std::string_view kTransferCheckFailed = "La vérification du transfert a échoué.";
constexpr std::string_view kSourceChanged =
    "Les données ont changé pendant le transfert. Fermez l’ancienne application et relancez la mise à jour.";

// The keys whose string values name paths.
constexpr std::string_view kPathKeys[] = {
    "path",         "root",          "model_id",        "log_root",        "model_file",
    "model_path",   "executable",    "cache_root",      "front_model",     "model_roots",
    "vision_root",  "coding_model",  "runtime_root",    "allowed_root",    "projector_path",
    "executable_path", "model_preferred", "checkpoint_path", "task_history_path", "subject_executable"};

// This and copy_hook keep their object inside the function, so it is made on first use and does
// not depend on the order in which static objects are set up.
std::mutex& hook_lock() {
  static std::mutex lock;
  return lock;
}
TransferCopyHook& copy_hook() {
  static TransferCopyHook hook;
  return hook;
}

std::string system_text(int err) { return std::strerror(err); }

bool is_path_key(std::string_view key) {
  return std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys);
}

// The components of a path, without the empty one a trailing "/" leaves.
std::vector<std::string> components(const fs::path& path) {
  // The root counts as a component: "/a/b/" and "/a/b" both give "/", "a", "b". Parts such as ".."
  // stay as they are, since nothing is looked up on disk.
  std::vector<std::string> out;
  for (const fs::path& part : path)
    if (!part.empty()) out.push_back(part.native());
  return out;
}

// `path` relative to `base` component by component; nothing when it does
// not lie inside.
std::optional<std::vector<std::string>> relative_components(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  // Compares whole components, so "/data/mod" is no base of "/data/model". A path equal to its
  // base gives an empty list, not nothing, and check_transfer_destination has to test for that
  // separately.
  if (p.size() < b.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

// Size and modification time stand for the state of a source; transfer_item compares one stamp
// from before its work with one from after.
struct SourceStamp {
  std::uint64_t size = 0;
  struct timespec mtime {};
  bool operator==(const SourceStamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Result<SourceStamp> stamp_of(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Error(system_text(errno));
  return SourceStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// A link whose target is gone still counts as present. Every lstat failure counts as absent, so
// `out` means something only when the result is true.
bool exists_no_follow(const fs::path& path, struct stat* out = nullptr) {
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (out) *out = st;
  return there;
}

Result<std::string> read_source(const fs::path& source) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the planning.
  platform::FileHandle fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error(system_text(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal came before any byte was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return Error(system_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// One write may take fewer bytes than asked: if 5000 of 8192 are taken, the pointer moves on by
// 5000 and the next turn offers the other 3192.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Flushing the file covers its content only; flushing the folder makes the new name left by the
// rename last through a power loss.
Result<void> sync_folder(const fs::path& folder) {
  platform::FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return Error(system_text(errno));
  return {};
}

// The source's bytes into `temporary`, flushed to the disk. The temporary
// name is never followed: a link there is refused with the system's text.
Result<void> copy_to_temporary(const fs::path& source, const fs::path& temporary) {
  platform::FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return Error(system_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error(system_text(errno));
  // O_TRUNC empties a temporary file left by a stopped run so that it can be used again. The mode
  // given here applies only to a file newly made and is cut by the umask, which is why fchmod sets
  // it afterwards.
  platform::FileHandle out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error(system_text(errno));
  // Private like every file of the data folder, but a program (the former
  // runtime's server) stays runnable.
  if (::fchmod(out.get(), (st.st_mode & S_IXUSR) ? 0700 : 0600) != 0) return Error(system_text(errno));
  char buffer[kCopyBuffer];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_text(errno));
    }
    if (n == 0) break;
    TRY(write_all(out.get(), buffer, static_cast<std::size_t>(n)));
  }
  // Flushed before the caller renames it, so the final name does not come to stand for content
  // that has not reached the disk.
  if (::fsync(out.get()) != 0) return Error(system_text(errno));
  // Closed by hand because some file systems report a failed write only at this point. release
  // gives up the descriptor first, so the handle does not close it again.
  if (::close(out.release()) != 0) return Error(system_text(errno));
  return {};
}

// A differing destination of a resumed run goes to the backup folder under
// its relative path: P, else P.1, P.2, ...
Result<void> move_aside(const fs::path& installation, const fs::path& destination) {
  const auto relative = relative_components(destination, installation);
  if (!relative) return Error(std::string(kBackupOutside));
  // "Journaux/a.txt" in the installation becomes "Sauvegardes de transfert/Journaux/a.txt" below
  // the configurations folder.
  fs::path backup = installation / installation_category_folder("configurations") / kBackups;
  for (const std::string& part : *relative) backup /= part;
  fs::path candidate = backup;
  // With P and P.1 taken, P.2 is chosen. Looking for a free name matters because rename would
  // replace an existing file without a word.
  for (unsigned n = 1; exists_no_follow(candidate); ++n) candidate = fs::path(backup.native() + "." + std::to_string(n));
  // Called for its side effect too: it makes the parent folders, without which the rename would
  // fail.
  TRY(check_transfer_destination(installation, candidate));
  if (::rename(destination.c_str(), candidate.c_str()) != 0)
    return Error(std::string(kBackupFailed) + system_text(errno));
  return {};
}

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// True for the base itself as well. The comparison is on the text of the paths, so links are not
// resolved.
bool path_lies_inside(const fs::path& path, const fs::path& base) {
  return relative_components(path, base).has_value();
}

bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::string path_display_text(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

// Setting an empty hook switches the call in transfer_item off.
void set_transfer_copy_hook(TransferCopyHook hook) {
  std::lock_guard lock(hook_lock());
  copy_hook() = std::move(hook);
}

// Does more than check: the missing parent folders of an accepted destination are made on the way,
// and both the copy and move_aside rely on that.
Result<void> check_transfer_destination(const fs::path& installation, const fs::path& destination) {
  const auto relative = relative_components(destination, installation);
  if (!relative || relative->empty()) return Error(std::string(kOutside));
  // The inside test above compares text only, so "/inst/../x" passes it as lying in "/inst";
  // refusing ".." here closes that way out.
  for (const std::string& part : *relative)
    if (part == "." || part == ".." || part == "/") return Error(std::string(kInvalid));
  fs::path folder = installation;
  // Leaves out the last component, the file itself: for "Modèles/a/b.gguf" it visits "Modèles" and
  // then "Modèles/a". Going from the top down, each level is checked for a link before it is made,
  // so no folder is made through one.
  for (std::size_t i = 0; i + 1 < relative->size(); ++i) {
    folder /= (*relative)[i];
    struct stat st {};
    if (exists_no_follow(folder, &st) && S_ISLNK(st.st_mode)) return Error(std::string(kThroughLink));
    std::error_code ec;
    platform::make_private_folders(folder, ec);
    if (ec) return Error(ec.message());
  }
  struct stat st {};
  if (exists_no_follow(destination, &st) && S_ISLNK(st.st_mode)) return Error(std::string(kLinked));
  return {};
}

Result<void> transfer_item(const fs::path& installation, const TransferItem& item,
                           const std::vector<TransferRoot>& roots, bool resumed) {
  const fs::path& source = item.source;
  const fs::path& destination = item.destination;
  TRY(check_transfer_destination(installation, destination));
  // Taken before the first read, so that the comparison at the end spans all the reading done
  // here.
  auto before = stamp_of(source);
  if (!before) return Error(before.message());

  std::optional<std::string> new_content;
  std::string expected;
  if (item.rewrite) {
    auto bytes = read_source(source);
    if (!bytes) return Error(bytes.message());
    // A file marked for rewriting need not be JSON. When parsing fails new_content stays empty,
    // and the file is copied as it is.
    if (auto value = json::parse(*bytes)) {
      rewrite_json_paths(*value, roots, false);
      new_content = json::to_pretty(*value);
      expected = sha256_hex(*new_content);
    }
  }
  if (!new_content) {
    auto digest = file_sha256_hex(source.string(), false);
    if (!digest) return Error(digest.message());
    expected = std::move(*digest);
  }

  bool write = true;
  if (exists_no_follow(destination)) {
    auto there = file_sha256_hex(destination.string(), false);
    if (!there) return Error(there.message());
    // Equal content counts as done, whoever wrote it. This lets a repeated run pass over the files
    // it has already brought in.
    if (*there == expected) {
      write = false;
    } else if (resumed) {
      // An interrupted run may have left this file, so it is kept as a backup and its name becomes
      // free for the write below. In a first run the same difference is an error, and the existing
      // file stays untouched.
      TRY(move_aside(installation, destination));
    } else {
      return Error("Un fichier différent existe déjà dans " + path_display_text(destination) +
                   ". Aucun original n’a été supprimé.");
    }
  }

  if (write && new_content) {
    TRY(json_write_atomic(destination, *new_content));
  } else if (write) {
    const fs::path temporary(destination.native() + std::string(kTemporarySuffix));
    TRY(copy_to_temporary(source, temporary));
    {
      // The lock is held while the hook runs, so a hook must not call set_transfer_copy_hook,
      // which takes the same mutex.
      std::lock_guard lock(hook_lock());
      if (copy_hook()) copy_hook()(item, temporary);
    }
    // Read back before the rename, so a copy that differs does not take the final name.
    auto copied = file_sha256_hex(temporary.string(), false);
    if (!copied) return Error(copied.message());
    if (*copied != expected) return Error(std::string(kCopyCheckFailed));
    if (::rename(temporary.c_str(), destination.c_str()) != 0) return Error(system_text(errno));
    TRY(sync_folder(destination.parent_path()));
  }

  // Runs on every path, whether the file was already there, written as JSON or copied, and reads
  // it under its final name.
  auto final_digest = file_sha256_hex(destination.string(), false);
  if (!final_digest) return Error(final_digest.message());
  if (*final_digest != expected) return Error(std::string(kTransferCheckFailed));

  auto after = stamp_of(source);
  if (!after) return Error(after.message());
  // The destination already exists when this fails. The caller then records "interrompu", so the
  // next run counts as resumed and moves a differing destination aside.
  if (!(*after == *before)) return Error(std::string(kSourceChanged));
  return {};
}

std::string map_transferred_path(std::string_view text, const std::vector<TransferRoot>& roots) {
  // Backslashes are turned only for the comparison and the mapped result; a text that matches no
  // root is returned exactly as it came.
  const std::string slashed = forward_slashes(std::string(text));
  std::vector<const TransferRoot*> order;
  for (const TransferRoot& root : roots) order.push_back(&root);
  // The longest source is tried first. With roots "/d" and "/d/models", the text "/d/models/x"
  // must follow the second, which the shorter one would otherwise catch.
  std::stable_sort(order.begin(), order.end(), [](const TransferRoot* a, const TransferRoot* b) {
    return a->source.native().size() > b->source.native().size();
  });
  for (const TransferRoot* root : order) {
    std::string prefix = forward_slashes(path_display_text(root->source));
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (!slashed.starts_with(prefix)) continue;
    // The match must end at a component: "/d/models" matches "/d/models/x" but not "/d/models2".
    if (slashed.size() != prefix.size() && slashed[prefix.size()] != '/') continue;
    std::string_view rest = std::string_view(slashed).substr(prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // A text that names the root itself leaves no rest and gives the destination with a "/" at its
    // end.
    return path_display_text(root->destination) + "/" + std::string(rest);
  }
  return std::string(text);
}

// `path_key` says that the value stands under one of kPathKeys. Arrays hand it on, so each string
// in "model_roots" is mapped, while objects decide afresh for each member. Called with false, a
// document that is a single string stays unchanged.
void rewrite_json_paths(json::Value& value, const std::vector<TransferRoot>& roots, bool path_key) {
  if (value.is_string()) {
    if (path_key) value = json::Value(map_transferred_path(value.as_string(), roots));
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) rewrite_json_paths(element, roots, path_key);
  } else if (value.is_object()) {
    // Keys are mapped too, whatever `path_key` says, because an object may be keyed by paths. The
    // members are therefore set one by one, in their order, in a new object.
    json::Object rebuilt;
    for (auto& member : value.as_object()) {
      json::Value inner = std::move(member.value);
      // Asks with the former key, before it is mapped.
      rewrite_json_paths(inner, roots, is_path_key(member.key));
      rebuilt.set(map_transferred_path(member.key, roots), std::move(inner));
    }
    value = json::Value(std::move(rebuilt));
  }
}

}  // namespace mvd
