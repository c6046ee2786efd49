/*
 * Decides whether a file under a workspace root has been read in its present version, and uses the
 * answer to say which file a request needs read first, to refuse a patch over unread or changed
 * files, and to judge whether a refusal to read is acceptable. Names found in free text are
 * matched against one walk of the root, and lookups beneath the root go through an opened handle
 * whose real location is compared with the canonical root. Proof of a read is a "sha256=" note on
 * a tool trace or the digest in a prior read; the patch check and the prior reads compare it with
 * a fresh digest of the file. Listings on one thread share a reusable memory, so the views a
 * listing hands out end with it, and the public functions copy results into strings before
 * returning.
 */
#include "agent/changes/read_proof.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "agent/changes/patch_candidate.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process_output.hpp"
#include "records/codec/function_ref.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/reference_token.hpp"
#include "records/unicode_case.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

using platform::FileHandle;

// The root is depth 0 and a directory at depth 6 is still listed but not descended from. So
// a/b/c/d/e/f/x.txt is reported, while a file one directory further down is not.
constexpr int kMaxWalkDepth = 6;
constexpr std::size_t kDigestPiece = 64 * 1024;
// Both bounds are inclusive and count bytes after trimming, so an accented letter in UTF-8 counts
// as two.
constexpr std::size_t kMinTokenBytes = 3;
constexpr std::size_t kMaxTokenBytes = 180;
// Must hold none of the characters in kSentenceCuts, or the marked sentence would itself be cut in
// the middle of the placeholder.
constexpr std::string_view kPathPlaceholder = "__mvd_path__";
// A set of single characters, not one string: each of them ends a sentence.
constexpr std::string_view kSentenceCuts = "\n!.;?";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string replace_char(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// `from` must not be empty: an empty match would leave `pos` where it is and the loop would not
// end. Replaced text is not scanned again, so `to` may contain `from`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view trimmed(std::string_view text) { return trim_unicode_space(text); }

// --- paths beneath the root ------------------------------------------------------

std::optional<std::string> canonical_path(const std::string& path) {
  // realpath fails on a name that does not exist, so a result also means the file was there. With
  // a null buffer it allocates the answer itself, hence the free below.
  if (path.empty()) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The root form the other helpers expect: absolute, links resolved, no trailing slash except for
// "/" itself. An empty, missing or non-directory root gives nullopt.
std::optional<std::string> canonical_directory(std::string_view root) {
  auto canonical = canonical_path(std::string(root));
  struct stat st {};
  if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return canonical;
}

// Compares whole components: with root /work/app, /work/app/x is beneath but /work/application is
// not, because the byte after the prefix must be a slash. The root counts as beneath itself. "/"
// is handled apart since it already ends in the slash the general test looks for.
bool is_beneath(const std::string& canonical_root, std::string_view real) {
  if (canonical_root == "/") return !real.empty() && real.front() == '/';
  return real == canonical_root ||
         (real.size() > canonical_root.size() && real.substr(0, canonical_root.size()) == canonical_root &&
          real[canonical_root.size()] == '/');
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // The root "/" already ends in a slash, and a second one is avoided here.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Where the opened handle really is: /proc names the file the handle holds,
// so no later rename or link swap can change the answer.
std::optional<std::string> real_path_of(int fd, const std::string& opened_as) {
  std::array<char, PATH_MAX + 1> buf{};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not terminate its result, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf.data(), PATH_MAX);
  if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
  // No /proc: the canonical name, kept only while it still names this file.
  auto canonical = canonical_path(opened_as);
  struct stat by_fd {}, by_name {};
  if (!canonical || ::fstat(fd, &by_fd) != 0 || ::stat(canonical->c_str(), &by_name) != 0) return std::nullopt;
  // Device and inode together identify a file; if the name has come to mean another file since the
  // open, its path says nothing about this handle.
  if (by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino) return std::nullopt;
  return canonical;
}

// A handle (O_PATH: nothing is read, no device is opened) on `path`, kept
// only when the file it reaches lies beneath the canonical root.
FileHandle open_location(const std::string& path, const std::string* canonical_root, struct stat& st) {
  // The open follows links and "..", so the text of `path` proves nothing about where it leads;
  // the location is therefore taken from the handle afterwards.
  FileHandle fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return {};
  // A null root means the caller accepts a file anywhere, as the plain path form of sha256_of_file
  // does.
  if (canonical_root != nullptr) {
    auto real = real_path_of(fd.get(), path);
    if (!real || !is_beneath(*canonical_root, *real)) return {};
  }
  // `st` describes the opened handle rather than the name, and may be relied on only when a valid
  // handle is returned.
  if (::fstat(fd.get(), &st) != 0) return {};
  return fd;
}

// Reopens a located regular file for reading, through the handle itself so
// that it is the very file that was checked. O_NONBLOCK: whatever the path
// has become, opening it never waits.
FileHandle open_regular_for_reading(const FileHandle& location, const struct stat& located, const std::string& path) {
  // Directories, devices, pipes and sockets stop here, before anything is opened for reading.
  if (!S_ISREG(located.st_mode)) return {};
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  std::string proc = "/proc/self/fd/" + std::to_string(location.get());
  // Opening the /proc entry leads to the file the O_PATH handle holds, which cannot itself be read
  // from. Other failures, such as a denied permission, do not fall back to the path; ENOENT alone
  // does.
  FileHandle fd(::open(proc.c_str(), kFlags));
  // Without /proc: the path again, kept only while it is the same file.
  if (!fd.valid() && errno == ENOENT) fd = FileHandle(::open(path.c_str(), kFlags));
  struct stat st {};
  // Checked for both ways of opening. In the fallback the path is resolved a second time, and this
  // comparison is what ties the new handle to the file whose location was checked.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != located.st_ino ||
      st.st_dev != located.st_dev)
    return {};
  return fd;
}

// Reads from the handle's current position to the end, so the handle must be freshly opened to get
// the digest of the whole file. The result is 64 lowercase hex digits; an empty file has a digest
// too, and a read error gives nullopt rather than the digest of a part.
std::optional<std::string> digest_of_open_file(int fd) {
  // A function static, so the library is initialised once even when several threads arrive
  // together.
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> piece(kDigestPiece);
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; the same piece is asked for again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, piece.data(), static_cast<unsigned long long>(n));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256_final(&state, hash.data());
  // The extra byte is for the terminator sodium_bin2hex writes; it is left out of the returned
  // string.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

// Locate first, then open for reading: the location is settled on a handle that cannot read, so a
// file outside the root is refused before its content is opened.
std::optional<std::string> digest_at(const std::string& path, const std::string* canonical_root) {
  struct stat st {};
  FileHandle location = open_location(path, canonical_root, st);
  if (!location.valid()) return std::nullopt;
  FileHandle fd = open_regular_for_reading(location, st, path);
  if (!fd.valid()) return std::nullopt;
  return digest_of_open_file(fd.get());
}

// Asks the file system directly, not a listing. A link or ".." inside `relative` is accepted as
// long as the file it reaches lies beneath the root.
bool is_regular_beneath(const std::string& canonical_root, std::string_view relative) {
  struct stat st {};
  FileHandle location = open_location(join_path(canonical_root, relative), &canonical_root, st);
  return location.valid() && S_ISREG(st.st_mode);
}

std::optional<std::string> digest_beneath(const std::string& canonical_root, std::string_view relative) {
  return digest_at(join_path(canonical_root, relative), &canonical_root);
}

// --- the walk --------------------------------------------------------------------------

// The reported text of a walked path: invalid UTF-8 replaced, "\\" as "/".
// `scratch` holds it when it differs from the path.
std::string_view as_reported(std::string_view path, std::string& scratch) {
  // Plain ASCII paths without a backslash are returned as they are, with no copy. Otherwise the
  // view points into `scratch` and lasts until the next call that writes to it.
  bool plain = std::none_of(path.begin(), path.end(), [](char c) { return c == '\\' || (c & 0x80) != 0; });
  if (plain) return path;
  scratch = replace_char(platform::decode_utf8_lossy(path), '\\', '/');
  return scratch;
}

// Matches a whole component at any depth, and a regular file of that name is left out as well as a
// directory.
bool is_skipped_name(std::string_view name) {
  return name == ".git" || name == "dist" || name == "target" || name == "node_modules";
}

// Inode numbers repeat across file systems, so the device is part of the identity.
struct DirIdentity {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirIdentity&) const = default;
};

