/*
 * Replaces the program's own file with the package of the pending offer. install_pending_update
 * drives it: the package is downloaded and verified in memory while a second thread asks dpkg who
 * owns the target, then the target is judged, and replace_program swaps the file by a rename.
 * Facts about the target are gathered by observe_install_target and judged by
 * install_target_verdict, which reads nothing from the disk itself. A process-wide flag admits one
 * install at a time, and the pending slot is locked just for the moments it is copied or emptied.
 */
#include "updater/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "agent/tasks/task_registry.hpp"
#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "models/benchmarks/bench_runner.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/sources/download_state.hpp"
#include "models/storage/migration_state.hpp"
#include "net/http.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/stop_servers.hpp"
#include "updater/update_bookkeeping.hpp"
#include "updater/update_version.hpp"

namespace mvd::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSignedMark = "untrusted comment: signature from";
constexpr const char* kPackageQuery = "/usr/bin/dpkg-query";
constexpr std::chrono::seconds kPackageQueryLimit{10};
// e_ident up to EI_DATA, then e_type and e_machine.
constexpr std::size_t kElfHeadBytes = 20;
constexpr std::string_view kPackageTooLarge = "le paquet dépasse 512 Mio";

std::atomic<bool> g_install_running{false};

// Holds update_install_running from a successful compare-and-set until it
// goes out of scope, whichever way the install ends.
class InstallFlag {
 public:
  // exchange gives back the former value: false means this object took the flag, true that another
  // install has it. In the second case held_ is false and the destructor leaves the other's flag
  // alone.
  InstallFlag() : held_(!g_install_running.exchange(true)) {}
  ~InstallFlag() {
    if (held_) g_install_running.store(false);
  }
  // A copy would clear the flag at its own end, while the install that took it may still run.
  InstallFlag(const InstallFlag&) = delete;
  InstallFlag& operator=(const InstallFlag&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Has three states: not set means the running program, set with a path means that path, and set
// without one means there is nothing to replace.
struct TargetSetting {
  std::mutex mutex;
  bool set = false;
  std::optional<fs::path> target;
};
TargetSetting& target_setting() {
  static TargetSetting s;
  return s;
}

std::string errno_text(int err) { return std::strerror(err); }

Error impossible(int err) { return Error(std::string(kInstallImpossible) + errno_text(err)); }

// Gives back what could be read, down to nothing. O_NOFOLLOW makes a symbolic link at the last
// name fail to open, and a short or empty head is then refused by is_elf.
std::string read_head(const fs::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string head(count, '\0');
  const ssize_t got = ::pread(fd, head.data(), count, 0);
  ::close(fd);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// The literal is split because a hex escape takes every hex digit after it: "\x7fE" would be read
// as one character.
bool is_elf(std::string_view head) { return head.size() >= kElfHeadBytes && head.substr(0, 4) == "\x7f" "ELF"; }

// Same class and byte order (e_ident[4], e_ident[5]) and the same e_machine
// (bytes 18 and 19, in that byte order, so equal bytes mean equal values).
bool same_machine(std::string_view target, std::string_view package) {
  if (!is_elf(target) || !is_elf(package)) return false;
  return target[4] == package[4] && target[5] == package[5] && target.substr(18, 2) == package.substr(18, 2);
}

// `folder` must end with a slash, or "/usrx" would count as under "/usr". Normalising first makes
// "/usr/local/../bin/x" count as "/usr/bin/x".
bool under(const fs::path& path, std::string_view folder) {
  const std::string text = path.lexically_normal().string();
  return text.size() > folder.size() && text.compare(0, folder.size(), folder) == 0;
}

// Under /usr/ outside /usr/local/, by its own name or its merged-/usr one.
bool in_system_usr(const fs::path& path) {
  // "/bin/x" is caught through its alias "/usr/bin/x". "/usr/local/bin/x" has no alias and is let
  // through by the second test.
  for (const fs::path& name : {path, merged_usr_alias(path).value_or(path)})
    if (under(name, "/usr/") && !under(name, "/usr/local/")) return true;
  return false;
}

// write may take fewer bytes than offered, so the rest is offered again until none is left. A call
// interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return impossible(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The outcome is dropped on purpose: bookkeeping that fails must not decide the fate of an
// install.
void settle(std::string_view version, bool complete, bool accepted) {
  if (auto folder = app_data_dir()) (void)settle_partial_download(*folder, version, complete, accepted);
}

// Read back by rollback_restore_for, which looks up "from" and "to" by name; renaming a key here
// would end the rollback record.
struct AttemptRecord {
  std::string from;
  std::string to;
  static constexpr auto json_fields() {
    return codec::record<AttemptRecord>("AttemptRecord", codec::field("from", &AttemptRecord::from),
                                        codec::field("to", &AttemptRecord::to));
  }
};

}  // namespace

// A look at the text before any download. It accepts the four lines as they are or their base64,
// and wants the longer mark with "signature from", where parse_minisign_signature is content with
// "untrusted comment:". Whether the signature holds is left to minisign_verify.
bool signature_text_ok(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return false;
  std::string checked;
  if (text.find(kSignedMark) != std::string_view::npos) {
    checked = std::string(text);
  } else {
    auto decoded = decode_standard_base64(text);
    if (!decoded || !platform::is_valid_utf8(*decoded)) return false;
    checked = std::move(*decoded);
  }
  if (checked.find("INVALID") != std::string::npos) return false;
  return checked.find(kSignedMark) != std::string::npos;
}

// Asked twice by an install, before it starts and again after the download, because a task, a
// model or a benchmark may have begun in the meantime.
Result<void> ensure_update_idle() {
  const auto busy = [] {
    if (running_task_count() != 0) return true;
    for (const auto& model : running_instance_models())
      if (model_in_use(model)) return true;
    if (any_instance_running()) return true;
    if (calibration_stage_active()) return true;
    if (benchmark_running()) return true;
    if (!models::model_download_idle()) return true;
    return models::storage_migration_busy();
  };
  if (busy()) return Error(std::string(kInstallBusy));
  return {};
}

std::optional<fs::path> update_install_target() {
  {
    auto& s = target_setting();
    std::lock_guard lock(s.mutex);
    if (s.set) {
      // Judged and replaced by its real name, as the program's own is: a
      // linked folder on the way must not hide whose file it is.
      if (!s.target) return std::nullopt;
      std::error_code ec;
      // weakly_canonical resolves the part of the path that exists and keeps the rest, so a target
      // not yet there still gets a name. On an error the path is used as it was set.
      auto resolved = fs::weakly_canonical(*s.target, ec);
      return ec ? *s.target : resolved;
    }
  }
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  std::error_code ec;
  // Follows links to the real file, so that the later rename replaces the program and not a link
  // leading to it.
  auto canonical = fs::canonical(*exe, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// An empty target is stored as a choice too: update_install_target then answers nothing and does
// not fall back to the running program.
void set_update_install_target(std::optional<fs::path> target) {
  auto& s = target_setting();
  std::lock_guard lock(s.mutex);
  s.set = true;
  s.target = std::move(target);
}

// Works on the text of the path alone and does not ask whether this system merged its folders.
// "/usr/bin/x" gives "/bin/x", "/lib/a/b" gives "/usr/lib/a/b", and "/opt/x" gives nothing.
std::optional<fs::path> merged_usr_alias(const fs::path& path) {
  static constexpr std::string_view kMerged[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
  const fs::path normal = path.lexically_normal();
  auto it = normal.begin();
  // The order matters: the emptiness test comes before the step past the root, which leaves `it`
  // on the first folder name.
  if (normal.is_relative() || it == normal.end() || ++it == normal.end()) return std::nullopt;
  const bool from_usr = *it == "usr";
  if (from_usr && ++it == normal.end()) return std::nullopt;
  if (std::find(std::begin(kMerged), std::end(kMerged), it->string()) == std::end(kMerged)) return std::nullopt;
  fs::path alias = from_usr ? fs::path("/") : fs::path("/usr");
  // `it` still stands on the merged folder's name, so "bin" itself is carried over with everything
  // after it.
  for (; it != normal.end(); ++it) alias /= *it;
  return alias;
}

PackageOwner package_owner_of(const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(kPackageQuery, ec)) return PackageOwner::NoPackageTool;
  // Both names of the file: dpkg knows only the one the package lists.
  std::vector<std::string> names{target.string()};
  if (auto alias = merged_usr_alias(target)) names.push_back(alias->string());
  std::vector<std::string> args{"-S"};
  args.insert(args.end(), names.begin(), names.end());
  // No shell: each path is one argument, whatever it holds. The status is
  // not enough: dpkg-query fails when any one name is unknown.
  const auto run = platform::run_bounded(platform::ProcessSpec::of(kPackageQuery, std::move(args)),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kPackageQueryLimit),
                                         64 * 1024);
  // A query that did not run to its end counts as not owned. The /usr rule of
  // install_target_verdict still applies then, as it does not rest on dpkg.
  if (!run.started || run.timed_out || run.status.state != platform::ProcessState::Exited) return PackageOwner::NotOwned;
  // A line counts when it ends with the whole name right after ": ". In "pkg: /usr/bin/tool" the
  // line has 18 characters and the name 13, so the separator is looked for at 18 - 13 - 2 = 3. A
  // longer path with the same ending has other characters there.
  std::string_view out = run.out;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    // "package[, package…]: /path"; "diversion by …" lines say nothing of an owner.
    if (!line.starts_with("diversion by ") && !line.starts_with("local diversion"))
      for (const std::string& name : names)
        if (line.size() > name.size() + 2 && line.ends_with(name) &&
            line.substr(line.size() - name.size() - 2, 2) == ": ")
          return PackageOwner::Owned;
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return PackageOwner::NotOwned;
}

InstallTargetFacts observe_install_target(const fs::path& target, PackageOwner owner) {
  InstallTargetFacts facts;
  facts.path = target;
  facts.owner = owner;
  // The folder is what matters, as the new file is created and renamed in it; the old file itself
  // need not be writable. AT_EACCESS asks for the effective user, the one those calls are judged
  // by.
  facts.folder_writable = ::faccessat(AT_FDCWD, target.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
  facts.target_head = read_head(target, kElfHeadBytes);
  return facts;
}

// Runs the dpkg query on the calling thread and may wait for its time limit; the install passes an
// owner it asked for earlier.
InstallTargetFacts observe_install_target(const fs::path& target) {
  return observe_install_target(target, package_owner_of(target));
}

std::optional<std::string> install_target_verdict(const InstallTargetFacts& facts, std::string_view package) {
  // The /usr rule holds with or without dpkg: a file there that dpkg does
  // not list is still the system's (another package manager, a manual install).
  if (facts.owner == PackageOwner::Owned || in_system_usr(facts.path)) return std::string(kOwnedByPackageManager);
  if (!facts.folder_writable) return std::string(kFolderNotWritable);
  // substr cuts a package shorter than 20 bytes to what it has, and is_elf then refuses it.
  if (!same_machine(facts.target_head, package.substr(0, kElfHeadBytes))) return std::string(kUnexpectedPackage);
  return std::nullopt;
}

// Builds the new file beside the old one, because rename is atomic only within one filesystem.
// Until that rename the target's name leads to the old program, and a failure removes the
// temporary file.
Result<void> replace_program(const fs::path& target, std::string_view bytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return impossible(errno);
  if (!S_ISREG(st.st_mode)) return impossible(EINVAL);
  // Drops the file type and keeps the permission bits: 0100755 becomes 0755.
  const mode_t mode = st.st_mode & 07777;
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();
  const fs::path temp = folder / ("." + name + "." + std::to_string(::getpid()) + ".update");

  // O_EXCL refuses a name that already stands, a link included, so nothing is overwritten. With a
  // program named "app" and process 4321 the name is ".app.4321.update".
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return impossible(errno);
  platform::FileHandle out(fd);
  // The error passed in is built before the call, so its text comes from the errno of the failed
  // step and not from unlink.
  auto discard = [&](Error e) {
    ::unlink(temp.c_str());
    return e;
  };
  if (::fchmod(out.get(), mode) != 0) return discard(impossible(errno));
  if (auto w = write_all(out.get(), bytes); !w.ok()) return discard(std::move(w).error());
  // The data must reach the disk before the rename, or a power cut could leave the program's name
  // on an incomplete file.
  if (::fsync(out.get()) != 0) return discard(impossible(errno));
  // The write handle goes before the file takes the program's name: Linux refuses to start a file
  // that is open for writing.
  out = platform::FileHandle();

  // One generation of the old program, as a second name of its file.
  {
    // Has to come before the rename, after which the target's name leads to the new file.
    platform::FileHandle current(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!current.valid()) return discard(impossible(errno));
    auto kept = platform::atomic_link_replace(current, folder / (name + ".previous"));
    if (!kept.ok()) return discard(Error(std::string(kInstallImpossible) + kept.message()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(impossible(errno));
  // Syncing the folder makes the rename itself last through a power cut. An error from here on is
  // reported with the new program already in place, and there is no temporary file left to
  // discard.
  platform::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return impossible(errno);
  return {};
}

// The failure kind decides what the caller records: Transport leaves the download marked as
// interrupted, Signature has it rejected. A signature failure also empties the bytes.
PackageDownload download_update_package(const AvailableUpdate& update, std::stop_token stop) {
  PackageDownload out;
  auto transport = [&](std::string text) {
    out.failure = DownloadFailureKind::Transport;
    out.failure_text = std::move(text);
    return std::move(out);
  };
  auto signature = [&](std::string text) {
    out.failure = DownloadFailureKind::Signature;
    out.failure_text = std::move(text);
    out.bytes.clear();
    return std::move(out);
  };
  if (auto rule = check_update_transport(update.download_url); !rule.ok())
    return transport(std::string(kDownloadInterrupted) + rule.message());
  net::HttpRequest request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPackageReadTimeout);
  request.receive_buffer = 4 << 20;
  request.cancel = std::move(stop);
  // The body is collected here, in one buffer of the announced size, so
  // that a large package is not copied at every growth.
  request.on_head = [&out](const net::HttpResponse& head) {
    // Memory is reserved for an announced length within the cap; a larger or absent one reserves
    // nothing. The announcement is a hint, and on_body does the binding count.
    if (head.status == 200 && head.content_length && *head.content_length <= kPackageBodyCap)
      out.bytes.reserve(static_cast<std::size_t>(*head.content_length));
    return head.status == 200;
  };
  request.on_body = [&out](std::string_view piece) -> std::optional<std::string> {
    // Counted before appending, so the buffer does not grow past the cap even when no length was
    // announced.
    if (out.bytes.size() + piece.size() > kPackageBodyCap) return std::string(kPackageTooLarge);
    out.bytes.append(piece);
    return std::nullopt;
  };
  auto answer = net::http_request(request);
  if (!answer.ok()) return transport(std::string(kDownloadInterrupted) + answer.message());
  if (answer->status != 200) return transport(std::string(kDownloadAnsweredStatus) + answer->status_text);

  auto key = parse_minisign_public_key(update.pubkey);
  if (!key.ok()) return signature(key.message());
  auto sig = parse_minisign_signature(update.signature);
  if (!sig.ok()) return signature(sig.message());
  // Checks the same buffer that replace_program later writes, so the bytes verified are the bytes
  // installed.
  auto trusted = minisign_verify(*key, *sig, out.bytes);
  if (!trusted.ok()) return signature(trusted.message());
  // A valid signature alone is not enough: a genuine package of another version or platform has
  // one too.
  if (trusted->version != update.version) return signature(std::string(kSignedVersionMismatch));
  if (trusted->platform != update_platform()) return signature(std::string(kSignedForOtherPlatform));
  return out;
}

Result<void> install_pending_update(PendingUpdate& pending, std::stop_token stop) {
  TRY(ensure_update_idle());
  // A local object, so that each return below, early or not, frees the flag.
  InstallFlag flag;
  if (!flag.held()) return Error(std::string(kInstallAlreadyRunning));
  std::optional<AvailableUpdate> update;
  {
    std::lock_guard lock(pending.mutex);
    // A copy, so that the mutex is not held during the download and a check may use the slot
    // meanwhile.
    update = pending.update;
  }
  if (!update) return Error(std::string(kNothingPending));
  if (!signature_text_ok(update->signature)) return signature_error(kBadSignatureText);
  if (!version_older(update->current_version, update->version)) return Error(std::string(kOfferNotNewer));

  // The package database is slow to ask (every file list is read): asked
  // while the package downloads, judged with the rest at step 9.
  const auto target = update_install_target();
  // The future of std::async waits in its destructor, so a return before get(), such as after a
  // failed download, still waits for the query thread, whose dpkg-query run is limited to 10
  // seconds.
  std::future<PackageOwner> owner;
  if (target) owner = std::async(std::launch::async, [path = *target] { return package_owner_of(path); });

  PackageDownload package = download_update_package(*update, std::move(stop));
  if (package.failure) {
    // The kind becomes the `accepted` argument: a transport failure records "interrupted", a
    // refused signature removes the partial and state files.
    const bool transport = *package.failure == DownloadFailureKind::Transport;
    settle(update->version, false, transport);
    if (!transport) return signature_error(package.failure_text);
    return Error(std::move(package.failure_text));
  }
  settle(update->version, true, true);

  // Everything that can refuse is asked before anything changes.
  TRY(ensure_update_idle());
  // Must stay ahead of owner.get(): without a target no query was started and the future is empty.
  if (!target) return Error(std::string(kNoProgramToReplace));
  if (auto refusal = install_target_verdict(observe_install_target(*target, owner.get()), package.bytes))
    return Error(*refusal);

  // Written before the program changes, so that the new version finds it from its first start. If
  // the write fails, the install ends with the old program untouched; without a data folder the
  // record is skipped.
  if (auto path = app_data_path(kAttemptFile)) {
    const AttemptRecord attempt{update->current_version, update->version};
    TRY(json_write_atomic(*path, codec::to_compact(attempt)));
  }
  (void)local_runtime_stop();
  TRY(replace_program(*target, package.bytes));
  {
    std::lock_guard lock(pending.mutex);
    // Reached on success alone, so after a failed install the offer remains and can be tried again
    // without a new check.
    pending.update.reset();
  }
  return {};
}

// The thread works through the captured shared pointer and not the handler's unnamed PendingUpdate
// argument, because it goes on after the handler has returned.
void bind_update_install(ipc::CommandRegistry& registry, RunTime& run_time, std::shared_ptr<PendingUpdate> pending) {
  registry.bind_deferred<Result<void>>(
      "install_pending_update",
      [&run_time, pending](ipc::Reply<Result<void>> reply, ipc::AppHandle&, PendingUpdate&) {
        // A thread of its own: the download may take long, and shutdown
        // raises its stop token. A refused thread drops the body unrun.
        auto answer = std::make_shared<ipc::Reply<Result<void>>>(reply);
        const bool started = run_time.spawn_thread("update-install", [answer, pending](std::stop_token stop) {
          (*answer)(install_pending_update(*pending, std::move(stop)));
        });
        if (!started) reply(Error(std::string("Installation impossible : arrêt du programme en cours.")));
      },
      ipc::app_arg, ipc::managed<PendingUpdate>);
}

}  // namespace mvd::updater
