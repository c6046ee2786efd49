/*
 * Follows a generation running on a local server instance and logs its progress, first token,
 * slowness and end. A start call finds the live instance by the port in the URL, takes a new id,
 * writes the opening lines and hands a watch to a pooled thread. That thread polls the server's
 * slots and leaves its latest figures in the watch's atomics, where the end call reads them. A
 * caller must end each non-zero id, directly or through GenerationWatchScope, because that is what
 * stops the watch and drops it from the list.
 */
#include "runtime/clients/generation_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/instance_registry.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kSlowAfterMs = 30000;
constexpr std::uint64_t kProgressEveryMs = 15000;

// Shared by the list of watches and the monitor thread through shared_ptr, so either side may let
// go first. The counters hold the figures of the last pass that logged progress, not of every
// probe.
struct GenerationWatch {
  GenerationId id = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> slow{false};
  std::atomic<std::uint64_t> prompt{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> decoded{0};
  std::atomic<std::uint64_t> elapsed_ms{0};
  std::mutex pause_mutex;
  std::condition_variable pause_cv;

  void request_stop() {
    {
      // The flag is set under the mutex pause() waits with. Without it, a stop could fall between
      // pause()'s test and its sleep, and the notify would be lost until the period ran out.
      std::lock_guard lock(pause_mutex);
      stop.store(true);
    }
    pause_cv.notify_all();
  }
  // True when the watch ended during the pause.
  bool pause(std::chrono::milliseconds period) {
    std::unique_lock lock(pause_mutex);
    return pause_cv.wait_for(lock, period, [this] { return stop.load(); });
  }
};

// An empty now_ms means the steady clock. Each watch takes its own copy when it starts, so a later
// timing change affects only later watches.
struct Timing {
  std::function<std::uint64_t()> now_ms;
  std::chrono::milliseconds period{400};
};

std::mutex timing_mutex;
Timing& timing() {
  static Timing t;
  return t;
}

std::uint64_t steady_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What a monitor thread needs for one watch.
struct MonitorJob {
  std::shared_ptr<GenerationWatch> watch;
  Timing clock;
  std::string pid_text;
  std::string port_text;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

void generation_monitor_thread(std::shared_ptr<GenerationWatch> watch, Timing clock, std::string pid_text,
                               std::string port_text, std::uint16_t port, std::uint32_t pid);

// How long a monitor thread with no watch waits for the next one before it
// ends.
constexpr auto kIdleMonitorLife = std::chrono::seconds(30);

// The watches being watched (in start order) and the monitor threads. A
// thread runs one watch at a time; when its watch ends it waits a while for
// the next one instead of ending, so that starting a watch on the request
// path seldom has to start a thread. Built on first use, after the
// instance registry and the log locks, so it goes first at exit: its
// destructor stops and joins the threads while what they use still exists.
struct Monitors {
  // Guards `watched` alone. It is separate from pool_mutex, and no code here holds the two
  // together.
  std::mutex watch_mutex;
  std::vector<std::shared_ptr<GenerationWatch>> watched;

  struct Worker {
    std::thread thread;
    bool ended = false;  // under pool_mutex
  };
  std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<MonitorJob> jobs;                             // handed over, not yet taken
  std::vector<std::shared_ptr<GenerationWatch>> running;  // taken by a thread
  std::list<Worker> workers;
  // Threads now inside the wait in work(). One that was notified but has not woken yet still
  // counts, and its job is still in `jobs`; start() relies on both.
  std::size_t idle = 0;
  bool closing = false;

  ~Monitors() { stop_all(); }

  // Holds pool_mutex except while a watch runs. `self` stays valid because list nodes keep their
  // address when stop_all swaps or reap_ended splices them.
  void work(Worker* self) {
    std::unique_lock lock(pool_mutex);
    for (;;) {
      ++idle;
      const bool woken = pool_cv.wait_for(lock, kIdleMonitorLife, [this] { return closing || !jobs.empty(); });
      --idle;
      // wait_for returns the predicate's value, so `woken` is false only when the idle time ran
      // out with no job and no closing. Past this line `jobs` is not empty.
      if (closing || !woken) break;
      MonitorJob job = std::move(jobs.front());
      jobs.pop_front();
      // Recorded before the lock is released, so a watch is always found in `jobs` or `running`,
      // and stop_all can reach it at any moment.
      running.push_back(job.watch);
      lock.unlock();
      generation_monitor_thread(job.watch, std::move(job.clock), std::move(job.pid_text), std::move(job.port_text),
                                job.port, job.pid);
      lock.lock();
      running.erase(std::find(running.begin(), running.end(), job.watch));
    }
    // Written under pool_mutex as the thread's last act. Whoever reads true under that lock knows
    // the thread only has to return, so joining it is short.
    self->ended = true;
  }