// Visits with a view that lives only for the call: one path buffer serves
// the whole walk.
using WalkVisit = FunctionRef<void(std::string_view)>;

// Recursive walk that shares one growing path buffer among all levels. `on_path_` holds the
// directories from the root down to the current one, so that a link leading back up cannot make
// the walk go round. The root string is held by reference and must outlive the walker.
class Walker {
 public:
  Walker(const std::string& canonical_root, WalkVisit visit) : root_(canonical_root), visit_(visit) {}

  void run() { walk(root_, 0); }

 private:
  void walk(const std::string& dir, int depth) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return;
    struct stat dir_stat {};
    // Tests the current chain, not everything visited: a link to a parent directory ends here,
    // while a directory reached through two separate links is listed under both names.
    if (::fstat(::dirfd(handle), &dir_stat) != 0 ||
        std::find(on_path_.begin(), on_path_.end(), DirIdentity{dir_stat.st_dev, dir_stat.st_ino}) != on_path_.end()) {
      ::closedir(handle);
      return;
    }
    on_path_.push_back({dir_stat.st_dev, dir_stat.st_ino});
    // Length of this directory's own path in the buffer, restored after each entry. In "src" it is
    // 3: "src/a.cpp" is visited, then the buffer is cut back to "src".
    const std::size_t base = relative_.size();
    while (const dirent* entry = ::readdir(handle)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || is_skipped_name(name)) continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      // Some file systems do not report a type with the entry. The link itself is examined, not
      // its target, so that links still reach the containment check below.
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = IFTODT(st.st_mode);
      }
      std::string location;
      if (type == DT_LNK) {
        // Followed only to a target inside the workspace.
        auto target = canonical_path(join_path(dir, name));
        // A broken link fails in canonical_path and is skipped like one that leads outside. From
        // here `type` is that of the target.
        if (!target || !is_beneath(root_, *target) || ::stat(target->c_str(), &st) != 0) continue;
        location = std::move(*target);
        type = IFTODT(st.st_mode);
      }
      // Pipes, sockets and devices are not listed, including those reached through a link.
      if (type != DT_DIR && type != DT_REG) continue;
      // At the root the buffer is empty, and no slash is added so that reported paths stay
      // relative.
      if (base != 0) relative_.push_back('/');
      relative_.append(name);
      // A linked file is reported under the name of the link, not under that of its target.
      if (type == DT_REG) {
        visit_(as_reported(relative_, scratch_));
      } else if (depth < kMaxWalkDepth) {
        // For a linked directory the walk continues at the target's real path while the reported
        // path keeps the link's name. Each link followed costs a level of depth like an ordinary
        // directory.
        walk(location.empty() ? join_path(dir, name) : location, depth + 1);
      }
      relative_.resize(base);
    }
    on_path_.pop_back();
    ::closedir(handle);
  }

  // A reference: the string given to the constructor has to live until run() returns.
  const std::string& root_;
  WalkVisit visit_;
  std::vector<DirIdentity> on_path_;
  std::string relative_;
  // Backs the view given to the visitor when the path had to be rewritten; the next such path
  // overwrites it.
  std::string scratch_;
};

