// Parse and write throughput on a 10 MB conversation-like document, beside
// nlohmann-json's DOM parse of the same bytes as the yardstick.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/bench_support.hpp"

#ifdef MVD_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\"schema_version\":1,\"conversations\":[";
    std::size_t i = 0;
    while (s.size() < 10 * 1024 * 1024) {
      if (i) s += ',';
      s += "{\"id\":\"conv-" + std::to_string(i) + "\",\"title\":\"Conversation \\u00e9t\\u00e9 " +
           std::to_string(i) + "\",\"pinned\":false,\"updated_at\":" + std::to_string(1700000000 + i) +
           ",\"score\":" + std::to_string(i * 0.37) + ",\"messages\":[";
      for (int m = 0; m < 6; ++m) {
        if (m) s += ',';
        s += "{\"role\":\"" + std::string(m % 2 ? "assistant" : "user") +
             "\",\"content\":\"Voici une réponse avec du texte, des \\\"guillemets\\\" et un saut\\nde ligne " +
             std::to_string(m) + ".\",\"tokens\":" + std::to_string(40 + m) + "}";
      }
      s += "]}";
      ++i;
    }
    s += "]}";
    return s;
  }();
  return doc;
}

void BM_mvd_parse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = mvd::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_mvd_parse)->Unit(benchmark::kMillisecond);

#ifdef MVD_HAVE_NLOHMANN
void BM_nlohmann_parse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_nlohmann_parse)->Unit(benchmark::kMillisecond);
#endif

void BM_mvd_write_compact(benchmark::State& state) {
  const auto v = mvd::json::parse(document()).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = mvd::json::to_compact(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_mvd_write_compact)->Unit(benchmark::kMillisecond);

void BM_mvd_write_pretty(benchmark::State& state) {
  const auto v = mvd::json::parse(document()).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = mvd::json::to_pretty(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_mvd_write_pretty)->Unit(benchmark::kMillisecond);

// Prints, after the table, our parse time against the yardstick's and our
// write throughput.
void print_summary(const mvd::bench::Runs& runs) {
  std::map<std::string, double> seconds;
  std::map<std::string, double> rate;
  for (const auto& r : runs.all()) {
    seconds[r.name] = r.adjusted_real_time;
    if (r.counters.count("bytes_per_second")) rate[r.name] = r.counters.at("bytes_per_second");
  }
  auto ours = seconds.find("BM_mvd_parse");
  auto ref = seconds.find("BM_nlohmann_parse");
  if (ours != seconds.end() && ref != seconds.end())
    std::printf("parse time ratio mvd/nlohmann: %.2f (target <= 1.00)\n", ours->second / ref->second);
  for (const char* name : {"BM_mvd_write_compact", "BM_mvd_write_pretty"})
    if (rate.count(name)) std::printf("%s: %.0f MB/s (target >= 100)\n", name, rate[name] / 1e6);
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
