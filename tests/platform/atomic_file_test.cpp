/*
 * Checks in a scratch folder that a save writes a temporary beside the target and renames it over,
 * so that a reader gets the old bytes or the new ones. The tests observe this from outside,
 * through folder listings, modes, inodes, open handles and two counters of the library: the next
 * temporary number and the count of flushes. Both counters run on from test to test, so
 * differences are compared and not absolute values. Failures have real causes, such as a folder in
 * the target's place or a child process killed in mid-write, and the folder is then listed for
 * leftovers.
 */
#include "platform/atomic_file.hpp"
#include "platform/atomic_leftovers.hpp"
#include "platform/large_buffer.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mvd::test::read_file;
using mvd::test::folder_names;
using mvd::test::TempDir;
using mvd::test::write_file;

namespace {

// lstat looks at the name itself and does not follow a link. The mask keeps the permission, set-id
// and sticky bits and drops the file type; if lstat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// umask both sets the new mask and returns the old one, so one call in the initializer saves and
// replaces it. The mask belongs to the whole process, so the destructor puts it back on any way
// out of the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The old folder is read in the initializer, before the body changes it. Declare this after the
// TempDir: it is then destroyed first, and the process has left the folder before that is removed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(AtomicReplace, NewFileGetsItsBytesOwnerOnlyModeAndPrivateFolders) {
  TempDir t;
  ScopedUmask open_umask(0);  // the modes must not depend on the umask
  const fs::path target = t / "data" / "nested" / "state.json";
  const std::string bytes = std::string("{\n  \"é\": \"x\\u0000\"\n}") + '\0' + "tail";
  auto r = mvd::platform::atomic_replace(target, bytes);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(t / "data"), 0700u);
  EXPECT_EQ(mode_of(t / "data" / "nested"), 0700u);
  EXPECT_EQ(folder_names(t / "data" / "nested"), std::vector<std::string>{"state.json"});
}

TEST(AtomicReplace, ReplacesByRenameKeepingTheTargetsMode) {
  TempDir t;
  const fs::path target = t / "state.json";
  write_file(target, "old content");
  // 0640 differs from the 0600 that a new file gets, so the check below can tell a kept mode from
  // a default one.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A reader that opened the old file keeps reading the old bytes: the file
  // is replaced, not rewritten in place.
  const int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  auto r = mvd::platform::atomic_replace(target, "new");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  char buf[32] = {};
  const ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
  ::close(old_fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old content");
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicReplace, TemporaryNameCarriesFileNamePidAndCounter) {
  // The name is made of the target's name, the process id, the counter and the suffix: process
  // 4242 with counter 7 gives saved-tasks.json.4242.7.mvd-tmp. It stays in the target's folder, as
  // a rename cannot cross file systems.
  const auto p = mvd::platform::atomic_temp_path(fs::path("/some/dir/saved-tasks.json"), 7);
  EXPECT_EQ(p, fs::path("/some/dir/saved-tasks.json." + std::to_string(::getpid()) + ".7.mvd-tmp"));
  EXPECT_EQ(mvd::platform::atomic_temp_path(fs::path("plain.json"), 0),
            fs::path("plain.json." + std::to_string(::getpid()) + ".0.mvd-tmp"));
}

// Every name a file may have saves atomically, up to its 255 bytes: the
// temporary of a long one keeps the start of the name, never half a letter.
// A kill mid-write leaves that temporary, and the leftovers cleaner removes
// it while keeping the user's own files that only look alike.
TEST(AtomicReplace, TheLongestNamesSaveAndTheirLeftoversAreCleaned) {
  // One byte and 127 letters of two bytes make 255. A cut between the two bytes of a letter would
  // give invalid UTF-8, which the check on the temporary name catches.
  std::string letters = "d";
  for (int i = 0; i < 127; ++i) letters += "\xc3\xa9";  // 255 bytes of "dé…é"
  const std::vector<std::string> names = {std::string(200, 'a') + ".json", std::string(230, 'b'),
                                          std::string(255, 'c'), letters};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    TempDir t;
    const fs::path target = t / name;
    const auto saved = mvd::platform::atomic_replace(target, "{}");
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{name});
    // The largest counter has 20 digits, the longest case. For the 230-byte name, the dots, those
    // digits and the suffix add 30 bytes even before the process id, so the start of the name has
    // to be shortened to stay within 255.
    const std::string temp = mvd::platform::atomic_temp_path(target, UINT64_MAX).filename().string();
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(mvd::platform::is_valid_utf8(temp));
    EXPECT_TRUE(mvd::platform::is_atomic_temp_name(temp)) << temp;

    // Both files end in the suffix but lack the two numbers of a real temporary: the first has
    // one, 12, and this one has none.
    const std::string look_alike = std::string(200, 'z') + "~.mvd-tmp";
    write_file(t / "report.12.mvd-tmp", "the user's own");
    write_file(t / look_alike, "the user's own too");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit lets one byte through and the next write raises SIGXFSZ, whose default action ends
    // the child before it can remove its temporary. The signal and the limit change only in the
    // child. _exit is reached only if the kill did not come, and it keeps the child from running
    // on into the other tests; the parent then sees a normal exit and fails its check.
    if (child == 0) {
      // Cut by the file size limit in the middle of the temporary's write.
      const rlimit one{1, 1};
      ::signal(SIGXFSZ, SIG_DFL);
      ::setrlimit(RLIMIT_FSIZE, &one);
      (void)mvd::platform::atomic_replace(target, std::string(4096, 'x'));
      ::_exit(0);
    }
    int status = 0;
    // The child must be waited for before the sweep: until then its process id still exists, and
    // the temporaries of a running process are kept.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(folder_names(t.path()).size(), 4u);
    const std::vector<fs::path> removed = mvd::platform::remove_atomic_temps(t.path());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_LE(removed[0].filename().string().size(), 255u);
    std::vector<std::string> kept{name, "report.12.mvd-tmp", look_alike};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(folder_names(t.path()), kept);
    EXPECT_EQ(read_file(target), "{}");
  }
}