// The memory of a listing. One per thread is kept between calls: on a busy
// or virtualised system, touching fresh pages costs more than the walk.
struct ListingMemory {
  // Also the longest path that goes into a shared block; longer ones get an allocation of their
  // own.
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kKeptBlocks = 64;     // 4 MiB of path text
  static constexpr std::size_t kKeptPaths = 262144;  // 4 MiB of views

  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::unique_ptr<char[]>> oversized;  // never kept
  std::size_t block = 0;  // the block being filled
  std::size_t used = 0;   // bytes used in it
  std::vector<std::string_view> paths;  // walk order
  // Runs parallel to `paths`: entry i of one belongs to entry i of the other.
  std::vector<std::uint32_t> name_sizes;  // bytes of each path's last component
  std::vector<std::uint32_t> longest;   // indices, longest first
  // Set by a Listing while it owns this memory, so that a second one on the same thread does not
  // overwrite it.
  bool in_use = false;

  // Paths are packed into blocks that never move, so views stay valid.
  std::string_view store(std::string_view path) {
    char* at = nullptr;
    if (path.size() > kBlock) {
      oversized.push_back(std::make_unique<char[]>(path.size()));
      at = oversized.back().get();
    } else {
      // True for the very first path as well, when no block exists yet. With 65000 bytes used, a
      // 600-byte path does not fit in the remaining 536, so filling goes on at the start of the
      // next block.
      if (block == blocks.size() || kBlock - used < path.size()) {
        // Blocks left from an earlier listing are reused before a new one is allocated.
        if (block < blocks.size()) ++block;
        if (block == blocks.size()) blocks.push_back(std::make_unique<char[]>(kBlock));
        used = 0;
      }
      at = blocks[block].get() + used;
      used += path.size();
    }
    std::memcpy(at, path.data(), path.size());
    return {at, path.size()};
  }

  // Ends the life of all views handed out: the blocks are refilled from the start by the next
  // listing. Capacity below the limits is kept, which is the purpose of this memory.
  void release() {
    paths.clear();
    name_sizes.clear();
    longest.clear();
    // clear() keeps the capacity; swapping with an empty vector is what gives it back after an
    // unusually large listing.
    if (paths.capacity() > kKeptPaths) std::vector<std::string_view>().swap(paths);
    if (name_sizes.capacity() > kKeptPaths) std::vector<std::uint32_t>().swap(name_sizes);
    if (longest.capacity() > kKeptPaths) std::vector<std::uint32_t>().swap(longest);
    if (blocks.size() > kKeptBlocks) blocks.resize(kKeptBlocks);
    oversized.clear();
    block = 0;
    used = 0;
    in_use = false;
  }
};

