// Task checkpoints and history at size. The resume hash of a 256 MiB
// applied file is set against a plain chunked read hashed the same way
// (target <= 1.3); a history save that prunes among 48 histories of 1 MB
// against a bare json_write_atomic of the same bytes (ratio printed); the
// listing of 1,000 checkpoint files against readdir plus a read of each
// (target <= 2). Both sides run interleaved in one loop.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/json_store.hpp"
#include "records/content_hash.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

// Reads the file in 1 MiB pieces into one running hash, so the value does not depend on where the
// reads split. It serves twice: its time is the reference, and its value is what hash_regular_file
// must return for the same path.
std::uint64_t plain_chunked_hash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> piece(1 << 20);
  mvd::Fnv1a64 h;
  // read may hand back fewer bytes than asked for, so only the first n of the buffer are hashed;
  // the rest still holds an earlier piece.
  for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) h.update(std::string_view(piece.data(), n));
  ::close(fd);
  return h.value();
}

// Each iteration hashes the same file both ways, the plain read first, so a slow spell of the
// machine tends to touch both sides. Only the hash_regular_file part is reported as the
// iteration's time.
void BM_resume_hash_256mib(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-task-records-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const std::string path = (dir.path / "big.bin").string();
  {
    std::string bytes(256u << 20, 'a');
    // Breaks up the run of 'a' with varying bytes. The stride is just under 4096, so the changed
    // offset shifts by three from page to page, and the cast keeps the low eight bits: offset 4093
    // gets 253, offset 8186 gets 250.
    for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::vector<double> ours, reference;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::uint64_t want = plain_chunked_hash(path);
    const auto t1 = Clock::now();
    const auto got = mvd::hash_regular_file(path);
    const auto t2 = Clock::now();
    // The empty result is tested first, so got is dereferenced only when it holds a value.
    // SkipWithError does not return; the rest of this iteration still runs.
    if (!got || *got != want) state.SkipWithError("hashes differ");
    reference.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "resume_hash_ms", ours, "chunked_read_ms", reference);
}
// Manual time is needed because the loop body also runs the reference; wall time would count both
// sides.
BENCHMARK(BM_resume_hash_256mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Builds a change set with a single file, whose weight is almost wholly proposed_content. The
// letter x needs no escaping in JSON, so the text does not swell when written.
mvd::TaskChangeSet big_set(const std::string& request_id, std::size_t bytes) {
  mvd::TaskChangeSet s;
  s.request_id = request_id;
  s.task_id = "t";
  s.workspace = "/w";
  s.applied = true;
  s.cycle = 1;
  mvd::TaskFileChange f;
  f.relative_path = "big.txt";
  f.operation = "modify";
  f.disposition = "retained";
  f.proposed_content = std::string(bytes, 'x');
  s.files = {f};
  return s;
}

// The save takes no folder argument; the folder reaches it through the environment variable, which
// therefore has to be set before the first save.
void BM_history_save_among_48(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-task-records-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path folder = dir.path / "hist";
  ::setenv("MVD_TASK_HISTORY_DIR", folder.c_str(), 1);
  for (int i = 0; i < 48; ++i) mvd::save_task_history_cycle(big_set("h" + std::to_string(i), 1 << 20), i);
  // Reuses the id of the last history made above, so the timed saves add no 49th request id.
  const mvd::TaskChangeSet set = big_set("h47", 1 << 20);
  mvd::PersistedTaskHistory same;
  same.request_id = "h47";
  same.task_id = "t";
  same.workspace = "/w";
  same.cycles = {set};
  same.updated_at_ms = 1;
  // Rendered once, outside the loop, so the reference is the write alone while the timed save
  // carries all of its own work.
  const std::string bytes = mvd::codec::to_pretty(same);
  std::vector<double> ours, reference;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Goes beside the hist folder, not into it, so it never counts as one of the histories.
    if (!mvd::json_write_atomic(dir.path / "bare.json", bytes)) state.SkipWithError("bare write failed");
    const auto t1 = Clock::now();
    mvd::save_task_history_cycle(set, 1);
    const auto t2 = Clock::now();
    reference.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  ::unsetenv("MVD_TASK_HISTORY_DIR");
  mvd::bench::set_median_ratio(state, "save_ms", ours, "bare_write_ms", reference);
}
BENCHMARK(BM_history_save_among_48)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The least a listing has to do: walk the folder and read each file, with no parsing. The byte
// total is returned so that the caller can keep the work from being optimized away.
std::size_t readdir_and_read(const fs::path& folder) {
  std::size_t total = 0;
  DIR* d = ::opendir(folder.c_str());
  std::vector<char> buf(1 << 16);
  while (const dirent* e = ::readdir(d)) {
    // Passes over "." and "..", which cannot be read as files, along with any other dot name.
    if (e->d_name[0] == '.') continue;
    int fd = ::open((folder / e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return total;
}

void BM_interrupted_listing_1000(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-task-records-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path folder = dir.path / "cp";
  ::setenv("MVD_CHECKPOINT_DIR", folder.c_str(), 1);
  for (int i = 0; i < 1000; ++i) {
    mvd::TaskCheckpoint c;
    c.request_id = "r";
    // All records share one request id, so the task id is what tells them apart.
    c.task_id = "task-" + std::to_string(i);
    c.workspace = "/w";
    c.objective = std::string(200, 'o');
    c.provider = "agent";
    c.stopped = "cancelled";
    c.completed_tools = {"read_file", "propose_patch"};
    c.applied_files = {{"/w/a.txt", 1}, {"/w/b.txt", 2}};
    // Mixes two statuses: 334 records (0, 3, ... 999) are resumable and 666 interrupted. The
    // listing has to return both kinds to reach 1,000.
    c.status = i % 3 == 0 ? "resumable" : "interrupted";
    (void)mvd::save_task_checkpoint(c);
  }
  std::vector<double> ours, reference;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(readdir_and_read(folder));
    const auto t1 = Clock::now();
    // The list lives until the end of the iteration, after t2, so freeing it is not timed.
    const auto listed = mvd::interrupted_agent_tasks();
    const auto t2 = Clock::now();
    if (listed.size() != 1000) state.SkipWithError("listing lost checkpoints");
    reference.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  ::unsetenv("MVD_CHECKPOINT_DIR");
  mvd::bench::set_median_ratio(state, "listing_ms", ours, "readdir_read_ms", reference);
}
BENCHMARK(BM_interrupted_listing_1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  // Counters are empty when a benchmark has no results, for instance when a filter left it out;
  // its line is then not printed.
  auto h = runs.counters_of("BM_resume_hash_256mib");
  if (!h.empty())
    std::printf("resume hash of 256 MiB: %.2f ms, plain chunked read and hash %.2f ms, ratio %.2f (target <= 1.30)\n",
                double(h["resume_hash_ms"]), double(h["chunked_read_ms"]), double(h["ratio"]));
  auto s = runs.counters_of("BM_history_save_among_48");
  if (!s.empty())
    std::printf("history save with pruning among 48 x 1 MB: %.2f ms, bare atomic write %.2f ms, ratio %.2f\n",
                double(s["save_ms"]), double(s["bare_write_ms"]), double(s["ratio"]));
  auto l = runs.counters_of("BM_interrupted_listing_1000");
  if (!l.empty())
    std::printf("interrupted_agent_tasks over 1,000 files: %.2f ms, readdir and reads %.2f ms, ratio %.2f (target <= 2.00)\n",
                double(l["listing_ms"]), double(l["readdir_read_ms"]), double(l["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
