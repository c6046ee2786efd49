// The tools array of an agent task: the definitions of the agent-mode list
// (46 names) and of all 56, each written as compact JSON, beside a copy of
// the same bytes already rendered, in the same loop. The tool loop builds the
// array once per task and sends it with every chat request. Two ways are
// measured: building the values and writing them (the uncached road), and
// the rendered text kept per name list (target < 2 against the copy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/tools/tool_catalogue.hpp"
#include "records/json/writer.hpp"
#include "support/bench_support.hpp"

namespace {

using mvd::bench::Clock;
using mvd::bench::seconds;

// Each timing covers this many calls, so that the clock's own cost stays small
// beside a copy of a few kilobytes.
constexpr int kCallsPerTiming = 64;

std::vector<std::string> names_for(benchmark::State& state) {
  const auto& all = mvd::defined_tool_names();
  return std::vector<std::string>(all.begin(), all.begin() + state.range(0));
}

template <class Build>
void run(benchmark::State& state, Build build) {
  const std::vector<std::string> names = names_for(state);
  const std::string rendered = mvd::json::to_compact(mvd::tool_definitions(names));
  if (build(names) != rendered) state.SkipWithError("the built text differs from the rendered one");
  Clock::duration ours{}, copy{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCallsPerTiming; ++i) {
      std::string text = rendered;
      benchmark::DoNotOptimize(text.data());
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kCallsPerTiming; ++i) {
      std::string text = build(names);
      benchmark::DoNotOptimize(text.data());
    }
    const auto t2 = Clock::now();
    copy += t1 - t0;
    ours += t2 - t1;
    state.SetIterationTime(seconds(t2 - t1) / kCallsPerTiming);
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerTiming;
  state.counters["names"] = static_cast<double>(names.size());
  state.counters["bytes"] = static_cast<double>(rendered.size());
  state.counters["ours_us"] = seconds(ours) * 1e6 / calls;
  state.counters["copy_us"] = seconds(copy) * 1e6 / calls;
  state.counters["ratio"] = seconds(ours) / seconds(copy);
}

void BM_tool_definitions_written(benchmark::State& state) {
  run(state, [](const std::vector<std::string>& names) { return mvd::json::to_compact(mvd::tool_definitions(names)); });
}
BENCHMARK(BM_tool_definitions_written)->Arg(46)->Arg(56)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_tool_definitions_text(benchmark::State& state) {
  run(state, [](const std::vector<std::string>& names) { return mvd::tool_definitions_text(names); });
}
BENCHMARK(BM_tool_definitions_text)->Arg(46)->Arg(56)->UseManualTime()->Unit(benchmark::kMicrosecond);

void line(const char* what, benchmark::UserCounters c, const char* target) {
  if (c.empty()) return;
  std::printf("%s, %.0f names, %.0f bytes: %.2f us; copy of the rendered text: %.2f us; ratio %.2f%s\n", what,
              double(c["names"]), double(c["bytes"]), double(c["ours_us"]), double(c["copy_us"]), double(c["ratio"]),
              target);
}

void print_summary(const mvd::bench::Runs& runs) {
  line("built and written", runs.counters_of("BM_tool_definitions_written/46"), "");
  line("built and written", runs.counters_of("BM_tool_definitions_written/56"), "");
  line("kept text", runs.counters_of("BM_tool_definitions_text/46"), " (target < 2.00)");
  line("kept text", runs.counters_of("BM_tool_definitions_text/56"), " (target < 2.00)");
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