  // Hands the watch to a waiting thread, or starts one; false when no
  // thread could be had.
  bool start(MonitorJob job) {
    std::unique_lock lock(pool_mutex);
    if (closing) return false;
    jobs.push_back(std::move(job));
    // Compares with all waiting jobs, not just this one. With one idle thread, a first job gives 1
    // >= 1 and wakes it; a second job pushed before it wakes gives 1 < 2 and starts a new thread.
    if (idle >= jobs.size()) {
      lock.unlock();
      pool_cv.notify_one();
      return true;
    }
    try {
      // The lock is still held, so the new thread cannot get into work()'s loop before `w.thread`
      // is assigned and this call is done.
      Worker& w = workers.emplace_back();
      w.thread = std::thread([this, &w] { work(&w); });
    } catch (const std::system_error&) {
      workers.pop_back();
      // The lock was never released since the push, so the last job is still the one added above.
      jobs.pop_back();
      return false;
    }
    return true;
  }

  // Stops every watch, joins every thread, then opens the pool again, so later watches can start.
  // Jobs not yet taken are dropped without running.
  void stop_all() {
    std::list<Worker> all;
    {
      std::lock_guard lock(pool_mutex);
      closing = true;
      for (auto& job : jobs) job.watch->request_stop();
      jobs.clear();
      for (auto& watch : running) watch->request_stop();
      // Takes the threads out so that they can be joined without the lock; each needs pool_mutex
      // to leave work(), and joining under it would deadlock.
      all.swap(workers);
    }
    pool_cv.notify_all();
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
    std::lock_guard lock(pool_mutex);
    closing = false;
  }

  void reap_ended() {
    std::list<Worker> done;
    {
      std::lock_guard lock(pool_mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        // Taken before the splice, which moves the node into `done`; stepping on from `it`
        // afterwards would walk the wrong list.
        auto next = std::next(it);
        if (it->ended) done.splice(done.end(), workers, it);
        it = next;
      }
    }
    for (auto& w : done)
      if (w.thread.joinable()) w.thread.join();
  }

