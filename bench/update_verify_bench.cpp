// Verification of a 256 MiB update package, prehashed and legacy, in
// process (the file read into memory, then minisign_verify) against
// `minisign -V -q -p KEY -m FILE` on the same file and signature in the same
// run, warm cache. Reported per form: ours / minisign (target <= 1.15).
// Skipped without minisign.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "support/minisign_tools.hpp"
#include "updater/minisign_verify.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

constexpr std::size_t kPackageSize = 256u << 20;

// Reads the whole file into `into` (kept between runs, as a download buffer).
bool read_into(const fs::path& file, std::string& into) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  into.resize(kPackageSize);
  std::size_t got = 0;
  for (ssize_t n; got < into.size() && (n = ::read(fd, into.data() + got, into.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(fd);
  return got == into.size();
}

void verify_against_minisign(benchmark::State& state, mvd::test::MinisignForm form) {
  if (!mvd::test::run_minisign({"-v"})) return mvd::bench::skip(state, "minisign is not installed (./dev installs it)");
  mvd::bench::BenchDir dir("mvd-update-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path package = dir.path / "mirvalde.tar";
  std::string bytes(kPackageSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(package, std::ios::binary) << bytes;
  const auto key = mvd::test::make_minisign_key();
  const std::string signature =
      mvd::test::minisign_sign(key, bytes, mvd::test::release_comment("0.3.11", "linux-x86_64"), form);
  std::ofstream(dir.path / "mirvalde.tar.minisig", std::ios::binary) << signature;
  std::ofstream(dir.path / "key.pub", std::ios::binary) << key.pub_file();
  const std::vector<std::string> reference = {"-V", "-q", "-p", (dir.path / "key.pub").string(), "-m",
                                              package.string()};
  std::string buffer;
  auto ours = [&] {
    return read_into(package, buffer) && mvd::updater::minisign_verify(key.key_line(), signature, buffer).ok();
  };
  // Warm the cache, and both sides must accept the package.
  if (!ours()) return state.SkipWithError("minisign_verify refused the package");
  if (!mvd::test::run_minisign(reference)) return state.SkipWithError("minisign refused the package");
  mvd::bench::interleaved_median_ratio(state, "ours_ms", ours, "minisign_ms", [&] { return mvd::test::run_minisign(reference); });
}

void BM_verify_prehashed(benchmark::State& state) { verify_against_minisign(state, mvd::test::MinisignForm::Prehashed); }
void BM_verify_legacy(benchmark::State& state) { verify_against_minisign(state, mvd::test::MinisignForm::Legacy); }
BENCHMARK(BM_verify_prehashed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_verify_legacy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void print_summary(const mvd::bench::Runs& runs) {
  for (const char* name : {"BM_verify_prehashed", "BM_verify_legacy"}) {
    auto c = runs.counters_of(name);
    if (c.empty()) continue;
    std::printf("%s of 256 MiB (median): %.1f ms; minisign -V: %.1f ms; ratio %.2f (target <= 1.15)\n", name + 10,
                double(c["ours_ms"]), double(c["minisign_ms"]), double(c["ratio"]));
  }
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
