/*
 * Turns a pasted or attached image into something the front turn can use. A paste is decoded,
 * checked and written to a private staging folder, and its path is returned; an attachment is
 * opened, checked and read, and comes back as its kind and base64 text. Staging uses the
 * application's data folder, or a temporary folder made once per process when there is no such
 * path. Names written here carry the process id, which remove_stale_staged_images later parses to
 * find what ended processes left behind.
 */
#include "agent/front/image_staging.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "app/data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/process_table.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using platform::FileHandle;

constexpr std::string_view kNotAccepted = "Image non acceptée.";
constexpr std::string_view kWrongKind = "Image non acceptée. Utilise un fichier PNG ou JPEG.";
constexpr std::string_view kTooLargeOrEmpty = "Image trop volumineuse ou vide.";
constexpr std::string_view kInaccessible = "Image inaccessible.";
constexpr std::string_view kReadFailed = "Lecture image impossible.";

// These three names are used both for writing and for the cleanup, so changing one leaves the
// images staged under the old name out of the cleanup's reach.
constexpr std::string_view kStageItem = "vision-stage";
constexpr std::string_view kFallbackPrefix = "mvd-vision-";
constexpr std::string_view kPastePrefix = "paste-";

Error refuse(std::string_view text) { return Error(std::string(text)); }

// A folder opened without following a link at its last step, and only when
// it is a real folder of this user.
FileHandle open_own_folder(int at, const char* path) {
  FileHandle fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  // Checked on the open descriptor rather than on the path, so the folder can't be swapped between
  // the check and its use.
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return FileHandle();
  return fd;
}

// The path only serves to build the name handed back; writes go through the handle, so they reach
// the folder that was checked even if the path changes meanwhile.
struct StageFolder {
  fs::path path;
  FileHandle handle;
};

// The bases of the fallback folder, in the order they are tried; each set
// to an absolute path, without repeats.
std::vector<fs::path> fallback_bases() {
  std::vector<fs::path> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto value = platform::env_bytes(name);
    if (!value || value->empty() || (*value)[0] != '/') continue;
    bases.emplace_back(*value);
  }
  bases.emplace_back("/tmp");
  std::vector<fs::path> unique;
  for (auto& b : bases) {
    bool seen = false;
    // Compares spellings only, without resolving links. With TMPDIR set to "/var/../tmp", the
    // later "/tmp" is a repeat and the first spelling is kept.
    for (const auto& u : unique) seen = seen || u.lexically_normal() == b.lexically_normal();
    if (!seen) unique.push_back(std::move(b));
  }
  return unique;
}

// "vision-stage" in `folder`, made 0700 when missing.
Result<StageFolder> open_stage_in(const fs::path& stage) {
  // A folder that already exists is accepted here because mkdir tells nothing about it; the open
  // below refuses it if it is a link or belongs to another user.
  if (::mkdir(stage.c_str(), 0700) != 0 && errno != EEXIST) return refuse(kNotAccepted);
  FileHandle fd = open_own_folder(AT_FDCWD, stage.c_str());
  if (!fd.valid()) return refuse(kNotAccepted);
  return StageFolder{stage, std::move(fd)};
}

// Guards g_fallback and is held while the folder is made, so two simultaneous pastes can't create
// two.
std::mutex g_fallback_lock;
std::optional<fs::path> g_fallback;  // the private folder made for this process