// Another Mirvalde process on the same files (the IPC tool beside the window)
// sweeps leftovers while this one is saving: only the dead writer's go.
TEST(AtomicReplace, LeftoverSweepKeepsTheTemporariesOfARunningProcess) {
  TempDir t;
  // Sleeps until it is killed, so its process id stays in use during the sweep. The second child
  // has ended and been waited for by then, so its id belongs to no process.
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string live_name = "runtime-selection.json." + std::to_string(running) + ".0.mvd-tmp";
  const std::string dead_name = "runtime-selection.json." + std::to_string(ended) + ".0.mvd-tmp";
  write_file(t / live_name, "half written");
  write_file(t / dead_name, "left behind");
  const std::vector<fs::path> removed = mvd::platform::remove_atomic_temps(t.path());
  ::kill(running, SIGKILL);
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_EQ(removed, std::vector<fs::path>{t / dead_name});
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{live_name});
}

TEST(AtomicReplace, MovesOnPastATemporaryNameThatIsTaken) {
  TempDir t;
  const fs::path target = t / "store.json";
  // The peek shows the number the next save will try, so the test can occupy that name first.
  const std::uint64_t next = mvd::platform::atomic_temp_counter_peek();
  const fs::path taken = mvd::platform::atomic_temp_path(target, next);
  write_file(taken, "another writer's file");

  auto r = mvd::platform::atomic_replace(target, "[1]");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_EQ(read_file(taken), "another writer's file");
  // One number went to the taken name and one to the save that worked: starting from 5, the
  // numbers 5 and 6 are used and 7 is next.
  EXPECT_EQ(mvd::platform::atomic_temp_counter_peek(), next + 2);
  EXPECT_EQ(folder_names(t.path()), (std::vector<std::string>{"store.json", taken.filename().string()}));
}

TEST(AtomicReplace, TargetWithoutFolderPartLivesInTheCurrentFolder) {
  TempDir t;
  ScopedCwd cwd(t.path());
  auto r = mvd::platform::atomic_replace(fs::path("plain.json"), "{}");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(t / "plain.json"), "{}");
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{"plain.json"});
}

