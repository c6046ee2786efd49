// Read proofs on a large workspace. The read requirement of a 40-token
// request over a generated 20,000-file tree is set against one bare
// recursive walk of the same tree, with and without a link to "/" inside
// it (a link out must add nothing). The streamed digest of a 64 MiB file is
// set against a plain read of it followed by libsodium's one-shot hash
// (target <= 1.1). Both sides run interleaved in one loop.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/changes/read_proof.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

// 20 folders × 10 subfolders × 100 files; the file names repeat across
// folders, so bare names match many files.
void make_tree(const fs::path& root) {
  // 20 x 10 x 100 gives 20,000 files. A name such as file42.rs exists in 200 folders, which makes
  // it the bare name with many matches.
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      fs::path dir = root / ("mod" + std::to_string(a)) / ("part" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".rs")) << "fn f() {}\n";
    }
  }
  // The one name that occurs once in the tree; the request mentions it without its folder.
  std::ofstream(root / "mod3" / "part4" / "unique_name.txt") << "x\n";
}

// 40 tokens: words, existing paths, a missing path, bare names (one match,
// many matches, none) and a web address.
std::string make_request() {
  // The request is tied to the tree: mod3/part4/file17.rs, mod9/part1/file3.rs and
  // mod12/part7/file88.rs exist only while make_tree keeps its ranges, and docs/absent.md and
  // config.yaml must stay absent.
  std::string r = "Corrige la fonction dans mod3/part4/file17.rs puis regarde unique_name.txt et file42.rs";
  r += " ainsi que mod9/part1/file3.rs sans oublier docs/absent.md ni config.yaml";
  r += " ensuite compare avec mod12/part7/file88.rs et vérifie https://example.org/guide";
  r += " avant de relancer les tests unitaires pour chaque module touché aujourd'hui";
  r += " merci beaucoup pour ton aide précieuse sur ce projet difficile";
  return r;
}

// Counts regular files by the entry type that readdir reports, without a stat for each one. A
// folder that cannot be opened adds 0.
std::size_t bare_walk(const std::string& dir) {
  std::size_t files = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Without this the walk would enter the same folder again through "." and climb out of the
    // tree through "..".
    if (name == "." || name == "..") continue;
    // A symbolic link has a type of its own, so it is neither entered nor counted. The link to "/"
    // therefore leaves this walk inside the tree.
    if (e->d_type == DT_DIR) files += bare_walk(dir + "/" + name);
    else if (e->d_type == DT_REG) ++files;
  }
  ::closedir(d);
  return files;
}

// The walk goes first in each iteration, so the requirement runs on folder data that the kernel
// has just read. The tree is built before the loop and stays out of both times.
void requirement_against_walk(benchmark::State& state, bool link_to_root) {
  mvd::bench::BenchDir dir("mvd-read-proof-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  make_tree(dir.path);
  if (link_to_root) fs::create_directory_symlink("/", dir.path / "slash");
  const std::string root = dir.path.string();
  const std::string request = make_request();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(bare_walk(root));
    const auto t1 = Clock::now();
    auto verdict = mvd::read_requirement_for_request(root, request, {}, {}, {});
    const auto t2 = Clock::now();
    // Checked after the second clock reading, so the test adds nothing to the measured time.
    if (verdict.kind != mvd::ReadRequirement::Kind::ReadFirst) state.SkipWithError("unexpected verdict");
    bare.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "requirement_ms", ours, "walk_ms", bare);
  // Counted once after the loop; the summary prints the number that reference_tokens really finds
  // in the request.
  state.counters["tokens"] = static_cast<double>(mvd::reference_tokens(request).size());
}

void BM_read_requirement_20k(benchmark::State& state) { requirement_against_walk(state, false); }
void BM_read_requirement_20k_link_to_root(benchmark::State& state) { requirement_against_walk(state, true); }
// To reach the minimum time the library may call the function several times with more iterations,
// and each call builds its own tree.
BENCHMARK(BM_read_requirement_20k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_read_requirement_20k_link_to_root)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_sha256_64mib(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return mvd::bench::skip(state, "libsodium could not start");
  mvd::bench::BenchDir dir("mvd-read-proof-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const std::string path = (dir.path / "big.bin").string();
  {
    std::string bytes(64u << 20, '\0');
    // The fixed seed gives the same bytes in each run. The loop fills 67,108,864 bytes in steps of
    // 8, which divides evenly and leaves no tail of zeros.
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::vector<double> ours, reference;
  // Lives outside the loop, so its memory is allocated in the first iteration and reused in the
  // later ones.
  std::string buffer;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      buffer.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      // read may return less than was asked for, so it is repeated until the buffer is full. The
      // hash then covers the bytes really read, not the size that was expected.
      while (got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      unsigned char hash[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(buffer.data()), got);
      benchmark::DoNotOptimize(hash);
    }
    const auto t1 = Clock::now();
    auto digest = mvd::sha256_of_file(path);
    const auto t2 = Clock::now();
    if (!digest) state.SkipWithError("no digest");
    reference.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    // The reported time is that of the streamed digest; the reference shows up in the counters and
    // the ratio.
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "digest_ms", ours, "read_hash_ms", reference);
}
BENCHMARK(BM_sha256_64mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  // The slash tells the two benchmarks apart, since the shorter name is also the beginning of the
  // longer one. The library puts a slash before the options it adds to a name, such as the minimum
  // time.
  for (const char* name : {"BM_read_requirement_20k_link_to_root", "BM_read_requirement_20k/"}) {
    auto c = runs.counters_of(name);
    if (c.empty()) continue;
    std::printf("%s: read requirement %.2f ms for %.0f tokens, bare walk %.2f ms, ratio %.2f\n", name,
                double(c["requirement_ms"]), double(c["tokens"]), double(c["walk_ms"]), double(c["ratio"]));
  }
  auto d = runs.counters_of("BM_sha256_64mib");
  if (!d.empty())
    std::printf("sha256 of 64 MiB: streamed %.2f ms, read + one-shot %.2f ms, ratio %.2f (target <= 1.10)\n",
                double(d["digest_ms"]), double(d["read_hash_ms"]), double(d["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
