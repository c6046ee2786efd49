// Organising an installation folder whose former data folder holds 2 GiB in
// 16 model files, against cp of the same files followed by sha256sum of the
// sources and of the copies, same run, warm cache. The organisation reads
// the source for its digest and for the copy, and the new file as the
// temporary copy and as the destination, and flushes every copy: none of
// those reads or flushes is skipped.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/installation_storage.hpp"
#include "support/bench_support.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 16;
constexpr std::size_t kFileBytes = 128u * 1024 * 1024;

void write_model(const fs::path& file, unsigned seed) {
  std::string chunk(1024 * 1024, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  std::ofstream out(file, std::ios::binary);
  for (std::size_t done = 0; done < kFileBytes; done += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int b = 0; b < 8; ++b) chunk[i + b] = static_cast<char>(x >> (8 * b));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

void BM_organise_against_cp_and_sha256sum(benchmark::State& state) {
  bench::BenchDir dir("mvd-installation-transfer-bench", bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path former = dir.path / "Mirvalde";
  std::vector<fs::path> sources;
  fs::create_directories(former / "models");
  for (int i = 0; i < kFiles; ++i) {
    sources.push_back(former / "models" / ("model-" + std::to_string(i) + ".gguf"));
    write_model(sources.back(), static_cast<unsigned>(i));
  }
  const fs::path install = dir.path / "install";
  const fs::path copies = dir.path / "copies";
  std::string files;
  for (const fs::path& s : sources) files += " '" + s.string() + "'";
  const std::string reference = "mkdir -p '" + copies.string() + "' && cp" + files + " '" + copies.string() +
                                "/' && sha256sum" + files + " > /dev/null && sha256sum '" + copies.string() +
                                "'/* > /dev/null";
  auto fresh_install = [&] {
    fs::remove_all(install);
    fs::create_directories(install);
    std::ofstream(install / "stockage.mvd.json") << R"({"schema":1})";
  };
  // Each side clears what its previous round left before it starts, so
  // both pay for one removal of 2 GiB. Warm the cache with the sources.
  if (std::system(("cat" + files + " > /dev/null").c_str()) != 0) return bench::skip(state, "cat failed");

  bench::interleaved_median_ratio(
      state, "organise_ms",
      [&] {
        fresh_install();
        auto done = organise_installation_storage(install, former, std::nullopt);
        if (!done) std::fprintf(stderr, "%s\n", done.message().c_str());
        const bool ok = done.ok() && fs::file_size(install / "Modèles" / sources.back().filename()) == kFileBytes;
        return ok;
      },
      "cp_sha256sum_ms",
      [&] {
        fs::remove_all(copies);
        return std::system(reference.c_str()) == 0;
      });
  fs::remove_all(install);
  fs::remove_all(copies);
}
BENCHMARK(BM_organise_against_cp_and_sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mvd

namespace {
void print_summary(const mvd::bench::Runs& runs) {
  if (auto c = runs.counters_of("BM_organise_against_cp_and_sha256sum"); !c.empty())
    std::printf("installation organisation of 2 GiB in 16 files (median): %.0f ms; cp + sha256sum: %.0f ms; "
                "ratio %.2f (target <= 1.60)\n",
                double(c["organise_ms"]), double(c["cp_sha256sum_ms"]), double(c["ratio"]));
}
}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