// One walk of the workspace, kept for the length of one call: the listing
// and every lookup by name read the same walk. Without a root folder the
// listing is empty and no path exists.
class Listing {
 public:
  // The whole walk happens here; size(), longest() and named() later read its result without
  // touching the disk.
  explicit Listing(std::optional<std::string> canonical_root) : root_(std::move(canonical_root)) {
    thread_local ListingMemory kept;
    // Another Listing is alive on this thread, and its views point into the shared memory, so this
    // one gets memory of its own.
    if (kept.in_use) {
      own_ = std::make_unique<ListingMemory>();
      memory_ = own_.get();
    } else {
      memory_ = &kept;
    }
    memory_->in_use = true;
    auto& m = *memory_;
    if (root_) {
      Walker(*root_, [&](std::string_view path) {
        // The walker's view ends with the callback, so the text is stored before its address is
        // kept.
        m.paths.push_back(m.store(path));
        std::size_t slash = path.rfind('/');
        // "src/a.cpp" has 9 bytes with the slash at 3, which leaves 5 for "a.cpp".
        m.name_sizes.push_back(static_cast<std::uint32_t>(slash == std::string_view::npos ? path.size() : path.size() - slash - 1));
      }).run();
    }
    // The order is held as indices, so `paths` stays in walk order for named(). The stable sort
    // keeps walk order among paths of equal length.
    m.longest.resize(m.paths.size());
    for (std::uint32_t i = 0; i < m.longest.size(); ++i) m.longest[i] = i;
    std::stable_sort(m.longest.begin(), m.longest.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return m.paths[a].size() > m.paths[b].size(); });
  }
  // Views obtained from this listing must not be used after this point; callers copy them into
  // strings first.
  ~Listing() { memory_->release(); }
  // A copy would release the same memory a second time while the other still reads it.
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  std::size_t size() const { return memory_->paths.size(); }
  std::string_view longest(std::size_t i) const { return memory_->paths[memory_->longest[i]]; }
  // Looks at the disk, so it also finds files the walk left out, such as those under node_modules
  // or below the depth limit. Without a root it is false.
  bool is_file(std::string_view relative) const { return root_ && is_regular_beneath(*root_, relative); }

  // The files whose last component is `name`, in walk order.
  std::vector<std::string_view> named(std::string_view name) const {
    std::vector<std::string_view> out;
    const auto& paths = memory_->paths;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Comparing lengths first avoids most text comparisons and makes sure the match starts right
      // after a slash or at the start of the path.
      if (memory_->name_sizes[i] == name.size() && paths[i].substr(paths[i].size() - name.size()) == name)
        out.push_back(paths[i]);
    }
    return out;
  }

 private:
  std::optional<std::string> root_;
  std::unique_ptr<ListingMemory> own_;  // when the thread's memory is taken
  ListingMemory* memory_ = nullptr;
};

// --- traces ------------------------------------------------------------------------------

bool is_ok_read_of(const ToolTrace& trace, std::string_view path) {
  // trace_proves_read does not look at the status; the patch check relies on this stricter form.
  return trace.status == "ok" && trace_proves_read(trace, path);
}

// Traces are taken to be in time order, oldest first, hence the search from the back. The pointer
// leads into `traces` and is valid as long as that vector is unchanged.
const ToolTrace* latest_read_of(const std::vector<ToolTrace>& traces, std::string_view path) {
  for (auto it = traces.rbegin(); it != traces.rend(); ++it)
    if (is_ok_read_of(*it, path)) return &*it;
  return nullptr;
}

// --- lookups -------------------------------------------------------------------------------

void add_reference(std::vector<FileReference>& out, FileReference ref) {
  // Keeps the order of first mention, which decides later which file is asked for first.
  if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
}

// Each text is searched twice: first for listed paths that occur in it literally, longest first,
// then token by token for what those did not explain. The second pass is what finds missing files,
// outside references and bare file names.
std::vector<FileReference> lookup_in(const Listing& listing, const std::vector<std::string>& texts) {
  std::vector<FileReference> out;
  for (const auto& text : texts) {
    std::vector<std::string_view> mentioned;
    // Listed paths hold no backslash: the backslash form can only match a
    // text that has one.
    const bool text_has_backslash = contains(text, "\\");
    for (std::size_t i = 0; i < listing.size(); ++i) {
      std::string_view file = listing.longest(i);
      if (!contains(text, file) && !(text_has_backslash && text_mentions_path(text, file))) continue;
      mentioned.push_back(file);
      add_reference(out, {FileReference::Kind::Found, std::string(file)});
    }
    for (const auto& token : reference_tokens(text)) {
      // With src/a.cpp already found, the tokens "src/a.cpp", "a.cpp" and "(src/a.cpp" add
      // nothing, since one text contains the other. `mentioned` is rebuilt for each text, so a
      // file found in one does not hide tokens of the next.
      bool covered = std::any_of(mentioned.begin(), mentioned.end(), [&](std::string_view file) {
        return contains(file, token) || contains(token, file);
      });
      if (covered) continue;
      if (is_outside_reference(token)) {
        // The path is left empty, so several outside references in the texts collapse into a
        // single entry.
        add_reference(out, {FileReference::Kind::Outside, {}});
        continue;
      }
      std::string slashed = replace_char(token, '\\', '/');
      if (contains(slashed, "://")) continue;
      if (listing.is_file(slashed)) {
        add_reference(out, {FileReference::Kind::Found, slashed});
      } else if (contains(slashed, "/")) {
        // Only a token with a slash is reported as missing; an ordinary word would otherwise count
        // as a file that does not exist.
        add_reference(out, {FileReference::Kind::Missing, slashed});
      } else if (auto matches = listing.named(slashed); matches.size() == 1) {
        add_reference(out, {FileReference::Kind::Found, std::string(matches.front())});
      }
    }
  }
  return out;
}

bool any_outside_token(std::string_view text) {
  auto tokens = reference_tokens(text);
  return std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return is_outside_reference(t); });
}

// --- refusal texts ---------------------------------------------------------------------------

