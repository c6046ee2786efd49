#include "stores/history_prefetch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "stores/conversation_store.hpp"

namespace mvd {
namespace {

// What tells one state of the file from another; a save replaces the file
// by a move, which gives it a new inode.
struct Stamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const Stamp& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

Stamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct ReadAhead {
  std::filesystem::path path;
  Stamp before;
  Stamp after;
  Result<std::string> text = Error("");
};

// A read ahead, kept once it has ended for whoever asks next.
struct Pending {
  std::mutex mutex;
  std::future<ReadAhead> future;
  std::optional<ReadAhead> read;
  // The read, waited for; with `mutex` held.
  ReadAhead& ended() {
    if (!read) read = future.get();
    return *read;
  }
};

std::mutex mutex;
std::shared_ptr<Pending> pending;

// Only a good read of a file that has not changed since: a failure is read
// again, whatever made it.
bool stands(const ReadAhead& r) {
  if (!r.text || !r.before.present || !(r.before == r.after)) return false;
  const auto path = conversations_path();
  return path && *path == r.path && stamp_of(*path) == r.before;
}

}  // namespace

std::shared_future<void> prefetch_history() {
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = ended->get_future().share();
  const auto path = conversations_path();
  if (!path) {
    ended->set_value();
    return done;
  }
  auto read = [path = *path, ended] {
    // Told on every way out, a throw included.
    struct Told {
      std::promise<void>& p;
      ~Told() { p.set_value(); }
    } told{*ended};
    ReadAhead r;
    r.path = path;
    r.before = stamp_of(path);
    r.text = load_conversation_store_compact(path);
    r.after = stamp_of(path);
    return r;
  };
  auto started = std::make_shared<Pending>();
  try {
    started->future = std::async(std::launch::async, std::move(read));
  } catch (const std::system_error&) {
    // No thread: the page's load reads the file itself.
    ended->set_value();
    return done;
  }
  std::shared_ptr<Pending> dropped;
  {
    std::lock_guard lock(mutex);
    dropped = std::exchange(pending, std::move(started));
  }
  // A read ahead not taken ends here, outside the lock.
  return done;
}

std::optional<std::string> take_prefetched_history() {
  std::shared_ptr<Pending> taken;
  {
    std::lock_guard lock(mutex);
    taken = std::exchange(pending, nullptr);
  }
  if (!taken) return std::nullopt;
  std::lock_guard lock(taken->mutex);
  ReadAhead& r = taken->ended();
  if (!stands(r)) return std::nullopt;
  return std::move(r.text).value();
}

bool prefetched_history_stands() {
  std::shared_ptr<Pending> ahead;
  {
    std::lock_guard lock(mutex);
    ahead = pending;
  }
  if (!ahead) return false;
  std::lock_guard lock(ahead->mutex);
  return stands(ahead->ended());
}

}  // namespace mvd
