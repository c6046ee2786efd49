// A model download from the hub stand-in into a fresh store (the transfer
// streamed to disk while hashed, verified, installed, indexed) against
// curl fetching the same file followed by sha256sum of it; and a resume from
// a three-quarter .part (the prefix hashed from disk, the rest streamed)
// against sha256sum of the whole file. 1 GiB, 4 GiB with --large; warm
// page cache. Skipped without curl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/run_time.hpp"
#include "models/sources/download_commands.hpp"
#include "models/sources/download_plan.hpp"
#include "models/sources/download_state.hpp"
#include "peers/hub_peer.hpp"
#include "support/bench_support.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Read when Setup is built and again for the size of the .part, so main changes it before any
// benchmark runs.
std::uint64_t file_bytes = 1ull << 30;

// Members are destroyed in reverse order, so dir, declared first, outlives the run time and the
// hub that use files in it.
struct Setup {
  bench::BenchDir dir{"mvd-download-bench", bench::BenchDir::Base::TmpdirOrTmp};
  test::HubPeer hub;
  RunTime run_time{RunTimeOptions{2, 4}};
  fs::path source;
  std::string url;
  fs::path part;

  Setup() {
    fs::create_directories(dir.path / "repo");
    source = dir.path / "repo" / "model.gguf";
    // 8 MiB of generated noise, made once and written repeatedly, so that building a large file
    // costs little memory. The top byte of x is taken because the low bits of such a generator
    // repeat after short periods.
    std::string block(8 << 20, '\0');
    std::uint32_t x = 1;
    for (char& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    // Gives the file the magic bytes a GGUF file starts with. The loop below changes byte 4, just
    // after them, so they stay intact.
    std::memcpy(block.data(), "GGUF", 4);
    {
      // The inner scope closes the stream, which flushes the file before the hub serves it. At 1
      // GiB the loop writes 128 blocks; std::min would shorten the last one for a size that is not
      // a multiple of 8 MiB.
      std::ofstream out(source, std::ios::binary);
      for (std::uint64_t left = file_bytes; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
        if (left > 0) block[4] = static_cast<char>(block[4] + 1);  // no two blocks alike
      }
    }
    hub.add_repo({"owner/repo", dir.path / "repo"});
    ::setenv("MVD_HF_HUB_URL", hub.base_url().c_str(), 1);
    ::setenv("MVD_MODEL_STORE", (dir.path / "store").c_str(), 1);
    ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // Planned after the environment is set, so that the paths follow the temporary store. The plan
    // supplies the URL that curl fetches and the .part path that the resume benchmark fills.
    auto plan = models::download_plan(hub.base_url(), "owner/repo", "model.gguf");
    url = plan->url;
    part = models::download_paths(*plan)->part;
  }

  // Removes the model and the records of the previous run, so that the next start has a whole
  // download to do.
  void fresh() {
    fs::remove_all(dir.path / "store");
    fs::remove_all(dir.path / "data");
  }

  bool ours() {
    if (!models::model_download_start(run_time, "owner/repo", "model.gguf").ok()) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // The start call does not wait for the transfer, so this polls every millisecond, for ten
    // minutes at most. Idle alone does not mean success, hence the check of the phase afterwards.
    while (!models::model_download_idle()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return models::model_download_status().phase == "available";
  }
};

// Made on first use; main drops it, which removes the gigabytes written.
std::unique_ptr<Setup> shared_setup;
// Building late lets --large take effect first and spares a run without these benchmarks the
// writing of the source file.
Setup& setup() {
  if (!shared_setup) shared_setup = std::make_unique<Setup>();
  return *shared_setup;
}

bool have_curl() { return std::system("command -v curl >/dev/null 2>&1 && command -v sha256sum >/dev/null 2>&1") == 0; }

void BM_download_against_curl_sha256sum(benchmark::State& state) {
  if (!have_curl()) return bench::skip(state, "curl or sha256sum missing");
  Setup& s = setup();
  const fs::path copy = s.dir.path / "curl.gguf";
  // The && makes a failed curl fail the whole command, so a broken transfer is not counted as a
  // fast one.
  const std::string command = "curl -sL -o '" + copy.string() + "' '" + s.url + "' && sha256sum '" + copy.string() +
                              "' >/dev/null";
  bench::interleaved_median_ratio(
      state, "download_ms",
      [&] {
        // Clearing the old result belongs to this side's work, just as the reference removes its
        // own old copy first.
        s.fresh();
        return s.ours();
      },
      "curl_sha256sum_ms",
      [&] {
        fs::remove(copy);
        return std::system(command.c_str()) == 0;
      });
  fs::remove(copy);
}
BENCHMARK(BM_download_against_curl_sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_resume_against_sha256sum(benchmark::State& state) {
  if (!have_curl()) return bench::skip(state, "curl or sha256sum missing");
  Setup& s = setup();
  const std::string command = "sha256sum '" + s.source.string() + "' >/dev/null";
  std::vector<double> ours_s, ref_s;
  for (auto _ : state) {
    // Preparing the .part must stay outside the clock, which is why this loop takes its times
    // itself. fresh() deletes the folders, so the parent is created again before the copy.
    s.fresh();
    fs::create_directories(s.part.parent_path());
    fs::copy_file(s.source, s.part);
    // For 1 GiB this keeps 805306368 bytes and leaves 268435456 to be fetched.
    fs::resize_file(s.part, file_bytes / 4 * 3);
    auto t0 = bench::Clock::now();
    if (!s.ours()) return state.SkipWithError("the resume failed");
    const double o = bench::seconds(bench::Clock::now() - t0);
    t0 = bench::Clock::now();
    if (std::system(command.c_str()) != 0) return state.SkipWithError("sha256sum failed");
    ref_s.push_back(bench::seconds(bench::Clock::now() - t0));
    ours_s.push_back(o);
    // Reports the resume alone as the iteration's time; the sha256sum time goes into the ratio.
    state.SetIterationTime(o);
  }
  bench::set_median_ratio(state, "resume_ms", ours_s, "sha256sum_ms", ref_s);
}
BENCHMARK(BM_resume_against_sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace mvd

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // --large belongs to this program, so it is taken out before the library reads the arguments.
    if (std::strcmp(argv[i], "--large") == 0) {
      mvd::file_bytes = 4ull << 30;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Destroys the setup while the program's other static objects still exist, not during their
  // teardown at exit.
  mvd::shared_setup.reset();
  return 0;
}