Result<StageFolder> fallback_stage() {
  std::lock_guard lock(g_fallback_lock);
  if (g_fallback) {
    FileHandle own = open_own_folder(AT_FDCWD, g_fallback->c_str());
    if (own.valid()) return open_stage_in(*g_fallback / kStageItem);
    g_fallback.reset();  // removed under us: make another
  }
  // For pid 4242 the template is "mvd-vision-4242-XXXXXX"; mkdtemp overwrites the X's in place, so
  // `name` then holds the real path. The dash after the pid is the end mark the cleanup expects.
  const std::string leaf = std::string(kFallbackPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  for (const auto& base : fallback_bases()) {
    std::string name = (base / leaf).string();
    if (::mkdtemp(name.data()) == nullptr) continue;
    // Remembered before the stage inside it is opened: if that fails, the next call retries in
    // this folder instead of leaving another one behind.
    g_fallback = fs::path(name);
    return open_stage_in(*g_fallback / kStageItem);
  }
  return refuse(kNotAccepted);
}

Result<StageFolder> stage_folder() {
  auto item = app_data_path(kStageItem);
  // The fallback serves only when there is no data path. A data folder that can't be made or
  // opened refuses the image instead of moving it elsewhere.
  if (!item) return fallback_stage();
  if (item->has_parent_path() && !platform::make_private_folders(item->parent_path())) return refuse(kNotAccepted);
  return open_stage_in(*item);
}

// Writes `bytes` as `name` in the folder: a new file renamed over the name,
// so whatever was planted there (a link included) is replaced, not written
// through. A temporary left by a crash starts with the same "paste-<pid>."
// and goes with the staged images of ended runs.
Result<void> write_staged(const FileHandle& folder, const std::string& name, std::string_view bytes) {
  if (!platform::atomic_replace_at(folder, name, bytes)) return refuse(kNotAccepted);
  return {};
}

std::string base64(std::string_view bytes) {
  // The length counts a terminating NUL: 3 bytes need 4 characters, so `size` is 5 and the text is
  // cut back to 4.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

// The pid of "<prefix><digits><end>…", or nothing.
std::optional<std::uint32_t> pid_of(std::string_view name, std::string_view prefix, char end) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::uint64_t pid = 0;
  std::size_t i = 0;
  // Ten digits hold UINT32_MAX and can't overflow 64 bits. "paste-4242.png" with the end '.' gives
  // 4242; with eleven digits the loop stops before the last one, which is not the end mark, so the
  // name is rejected.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 10; ++i) pid = pid * 10 + (name[i] - '0');
  if (i == 0 || i >= name.size() || name[i] != end || pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// This process never counts as gone. A leftover whose pid now belongs to another running process
// stays until that one ends too.
bool gone(std::uint32_t pid) { return pid != static_cast<std::uint32_t>(::getpid()) && !platform::process_alive(pid); }

// Removes the folder `name` of `parent` and what it holds, never following
// a link (links inside are removed as links).
void remove_tree_at(const FileHandle& parent, const std::string& name, int depth) {
  // Bounds the recursion. Anything deeper stays, and the folders above it stay as well, since only
  // an empty folder can be removed.
  if (depth > 8) return;
  FileHandle folder = open_own_folder(parent.get(), name.c_str());
  if (!folder.valid()) return;
  for (const auto& entry : platform::folder_entry_names(folder)) {
    struct stat st {};
    if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) remove_tree_at(folder, entry, depth + 1);
    else ::unlinkat(folder.get(), entry.c_str(), 0);
  }
  ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// Judges by the leading bytes alone, not by a file name, and decodes nothing further. Input
// shorter than a signature doesn't match it, so empty input is refused as the wrong kind.
Result<std::string> detect_image_kind(std::string_view bytes) {
  static constexpr unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr unsigned char kJpeg[3] = {0xFF, 0xD8, 0xFF};
  auto starts = [&](const unsigned char* sig, std::size_t n) {
    if (bytes.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<unsigned char>(bytes[i]) != sig[i]) return false;
    return true;
  };
  if (starts(kPng, sizeof kPng)) return std::string("png");
  if (starts(kJpeg, sizeof kJpeg)) return std::string("jpeg");
  return refuse(kWrongKind);
}

// Nothing is written before the data has passed every check. The name depends only on the pid and
// the kind, so a second PNG paste replaces the first, while a JPEG lands beside it.
Result<std::string> vision_stage_image(std::string_view data) {
  const std::string_view text = trim_unicode_space(data);
  // Four characters decode to at most three bytes, and the extra three cover an incomplete last
  // group: 8 characters get room for 9 bytes and yield at most 6.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  // No characters to ignore and no end pointer are given, so the whole text must be base64: a line
  // break in the middle or a "data:" prefix makes it fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return refuse(kNotAccepted);
  bytes.resize(size);
  const std::string kind = TRY(detect_image_kind(bytes));
  if (bytes.size() > kImageSizeLimit) return refuse(kTooLargeOrEmpty);

  StageFolder folder = TRY(stage_folder());
  const std::string name =
      std::string(kPastePrefix) + std::to_string(::getpid()) + (kind == "png" ? ".png" : ".jpg");
  TRY(write_staged(folder.handle, name, bytes));
  return (folder.path / name).string();
}

Result<std::string> load_image_attachment(std::string_view path) {
  const std::string_view trimmed = trim_unicode_space(path);
  if (trimmed.empty() || trimmed.find("://") != std::string_view::npos || trimmed.starts_with("//"))
    return refuse(kNotAccepted);
  const std::string name(trimmed);
  // open would stop at the NUL and take a shorter path than the one given.
  if (name.find('\0') != std::string::npos) return refuse(kInaccessible);

  // One descriptor for the checks and the read, so the file checked is the
  // file read; a FIFO or device opens without waiting for a writer.
  FileHandle fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // O_NOFOLLOW reports a link at the last step as ELOOP; it gets the same text as other things
  // that are not regular files.
  if (!fd.valid()) return refuse(errno == ELOOP ? kTooLargeOrEmpty : kInaccessible);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(kInaccessible);
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kImageSizeLimit)
    return refuse(kTooLargeOrEmpty);

  // At most one byte past the limit: a file that grew is refused, not read whole.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // The buffer starts one byte larger than the file, so an unchanged file leaves room for the
    // read that reports its end. A full buffer means the file grew: it doubles, up to one byte
    // past the limit. Reading on without room would return 0 and pass for the end.
    if (got == bytes.size()) {
      if (bytes.size() > kImageSizeLimit) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kImageSizeLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(kReadFailed);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Repeats the size test on what was really read, since the file may have shrunk or grown after
  // fstat.
  if (got == 0 || got > kImageSizeLimit) return refuse(kTooLargeOrEmpty);
  const std::string kind = TRY(detect_image_kind(bytes));
  // The kind travels in front of the data, as in "png:" followed by the base64 text.
  return kind + ":" + base64(bytes);
}

std::vector<fs::path> remove_stale_staged_images() {
  std::vector<fs::path> removed;
  if (auto item = app_data_path(kStageItem)) {
    FileHandle folder = open_own_folder(AT_FDCWD, item->c_str());
    if (folder.valid()) {
      for (const auto& entry : platform::folder_entry_names(folder)) {
        auto pid = pid_of(entry, kPastePrefix, '.');
        // Names that don't follow the pattern are left alone, as are images of processes still
        // running.
        if (!pid || !gone(*pid)) continue;
        struct stat st {};
        if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && ::unlinkat(folder.get(), entry.c_str(), 0) == 0)
          removed.push_back(*item / entry);
      }
    }
  }
  // Swept even when a data folder exists, because an earlier run may have had to use the fallback.
  // The bases can be shared folders such as /tmp, so ownership is checked on each entry instead of
  // on the base.
  for (const auto& base : fallback_bases()) {
    FileHandle folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) continue;
    for (const auto& entry : platform::folder_entry_names(folder)) {
      auto pid = pid_of(entry, kFallbackPrefix, '-');
      if (!pid || !gone(*pid)) continue;
      struct stat st {};
      if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == ::geteuid()) {
        remove_tree_at(folder, entry, 0);
        // remove_tree_at reports no result, so the entry is looked up again and listed only when
        // it can no longer be found.
        if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) removed.push_back(base / entry);
      }
    }
  }
  return removed;
}

}  // namespace mvd