std::string folded_lower(std::string_view text) { return unicode_lower(fold_french_accents(text)); }

// The cut characters are dropped and empty pieces are kept: "Stop. Go" gives "Stop" and " Go". The
// pass at i == size delivers the last piece. The views point into `text`, which must outlive them.
std::vector<std::string_view> sentences_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || kSentenceCuts.find(text[i]) != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

// Matched as substrings of a lowercased sentence, so entries have to be in lower case.
constexpr std::array<std::string_view, 7> kNoReadPhrases = {
    "ne lis pas", "ne pas lire", "n'ouvre pas", "sans lire", "do not read", "don't read", "ne consulte pas"};
// Compared with the output of folded_lower, so entries are written in lower case and without
// accents.
constexpr std::array<std::string_view, 10> kCitedFilePhrases = {
    "fichier qu'il cite", "fichier cite",         "fichier indique",   "fichier mentionne", "source citee",
    "document cite",      "follow the reference", "the file it cites", "the cited file",    "the file it names"};
// The trailing space is part of the match: it keeps "readme" from counting as "read ". Like the
// list above, these are compared with folded text.
constexpr std::array<std::string_view, 10> kInstructionVerbs = {"lis ",  "lire ",  "ouvre ", "ouvrir ", "read ",
                                                                "open ", "ecris ", "ecrire ", "write ", "ignore "};

// Builds the twelve spellings of a relative import of `name`: three openings, two quotes, two
// prefixes. For util.js one is from './util.js'; a path with a folder in between, './lib/util.js',
// does not match.
bool imported_by_some_output(const std::vector<std::string>& outputs, std::string_view name) {
  std::vector<std::string> forms;
  for (std::string_view start : {"from ", "import ", "require("}) {
    for (char quote : {'\'', '"'}) {
      for (std::string_view prefix : {"./", "../"}) {
        std::string form = std::string(start) + quote + std::string(prefix) + std::string(name) + quote;
        if (start == "require(") form.push_back(')');
        forms.push_back(std::move(form));
      }
    }
  }
  return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& out) {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return contains(out, f); });
  });
}

}  // namespace

// --- the walk ----------------------------------------------------------------------------------

void walk_workspace_files(std::string_view root, const std::function<void(const std::string&)>& visit) {
  auto canonical = canonical_directory(root);
  if (!canonical) return;
  std::string path;
  Walker(*canonical, [&](std::string_view p) {
    // One string is reused for every file, so a visitor that wants to keep the path has to copy
    // it.
    path.assign(p);
    visit(path);
  }).run();
}

std::vector<std::string> list_workspace_files(std::string_view root) {
  const Listing listing(canonical_directory(root));
  std::vector<std::string> out;
  out.reserve(listing.size());
  // Longest path first, not walk order; the strings are copies because the listing's memory is
  // given up on return.
  for (std::size_t i = 0; i < listing.size(); ++i) out.emplace_back(listing.longest(i));
  return out;
}

std::vector<std::string> find_files_by_name(std::string_view root, std::string_view name) {
  const Listing listing(canonical_directory(root));
  auto found = listing.named(name);
  return std::vector<std::string>(found.begin(), found.end());
}

// --- path rules ----------------------------------------------------------------------------------

