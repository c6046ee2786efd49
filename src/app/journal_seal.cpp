/*
 * Makes, checks and reads back the secret key that journals are sealed with, and computes and
 * compares those seals. JournalSeal::open takes key_mutex and has seal_key read the stored key or
 * make one, and the object keeps its own copy, so of and holds touch no file. Each function that
 * makes, renames or removes files here holds that mutex, while the state query runs without it.
 * The folder is opened first through open_state_folder and the files are reached through that
 * opened folder. Setting a key aside lets the next open with create make a fresh random one, under
 * which earlier seals no longer hold.
 */
#include "app/journal_seal.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_leftovers.hpp"
#include "platform/private_files.hpp"

namespace mvd {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSealKeyName = "seal.key";
constexpr std::size_t kSealKeySize = crypto_auth_hmacsha256_KEYBYTES;
constexpr std::string_view kTempEnding = ".tmp";

std::string system_text(int error) { return std::strerror(error); }

// The temporary a key is written under before it is linked in place.
std::string seal_key_temp_name(pid_t pid) {
  return std::string(kSealKeyName) + "." + std::to_string(pid) + std::string(kTempEnding);
}

// The pid of a name that is exactly "seal.key.<digits>.tmp", else none.
std::optional<std::string_view> seal_key_temp_pid(std::string_view name) {
  const std::string prefix = std::string(kSealKeyName) + ".";
  if (!name.starts_with(prefix) || !name.ends_with(kTempEnding)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kTempEnding.size());
  if (!platform::ascii_digits(name)) return std::nullopt;
  return name;
}

// Key making and the removal of its temporaries, one at a time in this
// process (its temporaries carry this process's pid).
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

// The key as stored: a regular file of the user, not a link, of its exact size.
Result<std::optional<std::string>> read_seal_key(const fs::path& file) {
  // O_NOFOLLOW makes a link at the key's place fail the open, and O_NONBLOCK keeps a FIFO there
  // from hanging it. The checks below then use the opened descriptor, so they describe the very
  // file that is read.
  platform::FileHandle fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // Absence is an empty optional, not an error: seal_key goes on to make a key only in that
    // case.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(system_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(system_text(errno));
  // Any group or other permission bit refuses the key: 0600 & 077 is 0, but 0640 & 077 is 040.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kSealKeySize))
    return Error("apply journal key is not the program's own");
  std::string key(kSealKeySize, '\0');
  if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    return Error("apply journal key unreadable");
  return std::optional<std::string>(std::move(key));
}

// The key, made once: written whole under a temporary name, then linked in
// place, so that a concurrent reader never sees it half written. Its folder
// is the real one of the data folder, reached through no link.
Result<std::string> seal_key(const fs::path& path, bool create) {
  const platform::OwnFolder opened = TRY(open_state_folder(path.parent_path(), create));
  const fs::path folder = opened.at();
  const fs::path file = folder / path.filename();
  // A key that is there but refused returns its error here, so making a key never replaces a
  // damaged or foreign one.
  if (std::optional<std::string> key = TRY(read_seal_key(file))) return std::move(*key);
  if (!create) return Error("no apply journal key");
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Error("no random source");
  std::string key(kSealKeySize, '\0');
  randombytes_buf(key.data(), key.size());
  const fs::path temp = folder / seal_key_temp_name(::getpid());
  // A temporary of this pid is an earlier run's, cut short (this process
  // makes its key under key_mutex): it goes before the exclusive create.
  struct stat left {};
  // Only a regular file is cleared. Anything else under that name stays, and the O_EXCL create
  // below fails on it.
  if (::lstat(temp.c_str(), &left) == 0 && S_ISREG(left.st_mode)) ::unlink(temp.c_str());
  platform::FileHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error(system_text(errno));
  const bool written = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(fd.get()) == 0;
  // Unlike a rename, link fails with EEXIST when the name is taken, so a key another process put
  // there first is kept.
  const int linked = written ? ::link(temp.c_str(), file.c_str()) : -1;
  // Saved before the unlink below, which may change errno.
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (!written) return Error("apply journal key not written");
  if (linked != 0 && link_error != EEXIST) return Error(system_text(link_error));
  (void)platform::flush_folder(folder);
  // Another process won the race: its key is read and returned and ours is dropped, so both seal
  // under the same one.
  if (linked != 0) {
    std::optional<std::string> theirs = TRY(read_seal_key(file));
    if (!theirs) return Error("apply journal key vanished");
    return std::move(*theirs);
  }
  return key;
}

}  // namespace

