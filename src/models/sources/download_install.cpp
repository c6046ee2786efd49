/*
 * Builds the path of a model file in the store, judges a copy already there, and moves a received
 * part into place. Bytes are checked through open descriptors, so the file examined cannot be
 * swapped for another halfway. The moving functions work by name inside the folder handle that
 * open_target_folder returns. install_part tries a rename first and turns to install_by_copy when
 * that cannot work. Neither looks at the content they install, so verify_download has to come
 * before them.
 */
#include "models/sources/download_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "app/message_catalog.hpp"
#include "models/sources/download_disk_check.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"

namespace mvd::models {
namespace fs = std::filesystem;
namespace {

using platform::FileHandle;

// Leaves room for the suffixes added to a leaf: 96 bytes and ".replaced-100" make 109, well below
// the usual limit of 255 for a name.
constexpr std::size_t kMaxSegment = 96;
constexpr std::size_t kHashChunk = 8192;
// Six attempts have five pauses between them, so a failing rename sleeps for one second in all
// before the copy is tried.
constexpr int kRenameAttempts = 6;
constexpr auto kRenamePause = std::chrono::milliseconds(200);

// The text of `key` with the system's cause.
Error with_cause(std::string_view key, int error) {
  // Text and code can differ: ENOSPC under hf.fail.install keeps the install text but carries the
  // code hf.disk.
  return Error(i18n_translate(key) + " (" + std::strerror(error) + ")", disk_or_step_code(key, error));
}

// Explicit ranges instead of isalnum keep the answer independent of the locale and refuse each
// byte of a non-ASCII character. "model.Q4_K_M.gguf" passes, "model..gguf" and ".gguf" do not.
bool safe_segment(std::string_view s) {
  if (s.empty() || s.size() > kMaxSegment || s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string_view::npos) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A regular file opened for reading: never through a link, never waiting on
// a FIFO or a device.
FileHandle open_regular(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once. O_NOFOLLOW covers the last component only;
  // links in the folders before it are followed.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the answer holds for the very
  // file that is read later.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileHandle();
  return fd;
}

// A failed fstat stays distinct from a size of 0, which is an empty file.
std::optional<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads up to n bytes at offset; the count read, or -1.
ssize_t pread_full(int fd, char* buf, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's own offset alone, so the header check and the hash can share
    // one descriptor in any order.
    const ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // At the end of the file the count is short but not an error; callers compare it with the size
  // they need.
  return static_cast<ssize_t>(got);
}

// A read error and a file under four bytes both count as no header.
bool has_gguf_header(int fd) {
  char magic[4];
  return pread_full(fd, magic, sizeof magic, 0) == 4 && std::memcmp(magic, "GGUF", 4) == 0;
}

// A file that ends before `count` gives the digest of what it holds, without an error; a caller
// that needs exactly `count` bytes has to check the size itself. For 20000 bytes the requests are
// 8192, 8192 and 3616, and a short read just adds another round.
Result<Sha256> hash_prefix(int fd, std::uint64_t count) {
  Sha256 state;
  std::array<char, kHashChunk> buffer;
  std::uint64_t done = 0;
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, buffer.size()));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return keyed_failure("hf.failed");
    if (n == 0) break;
    state.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return state;
}

// filename() is empty for a path that ends in a slash, and "." or ".." would name a folder instead
// of a file in it.
bool leaf_ok(const std::string& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

// Copies all of `in` into `out`: copy_file_range, read and write where the
// kernel cannot. 0 or an errno.
int copy_all(int in, int out) {
  bool plain = false;
  std::array<char, 1 << 16> buffer;
  off_t in_at = 0;
  for (;;) {
    if (!plain) {
      // The kernel advances in_at through the pointer, while `out` moves by its own file offset.
      // Both stand at the same byte after each call, so the plain loop can take over midway
      // without repeating or skipping any.
      const ssize_t n = ::copy_file_range(in, &in_at, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These causes say that the call does not work for this pair of files, so plain reads and
      // writes take over for good. Others, such as ENOSPC, would hit those too and end the copy.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) return errno;
      plain = true;
    }
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), in_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    std::size_t written = 0;
    // write may take fewer bytes than offered; in_at moves on only once the whole chunk is out.
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      written += static_cast<std::size_t>(w);
    }
    in_at += n;
  }
}

}  // namespace