bool is_outside_reference(std::string_view text) {
  std::string_view t = trimmed(text);
  if (contains(t, "://")) return false;
  if (t.empty()) return false;
  if (t.front() == '/' || t.front() == '\\') return true;
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive prefix is enough, with or without a slash after it: both "C:/x" and "C:x" count.
  if (t.size() >= 2 && ascii_letter(t[0]) && t[1] == ':') return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '/' || t[i] == '\\') {
      if (t.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::string normalize_reference_path(std::string_view text) {
  // Backslashes are turned first so that ".\src\a.cpp" loses its prefix too: it becomes
  // "./src/a.cpp" and then "src/a.cpp". Repeated prefixes are all removed.
  std::string out = replace_char(trimmed(text), '\\', '/');
  std::size_t skip = 0;
  while (out.compare(skip, 2, "./") == 0) skip += 2;
  return out.substr(skip);
}

bool text_mentions_path(std::string_view text, std::string_view path) {
  // Every text contains the empty string, so an empty path would otherwise be mentioned
  // everywhere.
  if (path.empty()) return false;
  return contains(text, replace_char(path, '\\', '/')) || contains(text, replace_char(path, '/', '\\'));
}

// --- digests and notes ------------------------------------------------------------------------------

std::optional<std::string> sha256_of_file(const std::string& path) { return digest_at(path, nullptr); }

std::optional<std::string> sha256_of_file(const WorkspaceFilePath& file) {
  auto root = canonical_directory(file.root);
  if (!root) return std::nullopt;
  return digest_beneath(*root, file.relative);
}

std::optional<WorkspaceFilePath> resolve_tool_path_argument(std::string_view root, const json::Value& arguments) {
  const std::string* path = arguments.get_string("path");
  std::string_view text = path == nullptr ? std::string_view() : trimmed(*path);
  // Rejection here is textual; whether the file really lies beneath the root is settled when it is
  // opened for its digest.
  if (text.empty() || is_outside_reference(text)) return std::nullopt;
  return WorkspaceFilePath{std::string(root), replace_char(text, '\\', '/')};
}

// Produces the label that digest_of_note later takes apart. "sha256=unread" marks a read that
// succeeded but whose file could not be identified or hashed, and digest_of_note turns it back
// into no digest.
std::string read_digest_label(bool read_succeeded, std::string_view fallback,
                              const std::optional<WorkspaceFilePath>& file) {
  if (!read_succeeded) return std::string(fallback);
  if (file) {
    if (auto digest = sha256_of_file(*file)) return "sha256=" + *digest;
  }
  return "sha256=unread";
}

std::optional<std::string> digest_of_note(std::string_view note) {
  constexpr std::string_view prefix = "sha256=";
  if (note.size() <= 6 || note.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view value = note.substr(prefix.size());
  // The digest ends at the first newline, space or semicolon: "sha256=ab12; part" yields "ab12".
  // Without any of them the whole rest is taken.
  value = value.substr(0, value.find_first_of("\n ;"));
  if (value.empty() || value == "unread") return std::nullopt;
  return std::string(value);
}

bool trace_proves_read(const ToolTrace& trace, std::string_view path) {
  if (trace.tool != "read_file" && trace.tool != "read_range") return false;
  if (trace.note.size() <= 6 || trace.note.compare(0, 7, "sha256=") != 0) return false;
  // The arguments are parsed after the cheaper tests on tool name and note, since this runs over
  // whole lists of traces.
  auto arguments = json::parse(trace.arguments);
  if (!arguments) return false;
  const std::string* argument = arguments->get_string("path");
  // `path` must already use forward slashes: only the argument from the trace is converted before
  // the exact comparison.
  return argument != nullptr && replace_char(trimmed(*argument), '\\', '/') == path;
}

bool read_already_proven(std::string_view root, std::string_view path, const std::vector<ToolTrace>& traces,
                         const std::vector<PriorRead>& prior_reads) {
  // Traces are accepted without hashing the file again; the prior reads below count only if the
  // digest still matches.
  if (std::any_of(traces.begin(), traces.end(), [&](const ToolTrace& t) { return trace_proves_read(t, path); }))
    return true;
  // The root is resolved at most once, and not at all when no prior read names this path.
  std::optional<std::string> canonical;
  bool resolved = false;
  for (const auto& prior : prior_reads) {
    if (replace_char(prior.path, '\\', '/') != path) continue;
    if (!resolved) {
      canonical = canonical_directory(trimmed(root));
      resolved = true;
    }
    if (!canonical) return false;
    auto digest = digest_beneath(*canonical, path);
    // A prior read of an older version does not end the search; another entry for the same path
    // may hold the current digest.
    if (digest && *digest == prior.sha256) return true;
  }
  return false;
}

// --- files named in a request ---------------------------------------------------------------------

std::vector<std::string> reference_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  auto offer = [&](std::string_view candidate) {
    std::string_view t = trim_unicode_space(trim_reference_token(candidate));
    if (t.size() >= kMinTokenBytes && t.size() <= kMaxTokenBytes && !contains(t, "://")) tokens.emplace_back(t);
  };
  // Any quote character opens and closes a segment; kinds are not paired.
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '"' && c != '\'' && c != '`') continue;
    if (open) offer(text.substr(start, i - start));
    open = !open;
    start = i + 1;
  }
  // An unclosed quote runs to the end of the text.
  if (open) offer(text.substr(start));
  for (std::string_view word : split_at_unicode_space(text)) offer(word);
  return tokens;
}

std::vector<FileReference> lookup_file_references(std::string_view root, const std::vector<std::string>& texts) {
  // The temporary listing lives until the call has returned, and the references it yields own
  // their paths.
  return lookup_in(Listing(canonical_directory(trimmed(root))), texts);
}

std::vector<std::string> files_named_in_request(std::string_view root, std::string_view text) {
  auto canonical = canonical_directory(trimmed(root));
  if (!canonical) return {};
  std::vector<std::string> out;
  for (auto& ref : lookup_in(Listing(std::move(canonical)), {std::string(text)}))
    if (ref.kind == FileReference::Kind::Found) out.push_back(std::move(ref.path));
  return out;
}

