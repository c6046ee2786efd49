// Helpers the benchmarks share: medians and ratio counters, a private
// folder, the bare write + fsync + rename, a bare server start timed to
// ready, and a reporter that prints the summary lines after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mvd::bench {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v);

// The reference of the client benchmarks: one POST of the bytes as JSON with
// a fresh libcurl handle and no connection reuse, the answer read whole;
// true on status 200.
bool bare_post(const std::string& url, const std::string& body);
// The same for one GET of the URL; true on status 200.
bool bare_get(const std::string& url);
double seconds(Clock::duration d);

// Sets `ours_name` and `ref_name` to the medians in ms and "ratio" to
// median(ours) / median(ref).
void set_median_ratio(benchmark::State& state, const char* ours_name, const std::vector<double>& ours,
                      const char* ref_name, const std::vector<double>& ref);

// Runs `ours` and `bare` once each per iteration, their order alternating,
// as set_median_ratio then reports them; the iteration time is ours. Each
// returns false when its work failed, which ends the benchmark with an error.
template <class Ours, class Bare>
void interleaved_median_ratio(benchmark::State& state, const char* ours_name, Ours&& ours, const char* ref_name,
                              Bare&& bare) {
  std::vector<double> ours_s, ref_s;
  bool ours_first = false;
  for (auto _ : state) {
    double o = 0, r = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      const auto t0 = Clock::now();
      if (!(run_ours ? ours() : bare())) {
        state.SkipWithError(run_ours ? "our side failed" : "the reference failed");
        return;
      }
      (run_ours ? o : r) = seconds(Clock::now() - t0);
    }
    ours_first = !ours_first;
    ours_s.push_back(o);
    ref_s.push_back(r);
    state.SetIterationTime(o);
  }
  set_median_ratio(state, ours_name, ours_s, ref_name, ref_s);
}

// A private folder, removed with everything in it on destruction.
struct BenchDir {
  enum class Base { Tmp, TmpdirOrTmp };  // /tmp, or the disk under test ($TMPDIR or /tmp)
  // `name` is the folder's prefix before the random part.
  explicit BenchDir(std::string_view name, Base base = Base::Tmp);
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path path;
};

// The reference save: write to target + ".tmp", fsync, rename; aborts on any failure.
void bare_write_fsync_rename(const std::filesystem::path& target, const std::string& bytes);

// The llama-server from MVD_LLAMA_SERVER; nullptr (and the benchmark skipped)
// when it is not set to an existing file.
const char* llama_server_or_skip(benchmark::State& state);

// Skips the benchmark with `why`, running its empty loop as the library asks.
void skip(benchmark::State& state, const char* why);

// Starts argv bare in its own process group (stdout and stderr to `output`),
// polls `ready` every `poll` for at most 120 s, kills and reaps the group.
// Seconds from just before the spawn to the first true poll; -1 if never.
double bare_start_to_ready(const std::vector<std::string>& argv, const std::filesystem::path& output,
                           std::chrono::milliseconds poll, const std::function<bool()>& ready);

// What the reporter kept of one run.
struct RunFigures {
  std::string name;
  benchmark::UserCounters counters;
  double adjusted_real_time = 0;
};

class Runs {
 public:
  explicit Runs(std::vector<RunFigures> runs) : runs_(std::move(runs)) {}
  // The counters of the last run whose name begins with `prefix`; empty if none.
  benchmark::UserCounters counters_of(std::string_view prefix) const;
  const std::vector<RunFigures>& all() const { return runs_; }

 private:
  std::vector<RunFigures> runs_;
};

// Runs the benchmarks given on the command line with the console reporter,
// then calls `summary` with every run it reported. Returns main's code.
int run_with_summary(int argc, char** argv, const std::function<void(const Runs&)>& summary);

}  // namespace mvd::bench