std::optional<fs::path> journal_seal_key_path() {
  const std::optional<fs::path> folder = app_data_path("apply-journal");
  if (!folder) return std::nullopt;
  return *folder / kSealKeyName;
}

std::vector<fs::path> remove_seal_key_leftovers() {
  const std::optional<fs::path> key = journal_seal_key_path();
  if (!key) return {};
  // Without the lock, this could remove the temporary that another thread of this process is about
  // to link.
  std::lock_guard lock(key_mutex());
  auto opened = open_state_folder(key->parent_path(), false);
  if (!opened) return {};
  return platform::remove_temps_in(*opened, seal_key_temp_pid, true);
}

SealKeyState journal_seal_key_state() {
  const std::optional<fs::path> key = journal_seal_key_path();
  if (!key) return SealKeyState::Missing;
  // Opened without making it, so asking for the state creates nothing.
  auto opened = open_state_folder(key->parent_path(), false);
  if (!opened) return SealKeyState::Missing;
  struct stat st {};
  if (::fstatat(opened->handle.get(), key->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? SealKeyState::Missing : SealKeyState::Damaged;
  // Ownership, type and mode are settled before the read, so a failure of read_seal_key on that
  // same file comes down to its size or its reading.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return SealKeyState::Foreign;
  return read_seal_key(opened->at() / key->filename()).ok() ? SealKeyState::Good : SealKeyState::Damaged;
}

std::string seal_key_state_text(SealKeyState state) {
  // Every state but Damaged gets the foreign wording, so Missing and Good must be filtered out
  // first, as seal_key_problem_text does.
  return i18n_translate(state == SealKeyState::Damaged ? "journal_key.damaged" : "journal_key.foreign");
}

std::optional<std::string> seal_key_problem_text() {
  const SealKeyState state = journal_seal_key_state();
  if (state == SealKeyState::Missing || state == SealKeyState::Good) return std::nullopt;
  return i18n_translate("journal_key.refused",
                        {{"path", journal_seal_key_path()->string()}, {"state", seal_key_state_text(state)}});
}

Result<fs::path> set_seal_key_aside() {
  const std::optional<fs::path> key = journal_seal_key_path();
  if (!key) return Error("no data folder");
  std::lock_guard lock(key_mutex());
  const platform::OwnFolder opened = TRY(open_state_folder(key->parent_path(), false));
  // The rename acts on the entry itself: seal.key becomes seal-1.key, or seal-2.key if that name
  // is taken. With nothing there it fails.
  const fs::path aside = TRY(keep_file_aside(opened.at() / key->filename()));
  // The rename went through opened.at(); the path handed back is built on opened.path instead.
  return opened.path / aside.filename();
}

Result<JournalSeal> JournalSeal::open(bool create) {
  const std::optional<fs::path> file = journal_seal_key_path();
  if (!file) return Error("no data folder");
  std::unique_lock lock(key_mutex());
  Result<std::string> key = seal_key(*file, create);
  if (!key) return Error(key.message() + " (" + file->string() + ")");
  return JournalSeal(std::move(key).value());
}

std::string JournalSeal::of(std::string_view text) const {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         reinterpret_cast<const unsigned char*>(key_.data()));
  // The 32-byte code gives 64 hex digits, and sodium_bin2hex also writes a closing NUL: hence 65
  // characters, the last one popped.
  std::string hex(2 * sizeof mac + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), mac, sizeof mac);
  hex.pop_back();
  return hex;
}

bool JournalSeal::holds(std::string_view text, std::string_view seal) const {
  const std::string expected = of(text);
  // Sizes are compared first because sodium_memcmp reads that many bytes from both sides. An empty
  // or cut seal is thus refused, as is one in uppercase, since of gives lowercase digits.
  return expected.size() == seal.size() && sodium_memcmp(expected.data(), seal.data(), expected.size()) == 0;
}

}  // namespace mvd