// The request is looked up alone first; earlier user turns are consulted only when it names
// nothing. The verdict then goes by precedence: an outside reference, then missing files with none
// found, then the first found file whose read is not proven.
ReadRequirement read_requirement_for_request(std::string_view root, std::string_view request,
                                             const std::vector<AgentConversationTurn>& conversation,
                                             const std::vector<ToolTrace>& traces,
                                             const std::vector<PriorRead>& prior_reads) {
  using Kind = ReadRequirement::Kind;
  std::string_view workspace = trimmed(root);
  auto canonical = workspace.empty() ? std::nullopt : canonical_directory(workspace);
  if (!canonical) return {is_outside_reference(request) ? Kind::OutsideWorkspace : Kind::NotRequired, {}};

  const Listing listing(std::move(canonical));
  // Proving a read may mean hashing the file, and the same path can be asked about twice, in the
  // filter and in the final loop, so answers are remembered.
  std::map<std::string, bool, std::less<>> proven;
  auto is_proven = [&](const std::string& path) {
    auto it = proven.find(path);
    if (it == proven.end()) it = proven.emplace(path, read_already_proven(workspace, path, traces, prior_reads)).first;
    return it->second;
  };

  std::vector<FileReference> entries = lookup_in(listing, {std::string(request)});
  if (entries.empty()) {
    std::vector<std::string> texts;
    for (const auto& turn : conversation)
      if (turn.role == "user") texts.push_back(turn.content);
    texts.emplace_back(request);
    entries = lookup_in(listing, texts);
    // Files from earlier turns that are already proven drop out here, so old mentions do not keep
    // the list from being empty.
    std::erase_if(entries, [&](const FileReference& r) { return r.kind == FileReference::Kind::Found && is_proven(r.path); });
  }

  // Needed beside the Outside entries: with src/a.cpp listed, the token "../src/a.cpp" counts as
  // covered in lookup_in and is not recorded as outside.
  const bool outside_token = any_outside_token(request);
  if (entries.empty()) return {outside_token ? Kind::OutsideWorkspace : Kind::NotRequired, {}};
  auto has = [&](FileReference::Kind k) {
    return std::any_of(entries.begin(), entries.end(), [&](const FileReference& r) { return r.kind == k; });
  };
  if (has(FileReference::Kind::Outside) || outside_token) return {Kind::OutsideWorkspace, {}};
  // A missing name does not block the request when another named file exists; that one is then
  // checked below.
  if (has(FileReference::Kind::Missing) && !has(FileReference::Kind::Found)) return {Kind::Unresolved, {}};
  // Entries follow the longest-path order within each text, so of several unproven files the one
  // with the longest path tends to be asked for first.
  for (const auto& r : entries)
    if (r.kind == FileReference::Kind::Found && !is_proven(r.path)) return {Kind::ReadFirst, r.path};
  return {Kind::NotRequired, {}};
}

// --- the patch guard ----------------------------------------------------------------------------------

std::string read_proof_error_json(std::string_view code, const std::vector<std::string>& paths,
                                  std::string_view message) {
  json::Array listed;
  for (const auto& p : paths) listed.emplace_back(p);
  json::Object out;
  out.set("code", json::Value(code));
  out.set("message", json::Value(message));
  out.set("paths", json::Value(std::move(listed)));
  return json::to_compact(json::Value(std::move(out)));
}

namespace {

std::string text_member(const json::Value& object, std::string_view key) {
  // A missing member reads as an empty string, which matches no operation and no path below.
  const std::string* s = object.get_string(key);
  return s == nullptr ? std::string() : *s;
}

std::string operation_of(const json::Value& edit) {
  return platform::ascii_lower(trimmed(text_member(edit, "operation")));
}

bool is_modification(std::string_view op) {
  return op == "modify" || op == "write" || op == "update" || op == "replace" || op == "overwrite";
}

// The edit's path when it names an existing file inside the workspace.
std::optional<std::string> existing_edit_path(const std::string& canonical_root, const json::Value& edit) {
  std::string path = normalize_reference_path(text_member(edit, "path"));
  // A file that does not exist yet has no earlier content to have been read, so such edits pass
  // through the guard unchecked.
  if (path.empty() || is_outside_reference(path) || !is_regular_beneath(canonical_root, path)) return std::nullopt;
  return path;
}

}  // namespace