  // Watches handed over or being run.
  std::size_t busy() {
    reap_ended();
    std::lock_guard lock(pool_mutex);
    return jobs.size() + running.size();
  }
};

Monitors& monitors() {
  static Monitors m;
  return m;
}

// Starts at 1 because 0 is the answer for "nothing is watched".
std::atomic<std::uint32_t> next_generation{1};

std::string decimal(std::uint64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "true" : "false"; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The bound is tested by division before multiplying, as the product itself would wrap. A zero
  // `a` skips the division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The instance the watch is about still has a live process in the registry.
bool instance_still_serving(std::uint16_t port, std::uint32_t pid) {
  auto registry = lock_instance_registry();
  for (auto& entry : registry.entries())
    if (entry.port == port && process_id(entry.job) == pid) return instance_alive(entry);
  return false;
}

// One pass per period until the watch is stopped or its instance is gone. The pause comes first,
// so a generation that ends within the first period is never probed.
void generation_monitor_thread(std::shared_ptr<GenerationWatch> watch, Timing clock, std::string pid_text,
                               std::string port_text, std::uint16_t port, std::uint32_t pid) {
  const auto now = [&clock] { return clock.now_ms ? clock.now_ms() : steady_ms(); };
  const std::uint64_t start = now();
  MonitorPassState state;
  const GenerationId gen = watch->id;
  while (!watch->stop.load()) {
    if (watch->pause(clock.period)) break;
    if (!instance_still_serving(port, pid)) break;
    const SlotsSnapshot snapshot = probe_slots(port);
    const std::uint64_t at = now();
    const std::uint64_t elapsed = at >= start ? at - start : 0;
    const MonitorPassOutcome outcome = generation_monitor_pass(state, snapshot, elapsed);
    if (!outcome.progress) continue;
    const bool unread = snapshot.state == SlotsState::Unread;
    // The counters are stored before `slow` is set below, so an end call that sees `slow` also
    // finds figures at least as recent as that pass.
    watch->prompt.store(unread ? 0 : snapshot.prompt);
    watch->processed.store(unread ? 0 : snapshot.processed);
    watch->decoded.store(unread ? 0 : snapshot.decoded);
    watch->elapsed_ms.store(elapsed);
    log_generation(gen, "progress",
                   {{"pid", pid_text},
                    {"port", port_text},
                    {"read", "waiting"},
                    {"busy", unread ? "0" : flag(snapshot.state == SlotsState::Busy)},
                    {"prompt", decimal(unread ? 0 : snapshot.prompt)},
                    {"processed", decimal(unread ? 0 : snapshot.processed)},
                    {"decoded", decimal(unread ? 0 : snapshot.decoded)},
                    {"unread", unread ? "1" : "0"}});
    if (outcome.first_token)
      log_generation(gen, "first-token", {{"pid", pid_text}, {"port", port_text}, {"decoded", decimal(snapshot.decoded)}});
    if (outcome.slow) {
      watch->slow.store(true);
      log_generation_slow(gen, "slow",
                          {{"pid", pid_text},
                           {"port", port_text},
                           {"elapsed_ms", decimal(elapsed)},
                           {"prompt", decimal(snapshot.prompt)},
                           {"processed", decimal(snapshot.processed)},
                           {"decoded", decimal(snapshot.decoded)}});
    }
  }
}

}  // namespace

std::uint16_t generation_port_of(std::string_view base_url) {
  const std::size_t first = base_url.find(':');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = base_url.find(':', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view piece = base_url.substr(second + 1);
  // find gives npos, the largest value, when a character is absent, so min picks whichever
  // delimiter exists, or keeps the whole piece.
  piece = piece.substr(0, std::min(piece.find(':'), piece.find('/')));
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), port);
  // The number must fill the piece: "80a" is refused, and 65536 fails as out of range for 16 bits.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return port;
}

// Decides what one probe is worth logging; it does no I/O and keeps its memory in `state`, which
// must belong to one watch. Times are milliseconds since the watch began.
MonitorPassOutcome generation_monitor_pass(MonitorPassState& state, const SlotsSnapshot& snapshot,
                                           std::uint64_t elapsed_ms) {
  MonitorPassOutcome out;
  const bool unread = snapshot.state == SlotsState::Unread;
  // Sums up the probe as text, for example "true:100:40:0", so that any changed figure counts as
  // news. All unread probes look alike.
  const std::string signature =
      unread ? std::string("unread")
             : flag(snapshot.state == SlotsState::Busy) + ":" + decimal(snapshot.prompt) + ":" +
                   decimal(snapshot.processed) + ":" + decimal(snapshot.decoded);
  const std::uint64_t since_log = elapsed_ms >= state.last_log_ms ? elapsed_ms - state.last_log_ms : 0;
  // An unchanged probe is quiet until 15 whole seconds after the last report: 14999 ms divides to
  // 14 and stays quiet, 15000 ms gives 15 and reports. First token and slowness are judged only in
  // passes that get past this line.
  if (signature == state.last_signature && since_log / 1000 < kProgressEveryMs / 1000) return out;
  state.last_signature = signature;
  state.last_log_ms = elapsed_ms;
  out.progress = true;
  if (!unread && !state.first_token_logged && snapshot.decoded != 0) {
    state.first_token_logged = true;
    out.first_token = true;
  }
  // Slow means under 2 tokens per second on average, reported once per watch. At 30000 ms, 59
  // tokens give 59000 / 30000 = 1 and are slow, while 60 give 2 and are not. The minimum time also
  // keeps the divisor from being zero.
  if (!unread && !state.slow && elapsed_ms >= kSlowAfterMs && snapshot.prompt != 0 &&
      saturating_mul(snapshot.decoded, 1000) / elapsed_ms < 2) {
    state.slow = true;
    out.slow = true;
  }
  return out;
}

GenerationId host_generation_monitor(std::string_view base_url, const std::vector<LogField>& fields) {
  // Capturing by reference is enough, because the lazy form calls the function before it returns
  // and does not keep it.
  return host_generation_monitor_lazy(base_url, [&fields] { return fields; });
}

// `fields` is called only once a live instance has been found, so a caller pays for building them
// only when they will be logged. It runs after the registry block has ended.
GenerationId host_generation_monitor_lazy(std::string_view base_url,
                                          const std::function<std::vector<LogField>()>& fields) {
  // Port 0 is no port: entries not yet bound carry it.
  const std::uint16_t port = generation_port_of(base_url);
  if (port == 0) return 0;
  std::uint32_t pid = 0;
  bool host_stop = false;
  std::string phase;
  {
    auto registry = lock_instance_registry();
    LocalInstance* found = nullptr;
    for (auto& entry : registry.entries()) {
      if (entry.port == port && instance_alive(entry)) {
        found = &entry;
        break;
      }
    }
    if (!found) return 0;
    pid = process_id(found->job);
    host_stop = found->stop_flag->load();
    phase = std::string(instance_state_name(found->state));
  }
  Monitors& all = monitors();
  // Joins threads that ended from idleness, so finished ones do not pile up in the list.
  all.reap_ended();

  const GenerationId gen = next_generation.fetch_add(1);
  const std::string pid_text = decimal(pid);
  const std::string port_text = decimal(port);
  std::vector<LogField> prepared = {{"pid", pid_text},
                                    {"port", port_text},
                                    {"phase", phase},
                                    {"host_stop", flag(host_stop)},
                                    {"global_stop", flag(runtime_stop_requested())}};
  const std::vector<LogField> asked = fields();
  prepared.insert(prepared.end(), asked.begin(), asked.end());
  log_generation(gen, "prepared", prepared);
  log_generation(gen, "request", {{"pid", pid_text}, {"port", port_text}, {"read", "waiting"}});

  auto watch = std::make_shared<GenerationWatch>();
  watch->id = gen;
  Timing clock;
  {
    std::lock_guard lock(timing_mutex);
    clock = timing();
  }
  // No thread, no watch: the end line is still written for this id.
  if (!all.start(MonitorJob{watch, std::move(clock), pid_text, port_text, port, pid})) return gen;
  std::lock_guard lock(all.watch_mutex);
  // Added after the thread has started, which is early enough: the caller learns the id only from
  // this return, so no end call can look for it sooner.
  all.watched.push_back(std::move(watch));
  return gen;
}

// Ends a watch and writes its closing line. It signals the monitor thread without waiting for it.
// The closing line is written even when no watch is found.
void log_generation_slow_end(GenerationId id, std::string_view event, const std::vector<LogField>& fields) {
  if (id == 0) return;
  std::shared_ptr<GenerationWatch> watch;
  {
    Monitors& all = monitors();
    std::lock_guard lock(all.watch_mutex);
    auto it = std::find_if(all.watched.begin(), all.watched.end(), [id](const auto& w) { return w->id == id; });
    if (it != all.watched.end()) {
      watch = *it;
      // Removing the entry means that a second call with the same id finds no watch and writes no
      // second "slow-end".
      all.watched.erase(it);
    }
  }
  std::vector<LogField> summary;
  if (watch) {
    watch->request_stop();
    // Only a watch reported as slow gets the extra summary, so each "slow" line can be paired with
    // a "slow-end".
    if (watch->slow.load())
      summary = {{"elapsed_ms", decimal(watch->elapsed_ms.load())},
                 {"prompt", decimal(watch->prompt.load())},
                 {"processed", decimal(watch->processed.load())},
                 {"decoded", decimal(watch->decoded.load())}};
  }
  log_generation(id, event, fields);
  if (!summary.empty()) {
    summary.insert(summary.end(), fields.begin(), fields.end());
    log_generation_slow(id, "slow-end", summary);
  }
}

GenerationWatchScope::~GenerationWatchScope() {
  // Reached with an id still set when the scope is left without end(), for example by an early
  // return or an exception; the generation is then logged as cancelled.
  if (id_ != 0) log_generation_slow_end(id_, "cancel", {{"outcome", "cancel"}, {"read", "dropped"}, {"cancelled", "true"}});
}

void GenerationWatchScope::end(std::string_view event, const std::vector<LogField>& fields) {
  // Clears the id first, so the destructor writes no "cancel" line after this one, and a second
  // end() passes 0 and does nothing.
  const GenerationId id = std::exchange(id_, 0);
  log_generation_slow_end(id, event, fields);
}

void set_generation_monitor_timing(std::function<std::uint64_t()> now_ms, std::chrono::milliseconds period) {
  std::lock_guard lock(timing_mutex);
  timing() = Timing{std::move(now_ms), period};
}

void reset_generation_monitor_timing() { set_generation_monitor_timing({}, std::chrono::milliseconds(400)); }

void stop_generation_monitors() { monitors().stop_all(); }

std::size_t running_generation_monitors() { return monitors().busy(); }

}  // namespace mvd
