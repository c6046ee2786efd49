/*
 * Runs four kinds of work behind one object: short tasks on asio workers, blocking jobs on a pool
 * that grows on demand, timers on the workers' io_context, and long tasks on a jthread each. A
 * blocking job's continuation comes back through continue_on_worker, which runs it in place once
 * the workers have closed. Each part has its own mutex, while spawn, after and spawn_thread test
 * the shared stopping flag. Shutdown closes timers, blocking pool and long threads first and the
 * workers last, because the others may still post to them.
 */
#include "ipc/run_time.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace mvd {

std::string fault_reason(std::exception_ptr fault) {
  try {
    // Rethrowing is the way to reach the fault's type. A null pointer, or a fault not derived from
    // std::exception, ends at the fixed text.
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown fault";
}

std::string task_cancelled_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

std::string task_failed_text(std::uint64_t task_id, std::exception_ptr fault) {
  return "task " + std::to_string(task_id) + " failed: " + fault_reason(fault);
}

namespace {

// Named from inside, so that the thread never runs under its parent's name.
void name_this_thread(const std::string& name) {
  // Linux takes 15 bytes and the closing null; a longer name is refused, and the thread would keep
  // its parent's.
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

// A task must never take a worker down with it; the command layer answers
// its own faults, so whatever reaches here is only reported.
void run_guarded(UniqueFunction<void()>& task) {
  try {
    task();
  } catch (...) {
    std::fprintf(stderr, "mirvalde: a run-time task failed: %s\n", fault_reason(std::current_exception()).c_str());
  }
}

}  // namespace

struct RunTime::Impl {
  // Workers and timers.
  asio::io_context io;
  // Keeps io.run() from returning while the queue is empty; shutdown resets it to let the workers
  // leave.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;

  std::atomic<bool> stopping{false};
  // Continuations may still be posted to the workers until they close.
  std::mutex post_mutex;
  // Guarded by post_mutex, so a continuation is either queued while a worker will still run it, or
  // sees the closed flag and runs in its caller.
  bool workers_open = true;
  // Starts at 1, which leaves 0 free as the id after() gives when it refuses. Tasks and timers
  // draw from the same counter.
  std::atomic<std::uint64_t> next_id{1};

  // Timers, keyed by id so that they can be cancelled.
  std::mutex timer_mutex;
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;

  // Blocking pool: threads start on demand up to a bound.
  std::mutex blocking_mutex;
  std::condition_variable blocking_cv;
  std::deque<BlockingJob> blocking_queue;
  std::vector<std::thread> blocking_threads;
  // Threads inside the wait of blocking_loop, including those notified but not yet awake.
  unsigned blocking_idle = 0;
  unsigned blocking_limit = 64;
  bool blocking_closed = false;

  // Long tasks, each on its own thread.
  std::mutex long_mutex;
  std::vector<std::jthread> long_threads;

  std::mutex shutdown_mutex;
  bool shut_down = false;

  void blocking_loop() {
    std::unique_lock lock(blocking_mutex);
    for (;;) {
      ++blocking_idle;
      blocking_cv.wait(lock, [&] { return blocking_closed || !blocking_queue.empty(); });
      --blocking_idle;
      if (blocking_queue.empty()) return;  // closed and drained
      BlockingJob job = std::move(blocking_queue.front());
      blocking_queue.pop_front();
      lock.unlock();
      job.run();  // catches the job's own faults
      // Destroys the closures while the mutex is free. At the end of the scope they would die with
      // blocking_mutex held, and a destructor that submits a job would deadlock.
      job = BlockingJob{};
      lock.lock();
    }
  }
};

RunTime::RunTime(RunTimeOptions options) : impl_(std::make_unique<Impl>()) {
  unsigned n = options.workers;
  // hardware_concurrency may return 0 when it cannot tell; the floor of 2 covers that as well.
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  impl_->blocking_limit = std::max(1u, options.blocking_threads);
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this, i] {
      name_this_thread("mvd-worker-" + std::to_string(i));
      for (;;) {
        try {
          // Returns once the guard is gone and the queue is dry. After a throw, asio allows run()
          // to be called again without a restart.
          impl_->io.run();
          return;
        } catch (...) {
          // A handler let a fault through; keep serving.
        }
      }
    });
  }
}

RunTime::~RunTime() { shutdown(); }

unsigned RunTime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

bool RunTime::shutting_down() const { return impl_->stopping.load(); }

std::uint64_t RunTime::next_task_id() { return impl_->next_id.fetch_add(1); }

bool RunTime::spawn(UniqueFunction<void()> task) {
  if (impl_->stopping.load()) return false;
  asio::post(impl_->io, [t = std::make_shared<UniqueFunction<void()>>(std::move(task))]() { run_guarded(*t); });
  return true;
}