TEST(AtomicReplace, FolderThatCannotBeMadeGivesTheSystemsText) {
  TempDir t;
  write_file(t / "blocker", "a file where a folder should be");
  // The folder would have to be made under a plain file, which gives ENOTDIR. This text comes
  // without the "atomic replace failed" prefix, which the tests expect for a refused rename.
  auto r = mvd::platform::atomic_replace(t / "blocker" / "sub" / "state.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), system_text(ENOTDIR));
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{"blocker"});
  EXPECT_EQ(read_file(t / "blocker"), "a file where a folder should be");
}

TEST(AtomicReplace, FailedMoveKeepsTheTargetAndLeavesNoTemporary) {
  TempDir t;
  // A folder that holds a file cannot be replaced by a file.
  write_file(t / "state.json" / "inside", "kept");
  // The rename is what gets refused, with EISDIR, at a point where the temporary already exists,
  // so the save has to remove it on this path too.
  auto r = mvd::platform::atomic_replace(t / "state.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "atomic replace failed: " + system_text(EISDIR));
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_file(t / "state.json" / "inside"), "kept");
}

TEST(AtomicReplace, FlushesTheFileAndItsFolder) {
  TempDir t;
  const auto before = mvd::platform::atomic_sync_count();
  ASSERT_TRUE(mvd::platform::atomic_replace(t / "a.json", "1").ok());
  // The folder is flushed as well because the rename is recorded there: without that a power cut
  // could bring back the state before the save.
  EXPECT_EQ(mvd::platform::atomic_sync_count() - before, 2u);
}

