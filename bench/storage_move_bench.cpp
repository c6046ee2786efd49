// A storage move of 2 GiB in 8 files between two folders of one file system
// (each file copied, flushed, renamed, its entry moved, its source removed)
// against `cp --reflink=never` of the same files, `sync` of the copies and
// `rm` of the sources; and the storage status over a 20,000-file models
// tree against `find -printf '%s\n'` summed. Rounds interleaved in one run;
// the sources are written afresh before each round, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/storage/storage_apply.hpp"
#include "models/storage/storage_status.hpp"
#include "support/bench_support.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Eight files of 256 MiB make the 2 GiB that print_summary states as fixed text, so change these
// values and that text together.
constexpr int kFiles = 8;
constexpr std::uint64_t kFileBytes = 256ull << 20;

// Fills root with the model files and an index.json that lists each of them by name and size.
void write_sources(const fs::path& root) {
  fs::create_directories(root);
  // kFileBytes must stay a multiple of this 8 MiB block. 256 MiB takes 32 writes and brings left
  // to exactly 0; otherwise the unsigned subtraction would wrap and the loop would run on.
  std::string block(8 << 20, '\0');
  std::uint32_t x = 7;
  for (char& c : block) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  std::string index = R"({"models":[)";
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "m" + std::to_string(i) + ".gguf";
    std::ofstream out(root / name, std::ios::binary);
    for (std::uint64_t left = kFileBytes; left > 0; left -= block.size()) {
      // Stamps the file number on the first byte of every block, so the files differ: m3.gguf has
      // a 3 at each 8 MiB boundary.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    index += std::string(i ? "," : "") + R"({"id":")" + name + R"(","repository":"o/r","file":")" + name +
             R"(","relative_path":")" + name + R"(","bytes":)" + std::to_string(kFileBytes) + R"(,"sha256":null})";
  }
  // The temporary stream closes at the end of this statement, so the index is handed to the system
  // before the sync that follows.
  std::ofstream(root / "index.json") << index << "]}";
  ::sync();
}

// Names root as both the preferred and the sole model root. The path is pasted into the JSON as it
// is, so it must hold no quotes or backslashes.
void configure(const fs::path& data, const fs::path& root) {
  fs::create_directories(data);
  std::ofstream(data / "storage-locations.json")
      << R"({"schema":1,"model_preferred":")" << root.string() << R"(","model_roots":[")" << root.string()
      << R"("]})";
}

void BM_move_against_cp(benchmark::State& state) {
  bench::BenchDir dir("mvd-storage-move-bench", bench::BenchDir::Base::TmpdirOrTmp);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::unsetenv("MVD_STORAGE_CONFIG");
  ::unsetenv("MVD_MODEL_STORE");
  const fs::path src = dir.path / "src", dest = dir.path / "dest", ref = dir.path / "ref";
  std::vector<double> ours_s, ref_s;
  bool ours_first = true;
  for (auto _ : state) {
    double o = 0, r = 0;
    for (int side = 0; side < 2; ++side) {
      // Alternates which side goes first. In round two ours_first is false, so side 0 runs cp and
      // side 1 runs the move.
      const bool ours = (side == 0) == ours_first;
      // Either side consumes the sources, so all three folders are cleared and src is rebuilt
      // before each side, not just each round.
      fs::remove_all(src);
      fs::remove_all(dest);
      fs::remove_all(ref);
      write_sources(src);
      // Points the settings back at src, so each move starts from the same configuration.
      configure(dir.path / "data", src);
      const auto t0 = bench::Clock::now();
      if (ours) {
        auto moved = models::storage_apply("models", dest.string(), "move");
        if (!moved) return state.SkipWithError(("move failed: " + moved.message()).c_str());
        o = bench::seconds(bench::Clock::now() - t0);
      } else {
        // Counted in the time, since dest doesn't exist either when the move starts.
        fs::create_directories(ref);
        // The wildcards stand outside the quotes so that the shell expands them. Chaining with &&
        // removes the sources only after the copy and its sync succeed.
        const std::string cmd = "cp --reflink=never '" + src.string() + "'/*.gguf '" + ref.string() +
                                "'/ && sync '" + ref.string() + "'/*.gguf && rm '" + src.string() + "'/*.gguf";
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("cp failed");
        r = bench::seconds(bench::Clock::now() - t0);
      }
    }
    ours_first = !ours_first;
    ours_s.push_back(o);
    ref_s.push_back(r);
    // Only the move is reported as the iteration time; the cp side appears through the counters.
    state.SetIterationTime(o);
  }
  bench::set_median_ratio(state, "move_ms", ours_s, "cp_sync_rm_ms", ref_s);
}
// Kept to three rounds because each writes the 2 GiB of sources twice, 12 GiB in all before any
// copying.
BENCHMARK(BM_move_against_cp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_status_against_find(benchmark::State& state) {
  bench::BenchDir dir("mvd-storage-status-bench", bench::BenchDir::Base::TmpdirOrTmp);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  const fs::path root = dir.path / "models";
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = root / ("d" + std::to_string(d));
    fs::create_directories(sub);
    // File f holds f bytes, from 0 to 199, so each folder has 19,900 bytes and the tree 1,990,000.
    for (int f = 0; f < 200; ++f) std::ofstream(sub / ("f" + std::to_string(f))) << std::string(f, 'x');
  }
  configure(dir.path / "data", root);
  // The doubled backslash leaves \n for find to interpret, giving awk one size per line.
  const std::string cmd = "find '" + root.string() + "' -printf '%s\\n' | awk '{s+=$1} END {print s}' > /dev/null";
  bench::interleaved_median_ratio(
      state, "status_ms", [] { return !models::storage_status().categories.empty(); }, "find_ms",
      [&] { return std::system(cmd.c_str()) == 0; });
}
BENCHMARK(BM_status_against_find)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
}  // namespace mvd

namespace {
// Each benchmark is checked on its own, so a run filtered to one of them prints just that line.
void print_summary(const mvd::bench::Runs& runs) {
  if (auto c = runs.counters_of("BM_move_against_cp"); !c.empty())
    std::printf("move of 2 GiB in 8 files (median): %.0f ms; cp + sync + rm: %.0f ms; ratio %.2f (target <= 1.30)\n",
                double(c["move_ms"]), double(c["cp_sync_rm_ms"]), double(c["ratio"]));
  if (auto c = runs.counters_of("BM_status_against_find"); !c.empty())
    std::printf("storage status over 20,000 files (median): %.1f ms; find summed: %.1f ms; ratio %.2f "
                "(target <= 1.50)\n",
                double(c["status_ms"]), double(c["find_ms"]), double(c["ratio"]));
}
}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
