// Task registry, activity log and fingerprint costs, each beside a bare
// reference measured in the same loop:
//   - task_activity of 4,096 events, copied and written as JSON, against a
//     compact write of the same events already at hand (target <= 2);
//   - resume waking a worker parked in the pause gate, against a bare
//     condition-variable notify waking a waiting thread (target <= 2);
//   - the fingerprint of 30 files of 1 MiB against one plain FNV-1a loop over
//     the same bytes (target <= 1.2).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "app/task_control.hpp"
#include "support/bench_support.hpp"

namespace {

using mvd::bench::Clock;
using mvd::bench::seconds;

void BM_task_activity_4096(benchmark::State& state) {
  mvd::TaskActivityLog log;
  for (int i = 0; i < 4096; ++i)
    log.record("bench-request", "task-1", "tool.started", "read_file src/module_" + std::to_string(i) + ".rs");
  const std::vector<mvd::TaskActivityEvent> at_hand = log.events("bench-request");
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string bare = mvd::codec::to_compact(at_hand);
    const auto t1 = Clock::now();
    std::string answer = mvd::codec::to_compact(log.events("bench-request"));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(bare);
    benchmark::DoNotOptimize(answer);
    if (answer.size() != bare.size()) state.SkipWithError("answers differ");
    ref.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(seconds(t2 - t1));
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", ref);
}
BENCHMARK(BM_task_activity_4096)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// One round: the main thread wakes the worker and times until the worker
// says it is on its way again; the worker answers through the same atomic in
// both forms, so only the wake differs.
void BM_resume_parked_worker(benchmark::State& state) {
  std::vector<double> ours, ref;
  for (auto _ : state) {
    // Ours: a worker parked in the pause gate, woken by resume.
    mvd::TaskControl control;
    control.request_pause();
    std::atomic<bool> back{false};
    std::thread worker([&] {
      (void)control.wait_while_paused();
      back.store(true);
    });
    while (!control.paused()) std::this_thread::yield();
    const auto t0 = Clock::now();
    control.resume();
    while (!back.load()) {
    }
    const auto t1 = Clock::now();
    worker.join();

    // Reference: a thread waiting on a bare condition variable.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> waiting{false}, done{false};
    std::thread bare([&] {
      std::unique_lock lock(m);
      waiting.store(true);
      cv.wait(lock, [&] { return go; });
      done.store(true);
    });
    while (!waiting.load()) std::this_thread::yield();
    {
      std::lock_guard lock(m);  // the waiter is inside wait() once it let go
    }
    const auto t2 = Clock::now();
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_one();
    while (!done.load()) {
    }
    const auto t3 = Clock::now();
    bare.join();

    ours.push_back(seconds(t1 - t0));
    ref.push_back(seconds(t3 - t2));
    state.SetIterationTime(seconds(t1 - t0));
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", ref);
}
BENCHMARK(BM_resume_parked_worker)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_fingerprint_30_mib(benchmark::State& state) {
  std::vector<std::string> contents;
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) {
    std::string c(1 << 20, '\0');
    for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    contents.push_back(std::move(c));
    paths.push_back("src/file_" + std::to_string(i) + ".txt");
  }
  std::vector<mvd::CandidateFileRef> files;
  for (int i = 0; i < 30; ++i) files.push_back({paths[i], "modify", "", contents[i]});
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::uint64_t h = 14695981039346656037ull;
    for (const auto& c : contents)
      for (unsigned char b : c) {
        h ^= b;
        h *= 1099511628211ull;
      }
    benchmark::DoNotOptimize(h);
    const auto t1 = Clock::now();
    std::uint64_t fp = mvd::candidate_fingerprint_text(files);
    benchmark::DoNotOptimize(fp);
    const auto t2 = Clock::now();
    ref.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(seconds(t2 - t1));
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", ref);
}
BENCHMARK(BM_fingerprint_30_mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void line(const char* what, const char* bare, double target, benchmark::UserCounters c) {
  if (c.empty()) return;
  std::printf("%s: %.4f ms; %s: %.4f ms; ratio %.2f (target <= %.1f)\n", what, double(c["ours_ms"]), bare,
              double(c["bare_ms"]), double(c["ratio"]), target);
}

void print_summary(const mvd::bench::Runs& runs) {
  line("task_activity of 4096 events", "bare compact write", 2.0, runs.counters_of("BM_task_activity_4096"));
  line("resume to parked worker", "bare condition_variable notify", 2.0, runs.counters_of("BM_resume_parked_worker"));
  line("fingerprint of 30 x 1 MiB", "plain FNV-1a loop", 1.2, runs.counters_of("BM_fingerprint_30_mib"));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