// The copy of an open file: all of its bytes whatever the handle's position,
// a new file owner-only and a replaced one keeping its mode, one flush of the
// file and one of the folder unless the caller keeps the folder's for later.
TEST(AtomicCopyReplace, CopiesTheWholeOpenFileLikeAtomicReplace) {
  TempDir t;
  std::string bytes(3u << 20, '\0');
  // The term i * 7 repeats every 256 bytes, so alone it would make all blocks of 4096 bytes alike.
  // The second term shifts each block by one, as byte 0 is 0 and byte 4096 is 1, so a block
  // swapped with its neighbour shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(t / "source.bin", bytes);
  mvd::platform::FileHandle source(::open((t / "source.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source.valid());
  // A position away from the start shows that the copy does not begin where the handle stands; the
  // check at the end shows that the position is not moved either.
  ASSERT_EQ(::lseek(source.get(), 12345, SEEK_SET), 12345);
  write_file(t / "kept.bin", "old");
  ASSERT_EQ(::chmod((t / "kept.bin").c_str(), 0640), 0);
  struct Case {
    const char* target;
    bool flush_folder;
    unsigned mode;
    std::uint64_t flushes;
  };
  // The first target also needs its folder made, the second keeps its 0640, and the third leaves
  // the folder's flush to the caller and so counts one.
  for (const Case& c : {Case{"sub/new.bin", true, 0600, 2}, Case{"kept.bin", true, 0640, 2},
                        Case{"later.bin", false, 0600, 1}}) {
    SCOPED_TRACE(c.target);
    const auto before = mvd::platform::atomic_sync_count();
    ASSERT_TRUE(mvd::platform::atomic_copy_replace(source, t / c.target, c.flush_folder).ok());
    EXPECT_EQ(mvd::platform::atomic_sync_count() - before, c.flushes);
    EXPECT_EQ(read_file(t / c.target), bytes);
    EXPECT_EQ(mode_of(t / c.target), c.mode);
  }
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 12345);
  EXPECT_EQ(folder_names(t.path()), (std::vector<std::string>{"kept.bin", "later.bin", "source.bin", "sub"}));
}

// From another file system (tmpfs to the scratch folder), where the system
// may refuse to copy by itself and the bytes go through reads and writes.
TEST(AtomicCopyReplace, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir t;
  const fs::path shm = fs::path("/dev/shm") / ("mvd-copy-" + std::to_string(::getpid()));
  std::string bytes(1500000, 'a');
  for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i);
  write_file(shm, bytes);
  // The name is removed right after the open, so nothing stays in /dev/shm if the test fails
  // later; the bytes live on through the handle.
  mvd::platform::FileHandle source(::open(shm.c_str(), O_RDONLY | O_CLOEXEC));
  ::unlink(shm.c_str());
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(mvd::platform::atomic_copy_replace(source, t / "copy.bin").ok());
  EXPECT_EQ(read_file(t / "copy.bin"), bytes);
}

TEST(AtomicCopyReplace, RefusesWhatIsNotAFileAndKeepsTheTargetOnFailure) {
  TempDir t;
  fs::create_directories(t / "folder");
  // The handle itself is valid, as a folder can be opened for reading; the refusal must come from
  // the file type.
  mvd::platform::FileHandle folder(::open((t / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  write_file(t / "target.json", "kept");
  EXPECT_EQ(mvd::platform::atomic_copy_replace(folder, t / "target.json").message(), "not a regular file");
  write_file(t / "source.json", "{}");
  mvd::platform::FileHandle source(::open((t / "source.json").c_str(), O_RDONLY | O_CLOEXEC));
  write_file(t / "busy" / "inside", "kept");
  auto r = mvd::platform::atomic_copy_replace(source, t / "busy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "atomic replace failed: " + system_text(EISDIR));
  EXPECT_EQ(read_file(t / "target.json"), "kept");
  EXPECT_EQ(read_file(t / "busy" / "inside"), "kept");
  EXPECT_EQ(folder_names(t.path()), (std::vector<std::string>{"busy", "folder", "source.json", "target.json"}));
}

// A batch flushes every file as it goes and each folder once, at finish()
// or at its end; other threads and nested batches change nothing of that.
TEST(FolderFlushBatch, FlushesEachFolderOnceAtTheEnd) {
  using mvd::platform::atomic_sync_count;
  TempDir t;
  std::uint64_t before = atomic_sync_count();
  {
    mvd::platform::FolderFlushBatch batch;
    // a.json is saved twice to show that the flushes of files are not merged: three saves here and
    // one in "two" make the 4 counted below, while flush_folder inside the batch adds none yet.
    for (const char* name : {"a.json", "b.json", "a.json"}) ASSERT_TRUE(mvd::platform::atomic_replace(t / "one" / name, name).ok());
    ASSERT_TRUE(mvd::platform::atomic_replace(t / "two" / "c.json", "c").ok());
    ASSERT_TRUE(mvd::platform::flush_folder(t / "one").ok());
    EXPECT_EQ(atomic_sync_count() - before, 4u) << "the files only";
    {
      mvd::platform::FolderFlushBatch inner;
      ASSERT_TRUE(inner.finish().ok());
    }
    EXPECT_EQ(atomic_sync_count() - before, 4u) << "a nested batch flushes nothing of the outer one";
    std::uint64_t other = 0;
    // The batch holds back only the folders of its own thread. The join comes before other is
    // read, so the value is complete.
    std::thread([&] {
      const auto at = atomic_sync_count();
      EXPECT_TRUE(mvd::platform::atomic_replace(t / "three" / "d.json", "d").ok());
      other = atomic_sync_count() - at;
    }).join();
    EXPECT_EQ(other, 2u) << "another thread flushes its folder at once";
    before = atomic_sync_count();
    ASSERT_TRUE(batch.finish().ok());
    EXPECT_EQ(atomic_sync_count() - before, 2u) << "one flush per folder";
    ASSERT_TRUE(batch.finish().ok());
    EXPECT_EQ(atomic_sync_count() - before, 2u);
  }
  EXPECT_EQ(read_file(t / "one" / "a.json"), "a.json");
  EXPECT_EQ(read_file(t / "one" / "b.json"), "b.json");

  before = atomic_sync_count();
  {
    // No finish() here: the destructor has to flush the folder, which with the file makes two.
    mvd::platform::FolderFlushBatch batch;
    ASSERT_TRUE(mvd::platform::atomic_replace(t / "one" / "a.json", "again").ok());
  }
  EXPECT_EQ(atomic_sync_count() - before, 2u) << "the end of the batch flushes what finish() did not";
  before = atomic_sync_count();
  ASSERT_TRUE(mvd::platform::flush_folder(t / "one").ok());
  EXPECT_EQ(atomic_sync_count() - before, 1u) << "outside a batch the folder is flushed at once";

  mvd::platform::FolderFlushBatch batch;
  ASSERT_TRUE(mvd::platform::atomic_replace(t / "gone" / "e.json", "e").ok());
  // The folder is gone before its flush is due, so the error surfaces only at finish(). A
  // destructor cannot return it, so a caller that needs to know has to call finish() itself.
  fs::remove_all(t / "gone");
  auto finished = batch.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.message(), system_text(ENOENT));
}

// Two names with one inode on a file system are the same file; a changed inode under one name
// means that another file was put in its place.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The replace for logs: the same bytes, modes, folders and failure text as
// atomic_replace, one rename, and no flush.
TEST(ReplaceUnflushed, ReplacesLikeAtomicReplaceWithoutFlushing) {
  TempDir t;
  ScopedUmask open_umask(0);
  const fs::path fresh = t / "logs" / "new.log";
  const fs::path kept = t / "logs" / "kept.log";
  const auto before = mvd::platform::atomic_sync_count();
  ASSERT_TRUE(mvd::platform::replace_unflushed(fresh, "line 1\n").ok());
  write_file(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  // Taken before the replace. The new file is made while the old one still exists, so the two
  // numbers cannot be equal.
  const ino_t old_inode = inode_of(kept);
  ASSERT_TRUE(mvd::platform::replace_unflushed(kept, "old\nnew\n").ok());
  EXPECT_EQ(mvd::platform::atomic_sync_count(), before);
  EXPECT_EQ(read_file(fresh), "line 1\n");
  EXPECT_EQ(read_file(kept), "old\nnew\n");
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(mode_of(t / "logs"), 0700u);
  EXPECT_NE(inode_of(kept), old_inode);  // renamed into place, not rewritten
  EXPECT_EQ(folder_names(t / "logs"), (std::vector<std::string>{"kept.log", "new.log"}));

  write_file(t / "dir.log" / "inside", "kept");
  auto r = mvd::platform::replace_unflushed(t / "dir.log", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "atomic replace failed: " + system_text(EISDIR));
  EXPECT_EQ(folder_names(t / "dir.log"), std::vector<std::string>{"inside"});
}

TEST(AtomicLinkReplace, TargetBecomesASecondNameOfTheFileThatWasRead) {
  TempDir t;
  write_file(t / "store.json", "first");
  ASSERT_EQ(::chmod((t / "store.json").c_str(), 0640), 0);
  write_file(t / "store.json.bak", "older");
  auto first = mvd::platform::read_regular_file(t / "store.json");
  ASSERT_TRUE(first.ok()) << first.message();

  // The name is taken, and the system's link call does not overwrite, so the new link has to be
  // put in place by a rename.
  auto r = mvd::platform::atomic_link_replace(first->handle, t / "store.json.bak");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(t / "store.json.bak"), "first");
  EXPECT_EQ(inode_of(t / "store.json.bak"), inode_of(t / "store.json"));
  EXPECT_EQ(mode_of(t / "store.json.bak"), 0640u);
  // Linking to a name that already is that file changes nothing.
  r = mvd::platform::atomic_link_replace(first->handle, t / "store.json.bak");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(folder_names(t.path()), (std::vector<std::string>{"store.json", "store.json.bak"}));
}

TEST(AtomicLinkReplace, FreeNameIsLinkedWithoutATemporary) {
  TempDir t;
  write_file(t / "store.json", "first");
  auto first = mvd::platform::read_regular_file(t / "store.json");
  ASSERT_TRUE(first.ok()) << first.message();
  // A counter that has not moved after the call shows that no temporary name was used.
  const std::uint64_t next = mvd::platform::atomic_temp_counter_peek();
  auto r = mvd::platform::atomic_link_replace(first->handle, t / "store.json.bak");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(inode_of(t / "store.json.bak"), inode_of(t / "store.json"));
  EXPECT_EQ(mvd::platform::atomic_temp_counter_peek(), next);
  EXPECT_EQ(folder_names(t.path()), (std::vector<std::string>{"store.json", "store.json.bak"}));
}

TEST(AtomicMove, RenamesOverTheTargetOrSaysWhyNot) {
  TempDir t;
  write_file(t / "a", "moved");
  write_file(t / "b", "replaced");
  ASSERT_TRUE(mvd::platform::atomic_move(t / "a", t / "b").ok());
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(read_file(t / "b"), "moved");

  write_file(t / "folder" / "inside", "kept");
  auto r = mvd::platform::atomic_move(t / "b", t / "folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "atomic replace failed: " + system_text(EISDIR));
  EXPECT_EQ(read_file(t / "b"), "moved");
}

TEST(AtomicLinkReplace, FailsForAFileThatLostItsNameAndLeavesNothingBehind) {
  TempDir t;
  write_file(t / "store.json", "first");
  auto first = mvd::platform::read_regular_file(t / "store.json");
  ASSERT_TRUE(first.ok()) << first.message();
  // The save renames a new file over the name, so the handle now holds a file with no name left,
  // which the system will not link again.
  ASSERT_TRUE(mvd::platform::atomic_replace(t / "store.json", "second").ok());

  EXPECT_FALSE(mvd::platform::atomic_link_replace(first->handle, t / "store.json.bak").ok());
  EXPECT_EQ(folder_names(t.path()), std::vector<std::string>{"store.json"});
  EXPECT_EQ(read_file(t / "store.json"), "second");
}

TEST(ReadRegularFile, ReadsEveryByteAndRefusesWhatIsNotAFile) {
  TempDir t;
  // The zero byte and the byte that is not valid UTF-8 have to come through unchanged, as the
  // reader deals in bytes and not text.
  const std::string bytes = std::string(70000, 'x') + '\0' + "\xff end";
  write_file(t / "f", bytes);
  auto f = mvd::platform::read_regular_file(t / "f");
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(f->bytes, bytes);
  EXPECT_TRUE(f->handle.valid());

  auto missing = mvd::platform::read_regular_file(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), system_text(ENOENT));

  fs::create_directory(t / "folder");
  auto folder = mvd::platform::read_regular_file(t / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.message(), system_text(EISDIR));

  // A pipe with no writer would block a plain open.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mvd::platform::read_regular_file(t / "pipe").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A large file is read into a buffer made ready at once: every byte as it
// is, at every size around the large-page steps; and a string that holds
// text keeps it when room for more is made.
TEST(ReadRegularFile, LargeFilesReadWholeAroundTheLargePageSteps) {
  TempDir t;
  std::string bytes;
  // The pattern repeats every 23 bytes, which divides no power of two, so a page put in the wrong
  // place changes the text.
  for (std::size_t i = 0; bytes.size() < (9u << 20); ++i) bytes += static_cast<char>('a' + i % 23);
  // One size under 2 MiB, then sizes just below, on and just past a multiple of it, and one
  // halfway between two.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{4} << 20) - 1, std::size_t{4} << 20,
                                 (std::size_t{6} << 20) + 17, std::size_t{9} << 20}) {
    const std::string text = bytes.substr(0, size);
    ASSERT_TRUE(mvd::platform::atomic_replace(t / "big", text).ok());
    auto read = mvd::platform::read_regular_file(t / "big");
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_TRUE(read->bytes == text) << size;
  }
  std::string held = bytes.substr(0, 3u << 20);
  // 12 MiB is exactly what the 3 MiB held now and the 9 MiB appended below need together.
  mvd::platform::reserve_large(held, 12u << 20);
  EXPECT_GE(held.capacity(), 12u << 20);
  EXPECT_TRUE(held == bytes.substr(0, 3u << 20));
  held += bytes;
  EXPECT_TRUE(held == bytes.substr(0, 3u << 20) + bytes);
}