// Each component below the root is made and entered by itself: a link
// anywhere below the root stops it before anything is made past it.
Result<FileHandle> open_target_folder(const StoreTarget& target) {
  const Error refused = keyed_failure("hf.fail.install");
  (void)platform::make_private_folders(target.root);
  // Opened without O_NOFOLLOW, so the root itself may be a link. This open also decides whether
  // making the root worked, as that result is dropped.
  FileHandle folder(::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return refused;
  std::vector<std::string> parts;
  for (const auto& part : target.relative) parts.push_back(part.string());
  if (parts.empty()) return refused;
  // The last part is the file's own name and must not become a folder: "owner/name/model.gguf"
  // makes "owner", then "name" within it, and returns the handle of "name".
  parts.pop_back();
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == ".." || part == "/") return refused;
    // A folder that exists already is the normal case for a second file of a repository; the open
    // below settles whether it can be entered.
    if (::mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return refused;
    FileHandle next = platform::open_folder_beneath(folder.get(), {part});
    if (!next.valid()) return refused;
    folder = std::move(next);
  }
  return folder;
}

Result<std::optional<std::string>> move_target_aside(const StoreTarget& target) {
  const std::string name = target.relative.filename().string();
  if (!leaf_ok(name)) return keyed_failure("hf.fail.install");
  auto folder = open_target_folder(target);
  if (!folder.ok()) return std::move(folder).error();
  struct stat st {};
  // Looks at the name itself, so a link at the target counts as present and is moved aside as a
  // link, its destination untouched.
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return with_cause("hf.fail.install", errno);
  }
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = name + ".replaced" + (n == 1 ? std::string() : "-" + std::to_string(n));
    // RENAME_NOREPLACE makes the test for a free name and the move one step; with a separate test,
    // a file created in between would be overwritten. EEXIST leads to the next name, up to "-100".
    if (::renameat2(folder->get(), name.c_str(), folder->get(), aside.c_str(), RENAME_NOREPLACE) == 0)
      return std::optional<std::string>(aside);
    if (errno != EEXIST) return with_cause("hf.fail.install", errno);
  }
  return with_cause("hf.fail.install", EEXIST);
}

Result<fs::path> store_relative_path(std::string_view repository, std::string_view file) {
  fs::path relative;
  for (const std::string_view whole : {repository, file}) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = whole.find('/', start);
      const std::string_view segment = whole.substr(start, end == std::string_view::npos ? whole.npos : end - start);
      // An empty segment fails here, which refuses a leading, trailing or doubled slash. A leading
      // one matters most: appending an absolute path with /= would discard the components gathered
      // so far.
      if (!safe_segment(segment)) return keyed_failure("hf.invalid");
      relative /= std::string(segment);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return relative;
}