void RunTime::continue_on_worker(UniqueFunction<void()> task) {
  // Once the workers closed, the continuation runs here, so that no caller
  // waits for ever.
  auto shared = std::make_shared<UniqueFunction<void()>>(std::move(task));
  {
    // Held across the test and the post; otherwise shutdown could close the workers in between and
    // leave the task in a queue nobody runs.
    std::lock_guard lock(impl_->post_mutex);
    if (impl_->workers_open) {
      asio::post(impl_->io, [shared]() { run_guarded(*shared); });
      return;
    }
  }
  run_guarded(*shared);
}

void RunTime::submit_blocking(BlockingJob job) {
  std::unique_lock lock(impl_->blocking_mutex);
  if (impl_->blocking_closed) {
    // Unlocked first because cancel may run the continuation right here, and one that submits
    // another job would lock the mutex twice.
    lock.unlock();
    job.cancel(task_cancelled_text(job.id));
    return;
  }
  impl_->blocking_queue.push_back(std::move(job));
  // Compares idle threads with queued jobs, since a notified thread counts as idle until it wakes.
  // One idle thread and two queued jobs give 1 < 2, so another thread starts.
  if (impl_->blocking_idle < impl_->blocking_queue.size() && impl_->blocking_threads.size() < impl_->blocking_limit) {
    impl_->blocking_threads.emplace_back([this] {
      name_this_thread("mvd-blocking");
      impl_->blocking_loop();
    });
  }
  lock.unlock();
  impl_->blocking_cv.notify_one();
}

RunTime::TimerId RunTime::after(std::chrono::steady_clock::duration delay, UniqueFunction<void()> fn) {
  if (impl_->stopping.load()) return 0;
  TimerId id = next_task_id();
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  {
    // Registered before the wait begins: a zero delay may fire on a worker at once, and its
    // handler must find the id.
    std::lock_guard lock(impl_->timer_mutex);
    impl_->timers.emplace(id, timer);
  }
  auto shared = std::make_shared<UniqueFunction<void()>>(std::move(fn));
  timer->async_wait([this, id, shared](const std::error_code& ec) {
    bool mine = false;
    {
      std::lock_guard lock(impl_->timer_mutex);
      // Whoever erases the id decides. If cancel_timer or shutdown took it first, fn stays unrun
      // even when the expiry was already queued without an error.
      mine = impl_->timers.erase(id) > 0;
    }
    if (ec || !mine) return;
    run_guarded(*shared);
  });
  return id;
}

bool RunTime::cancel_timer(TimerId id) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(impl_->timer_mutex);
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return false;
    timer = std::move(it->second);
    impl_->timers.erase(it);
  }
  // With the id erased fn can no longer run; this only ends the wait early.
  asio::post(impl_->io, [timer]() { timer->cancel(); });
  return true;
}

bool RunTime::spawn_thread(std::string name, UniqueFunction<void(std::stop_token)> body) {
  // Held over the test and the insertion, so shutdown either refuses this thread or finds it in
  // long_threads.
  std::lock_guard lock(impl_->long_mutex);
  if (impl_->stopping.load()) return false;
  auto shared = std::make_shared<UniqueFunction<void(std::stop_token)>>(std::move(body));
  impl_->long_threads.emplace_back([shared, name = std::move(name)](std::stop_token stop) {
    name_this_thread(name);
    try {
      (*shared)(std::move(stop));
    } catch (...) {
      std::fprintf(stderr, "mirvalde: a long task failed: %s\n", fault_reason(std::current_exception()).c_str());
    }
  });
  return true;
}

void RunTime::shutdown() {
  // A second caller waits here until the first has joined everything, then returns.
  std::lock_guard once(impl_->shutdown_mutex);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  {
    // Taken so that no long thread starts after the flag is seen.
    std::lock_guard lock(impl_->long_mutex);
    impl_->stopping.store(true);
  }

  // Timers never fire after this point.
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->timer_mutex);
    timers.swap(impl_->timers);
  }
  // A pending wait counts as work and would hold io.run() until it expired.
  for (auto& [id, timer] : timers) asio::post(impl_->io, [t = timer]() { t->cancel(); });

  // Queued jobs are dropped with the cancelled text; running ones end.
  std::deque<BlockingJob> dropped;
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(impl_->blocking_mutex);
    impl_->blocking_closed = true;
    // Swapped out so that cancelling and joining happen without the lock, which the ending threads
    // need to leave their loop.
    dropped.swap(impl_->blocking_queue);
    blocking.swap(impl_->blocking_threads);
  }
  impl_->blocking_cv.notify_all();
  for (auto& job : dropped) job.cancel(task_cancelled_text(job.id));
  dropped.clear();
  for (auto& t : blocking) t.join();

  std::vector<std::jthread> long_threads;
  {
    std::lock_guard lock(impl_->long_mutex);
    long_threads.swap(impl_->long_threads);
  }
  // All are asked before any is joined, so they wind down side by side; clear() alone would stop
  // and join them one after another.
  for (auto& t : long_threads) t.request_stop();
  long_threads.clear();  // joins

  {
    std::lock_guard lock(impl_->post_mutex);
    impl_->workers_open = false;
  }
  impl_->guard.reset();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
}

}  // namespace mvd
