// Save and load of the largest project list the store accepts (100 projects
// of 2,000 chats each), each interleaved with its reference on the same
// bytes in the same loop: the save against the bare write + fsync + rename,
// the load against a bare read and parse into a generic value. The save
// reads and checks the file it replaces first, and both check 200,000
// unique chat ids. Targets: save <= 1.3x, load <= 1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "support/bench_support.hpp"
#include "workspace/projects/workspace_projects.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::workspace::Project;
using mvd::workspace::Projects;

Projects largest_list() {
  Projects list;
  for (int p = 0; p < 100; ++p) {
    Project project{"project-" + std::to_string(p), "Projet n° " + std::to_string(p),
                    "/home/utilisateur/projets/site-" + std::to_string(p), {}, "Objectif, décisions, étapes."};
    for (int c = 0; c < 2000; ++c)
      project.chats.push_back("conversation-" + std::to_string(p) + "-" + std::to_string(c));
    list.projects.push_back(std::move(project));
  }
  return list;
}

void BM_projects_save_largest(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-projects-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  mvd::ScopedDataDirOverride data(dir.path);
  const Projects list = largest_list();
  const std::string bytes = mvd::codec::to_pretty(list);
  const fs::path bare = dir.path / "bare.json";
  if (!mvd::workspace::workspace_projects_save(list)) std::abort();
  mvd::bench::interleaved_median_ratio(
      state, "save_ms", [&] { return mvd::workspace::workspace_projects_save(list).ok(); }, "bare_ms",
      [&] {
        mvd::bench::bare_write_fsync_rename(bare, bytes);
        return true;
      });
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_projects_save_largest)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_projects_load_largest(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-projects-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  mvd::ScopedDataDirOverride data(dir.path);
  if (!mvd::workspace::workspace_projects_save(largest_list())) std::abort();
  const fs::path file = dir.path / "workspace-projects.json";
  mvd::bench::interleaved_median_ratio(
      state, "load_ms",
      [&] {
        auto r = mvd::workspace::workspace_projects_load();
        benchmark::DoNotOptimize(r);
        return r.ok() && r->projects.size() == 100;
      },
      "bare_ms",
      [&] {
        auto read = mvd::platform::read_regular_file(file);
        if (!read) return false;
        mvd::json::Value value;
        const bool parsed = !mvd::json::parse_into(read->bytes, value);
        benchmark::DoNotOptimize(value);
        return parsed;
      });
}
BENCHMARK(BM_projects_load_largest)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto save = runs.counters_of("BM_projects_save_largest");
  auto load = runs.counters_of("BM_projects_load_largest");
  if (!save.empty())
    std::printf("save of %.0f bytes (median): %.2f ms; bare write+fsync+rename: %.2f ms; ratio %.2f (target <= 1.30)\n",
                double(save["bytes"]), double(save["save_ms"]), double(save["bare_ms"]), double(save["ratio"]));
  if (!load.empty())
    std::printf("load (median): %.2f ms; bare read+parse: %.2f ms; ratio %.2f (target <= 1.50)\n",
                double(load["load_ms"]), double(load["bare_ms"]), double(load["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