std::string to_slash_path(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Size and digest are recorded as given, so the caller must have established them first.
StoredModel downloaded_entry(std::string_view repository, std::string_view file, const fs::path& relative,
                             std::uint64_t bytes, const std::optional<std::string>& sha256) {
  StoredModel entry;
  entry.id = std::string(repository) + "/" + std::string(file);
  entry.repository = std::string(repository);
  entry.file = std::string(file);
  entry.relative_path = to_slash_path(relative.generic_string());
  entry.bytes = bytes;
  entry.sha256 = sha256;
  return entry;
}

Result<std::optional<StoredModel>> existing_store_file(const fs::path& target, std::string_view repository,
                                                       std::string_view file, const fs::path& relative,
                                                       std::optional<std::uint64_t> total,
                                                       const std::optional<std::string>& expected_digest) {
  // Without the hub's digest nothing tells that the bytes found are the
  // file's: such a copy is fetched again, never taken on its size alone.
  if (!expected_digest) return std::optional<StoredModel>();
  const FileHandle fd = open_regular(target);
  if (!fd.valid()) return std::optional<StoredModel>();
  const auto size = file_size(fd.get());
  // The cheap tests come before the hash, which reads the whole file. A wrong size or header means
  // there is no usable copy, not an error.
  if (!size || *size == 0 || (total && *total != *size)) return std::optional<StoredModel>();
  if (!has_gguf_header(fd.get())) return std::optional<StoredModel>();
  auto state = hash_prefix(fd.get(), *size);
  if (!state.ok()) return std::move(state).error();
  // Compared as text, so the expected digest must be spelled the way hex() spells it, letter case
  // included.
  if (state->hex() != *expected_digest) return keyed_failure("hf.fail.hash");
  return std::optional<StoredModel>(downloaded_entry(repository, file, relative, *size, expected_digest));
}

Result<Sha256> hash_file_prefix(const fs::path& path, std::uint64_t count) {
  const FileHandle fd = open_regular(path);
  if (!fd.valid()) return keyed_failure("hf.failed");
  return hash_prefix(fd.get(), count);
}

// Size and digest are the caller's own figures from receiving the file; only the first four bytes
// are read from disk here.
Result<void> verify_download(const fs::path& path, std::uint64_t size, std::optional<std::uint64_t> total,
                             std::string_view digest, const std::optional<std::string>& expected_digest) {
  if (size == 0 || (total && *total != size)) return keyed_failure("hf.fail.size");
  const FileHandle fd = open_regular(path);
  if (!fd.valid()) return keyed_failure("hf.fail.read");
  char magic[4];
  // A file of three bytes is therefore hf.fail.read, not hf.fail.magic.
  if (pread_full(fd.get(), magic, sizeof magic, 0) != 4) return keyed_failure("hf.fail.read");
  if (std::memcmp(magic, "GGUF", 4) != 0) return keyed_failure("hf.fail.magic");
  if (expected_digest && digest != *expected_digest) return keyed_failure("hf.fail.hash");
  return {};
}

Result<void> install_part(const fs::path& source, const StoreTarget& target, const InstallSeams* seams) {
  const std::string name = target.relative.filename().string();
  if (!leaf_ok(name)) return keyed_failure("hf.fail.install");
  auto folder = open_target_folder(target);
  if (!folder.ok()) return std::move(folder).error();
  // Stays the answer when no rename reports an errno but the file is not found afterwards.
  Error message = keyed_failure("hf.fail.install");
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    // rename(2) replaces a former target in one step: it is never deleted first.
    const int rc = seams && seams->rename_into
                       ? seams->rename_into(source.c_str(), folder->get(), name.c_str())
                       : ::renameat(AT_FDCWD, source.c_str(), folder->get(), name.c_str());
    if (rc == 0) {
      struct stat st {};
      // A reported success counts only once the name is seen in the folder; otherwise the loop
      // goes on.
      if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
    } else if (errno == EXDEV) {
      return install_by_copy(source, target, seams);
    } else {
      message = with_cause("hf.fail.install", errno);
    }
    if (attempt < kRenameAttempts) std::this_thread::sleep_for(kRenamePause);
  }
  struct stat st {};
  // The copy needs a source that is still there. If it fails as well, its own error is dropped and
  // the last rename's cause is returned.
  if (::lstat(source.c_str(), &st) == 0 && install_by_copy(source, target, seams).ok()) return {};
  return message;
}

Result<void> install_by_copy(const fs::path& source, const StoreTarget& target, const InstallSeams* seams) {
  const Error refused = keyed_failure("hf.fail.install");
  const std::string name = target.relative.filename().string();
  if (!leaf_ok(name)) return refused;
  const FileHandle in = open_regular(source);
  if (!in.valid()) return refused;
  // Taken before the copy, as the measure for it: a source that grows or shrinks meanwhile shows
  // up as a difference below.
  const auto source_size = file_size(in.get());
  if (!source_size) return refused;
  auto folder = open_target_folder(target);
  if (!folder.ok()) return std::move(folder).error();
  const int dir = folder->get();
  // A leftover of an interrupted copy is removed first, since O_EXCL refuses any name that exists.
  const std::string copy_name = name + ".copy";
  (void)::unlinkat(dir, copy_name.c_str(), 0);
  FileHandle out(::openat(dir, copy_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return with_cause("hf.fail.install", errno);
  // The failure is built before this runs, so the unlink cannot overwrite the errno it reports.
  auto drop_copy = [&](Error failure) {
    (void)::unlinkat(dir, copy_name.c_str(), 0);
    return failure;
  };
  if (const int e = copy_all(in.get(), out.get()); e != 0) return drop_copy(with_cause("hf.fail.install", e));
  if (seams && seams->after_copy) seams->after_copy(out.get());
  // The part holds the only copy of the received bytes: the copy is on disk
  // before it replaces anything and before the part goes.
  if (::fsync(out.get()) != 0) return drop_copy(with_cause("hf.fail.install", errno));
  if (file_size(out.get()).value_or(0) != *source_size) return drop_copy(refused);
  out = FileHandle();
  // Both names lie in one folder, so this rename crosses no file system and replaces a former
  // target in one step.
  if (::renameat(dir, copy_name.c_str(), dir, name.c_str()) != 0) return drop_copy(with_cause("hf.fail.install", errno));
  // Without the folder on disk the rename may not survive a crash: the part
  // then stays.
  if (::fsync(dir) != 0) return {};
  (void)::unlink(source.c_str());
  // The target is in place by now, so a part that cannot be deleted does not fail the install.
  return {};
}

}  // namespace mvd::models
