// The model store audit over 20,000 entries (200 folders, 1,000 .gguf files,
// 200 .part files and the rest other files, spread over the store root, a
// former root and the cache) against `find ROOTS -printf '%y %s %p\n'` over
// the same folders; rounds interleaved in one run, warm cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/storage/store_audit.hpp"
#include "support/bench_support.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kEntries = 20000;
constexpr int kModels = 1000;
constexpr int kParts = 200;

void BM_audit_against_find(benchmark::State& state) {
  bench::BenchDir dir("mvd-store-audit-bench", bench::BenchDir::Base::TmpdirOrTmp);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("HOME", (dir.path / "home").c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::unsetenv("MVD_STORAGE_CONFIG");
  ::unsetenv("MVD_MODEL_STORE");
  const fs::path roots[] = {dir.path / "models", dir.path / "old", dir.path / "cache"};
  // Files per folder, folders included in the count of entries.
  const int per_folder = (kEntries - kFolders) / kFolders;
  std::string index = R"({"models":[)";
  int models = 0, parts = 0;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path& root = roots[d % 3];
    const std::string sub = "d" + std::to_string(d);
    fs::create_directories(root / sub);
    for (int f = 0; f < per_folder; ++f) {
      std::string name = "f" + std::to_string(f);
      if (f % 18 == 0 && models < kModels) {
        name += ".gguf";
        if (root == roots[0] && models % 2 == 0)
          index += std::string(models ? "," : "") + R"({"id":")" + sub + "/" + name +
                   R"(","repository":"o/r","file":")" + name + R"(","relative_path":")" + sub + "/" + name +
                   R"(","bytes":)" + std::to_string(f) + R"(,"sha256":null})";
        ++models;
      } else if (f % 18 == 1 && parts < kParts) {
        name += ".gguf.part";
        ++parts;
      }
      std::ofstream(root / sub / name) << std::string(static_cast<std::size_t>(f), 'x');
    }
  }
  std::ofstream(roots[0] / "index.json") << index << "]}";
  fs::create_directories(dir.path / "data");
  std::ofstream(dir.path / "data" / "storage-locations.json")
      << R"({"schema":1,"model_preferred":")" << roots[0].string() << R"(","model_roots":[")" << roots[0].string()
      << R"(",")" << roots[1].string() << R"("],"cache_root":")" << roots[2].string() << R"("})";
  std::string cmd = "find";
  for (const auto& r : roots) cmd += " '" + r.string() + "'";
  cmd += " -printf '%y %s %p\\n' > /dev/null";
  // Warm the cache before the first round.
  (void)models::audit_model_store();
  bench::interleaved_median_ratio(
      state, "audit_ms", [] { return !models::audit_model_store().rows.empty(); }, "find_ms",
      [&] { return std::system(cmd.c_str()) == 0; });
}
BENCHMARK(BM_audit_against_find)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
}  // namespace mvd

namespace {
void print_summary(const mvd::bench::Runs& runs) {
  if (auto c = runs.counters_of("BM_audit_against_find"); !c.empty())
    std::printf("model store audit over 20,000 entries (median): %.1f ms; find: %.1f ms; ratio %.2f "
                "(target <= 1.50)\n",
                double(c["audit_ms"]), double(c["find_ms"]), double(c["ratio"]));
}
}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