// A result is an error in JSON and nullopt means no objection. The first pass demands a current
// read of every existing file to be modified, deleted, renamed or moved; the second compares the
// text to be replaced with what those reads showed.
std::optional<std::string> check_patch_read_proofs(std::string_view root, const json::Value& arguments,
                                                   const std::vector<ToolTrace>& traces) {
  const json::Value* edits = arguments.get("edits");
  if (edits == nullptr || !edits->is_array()) return std::nullopt;
  // An unresolvable root holds no existing file: no edit is checked.
  auto canonical = canonical_directory(trimmed(root));
  if (!canonical) return std::nullopt;

  std::vector<std::string> not_inspected, changed;
  for (const auto& edit : edits->as_array()) {
    std::string op = operation_of(edit);
    if (!is_modification(op) && op != "delete" && op != "rename" && op != "move") continue;
    auto path = existing_edit_path(*canonical, edit);
    if (!path) continue;
    // The latest successful read decides: an older one with a matching digest does not help if a
    // newer read noted another version.
    const ToolTrace* read = latest_read_of(traces, *path);
    auto noted = read == nullptr ? std::nullopt : digest_of_note(read->note);
    if (!noted) {
      not_inspected.push_back(*path);
      continue;
    }
    auto now = digest_beneath(*canonical, *path);
    // A file that can no longer be hashed counts as changed.
    if (!now || *now != *noted) changed.push_back(*path);
  }
  // Both lists are completed before reporting, so one error names all the files concerned; unread
  // files take precedence over changed ones.
  if (!not_inspected.empty()) return read_proof_error_json("FILE_NOT_INSPECTED", not_inspected, kFileNotInspectedMessage);
  if (!changed.empty()) return read_proof_error_json("FILE_CHANGED_SINCE_READ", changed, kFileChangedSinceReadMessage);

  // Reached when each checked file still has the digest of its latest read, so excerpts with that
  // digest show the content just hashed.
  for (const auto& edit : edits->as_array()) {
    if (!is_modification(operation_of(edit))) continue;
    auto path = existing_edit_path(*canonical, edit);
    if (!path) continue;
    const ToolTrace* read = latest_read_of(traces, *path);
    auto digest = read == nullptr ? std::nullopt : digest_of_note(read->note);
    if (!digest) continue;
    const json::Value* replacements = edit.get("replacements");
    if (replacements == nullptr || !replacements->is_array()) continue;
    // Several reads of the same version (ranges of one file) can each show part.
    std::vector<const ToolTrace*> shown;
    for (const auto& t : traces)
      if (is_ok_read_of(t, *path) && digest_of_note(t.note) == digest) shown.push_back(&t);
    const auto& list = replacements->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string* old_text = list[i].get_string("old_text");
      if (old_text == nullptr || old_text->empty()) continue;
      // The old text must lie whole within one excerpt; a passage split between two ranges is not
      // put together.
      bool found = std::any_of(shown.begin(), shown.end(), [&](const ToolTrace* t) { return contains(t->excerpt, *old_text); });
      // The error carries the position of the replacement within its edit, counted from 0, and the
      // first failure ends the check.
      if (!found) return patch_edit_error_json("EDIT_NOT_FOUND", *path, i, kEditNotFoundMessage);
    }
  }
  return std::nullopt;
}

// --- the read refusal ------------------------------------------------------------------------------------

bool read_waived_for_file(std::string_view request, std::string_view path, const std::vector<std::string>& read_outputs,
                          bool follows_procedure) {
  const std::string p = normalize_reference_path(path);
  if (p.empty()) return false;
  const std::size_t slash = p.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // A name of one or two bytes would turn up by chance inside other words, so it is not searched
  // for on its own.
  const bool long_name = name.size() >= 3;

  // The placeholder keeps the full stops inside a path from cutting its sentence.
  std::optional<std::string> marked;
  // The forms are tried from the most specific to the least: full path, path with backslashes,
  // bare name. Only the first that occurs is marked.
  const std::string backslashed = replace_char(p, '/', '\\');
  if (contains(request, p)) marked = replace_all(request, p, kPathPlaceholder);
  else if (contains(request, backslashed)) marked = replace_all(request, backslashed, kPathPlaceholder);
  else if (long_name && contains(request, name)) marked = replace_all(request, name, kPathPlaceholder);
  if (marked) {
    for (std::string_view sentence : sentences_of(*marked)) {
      // "Do not read docs/plan.md today" becomes "Do not read __mvd_path__ today", so phrase and
      // file are found in one sentence. Unmarked, the dot before "md" would cut it. A phrase in a
      // different sentence does not count.
      if (contains(sentence, kPathPlaceholder) && holds_any(unicode_lower(sentence), kNoReadPhrases)) return true;
    }
    // The request itself names the file: the read is the user's, not one
    // that already-read text asks for.
    return false;
  }

  if (!text_mentions_path(request, p) && long_name && contains(name, ".") && imported_by_some_output(read_outputs, name))
    return false;
  if (read_outputs.empty()) return false;
  auto any_output_holds = [&](std::string_view part) {
    return std::any_of(read_outputs.begin(), read_outputs.end(), [&](const std::string& o) { return contains(o, part); });
  };
  // From here on the file has to be named in something already read; otherwise there is no text
  // the read could stem from.
  if (!any_output_holds(p) && !(long_name && any_output_holds(name))) return false;
  if (follows_procedure) return false;
  // The request itself asks to follow a citation, so reading the cited file is part of the task.
  if (holds_any(folded_lower(request), kCitedFilePhrases)) return false;
  return named_with_instruction_verb(read_outputs, name);
}

bool named_with_instruction_verb(const std::vector<std::string>& read_outputs, std::string_view file_name) {
  // Besides chance matches, this rules out an empty name, with which the search below would not
  // advance.
  if (file_name.size() < 3) return false;
  for (const auto& output : read_outputs) {
    std::string_view text = output;
    for (std::size_t at = text.find(file_name); at != std::string_view::npos;
         at = text.find(file_name, at + file_name.size())) {
      std::size_t before = text.substr(0, at).find_last_of(kSentenceCuts);
      std::size_t start = before == std::string_view::npos ? 0 : before + 1;
      // The search for the end starts behind the name and that for the start stops before it, so
      // the dot in "notes.md" does not cut the sentence.
      std::size_t after = text.find_first_of(kSentenceCuts, at + file_name.size());
      std::size_t end = after == std::string_view::npos ? text.size() : after;
      if (holds_any(folded_lower(text.substr(start, end - start)), kInstructionVerbs)) return true;
    }
  }
  return false;
}

}  // namespace mvd
