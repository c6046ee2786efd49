// Parse and write throughput on a 10 MB conversation-like document, beside
// serde_json's parse of the same bytes into its Value (timed inside the
// serde oracle) as the yardstick, and nlohmann-json's DOM parse as a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/bench_support.hpp"
#include "support/line_process.hpp"

#ifdef MVD_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Builds one large JSON text and times four jobs on it: our parse, two reference parses and our
// two writers. The text is made on the first call and kept in a static, so all the benchmarks work
// on the same bytes, and each asks for it before its timed loop. The serde side is different:
// another process reads the text from a file, times itself and sends back the figure, which is
// handed to the benchmark as manual time. When the runs are over, print_summary picks one row per
// benchmark by name and prints ratios and rates, so the registered names and the names looked up
// there must stay in step.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\"schema_version\":1,\"conversations\":[";
    std::size_t i = 0;
    // The size is tested only between conversations, so the text ends slightly above 10 MiB and is
    // still complete JSON once the closing brackets are added.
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
    // The parsed tree is destroyed at the end of each pass, so its release is timed with the
    // parse, as it is on the serde side.
    auto v = mvd::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_mvd_parse)->Unit(benchmark::kMillisecond);

// serde_json times its own parse (and drop) of the document, read from a
// file outside the timed part; skipped where the oracle was not built.
void BM_serde_parse(benchmark::State& state) {
  auto oracle = mvd::test::serde_oracle_path();
  if (!oracle) return mvd::bench::skip(state, "the serde_json oracle is not built (no cargo)");
  mvd::bench::BenchDir dir("mvd-json-bench");
  const std::string file = (dir.path / "document.json").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the other process is asked to open it.
  std::ofstream(file, std::ios::binary) << document();
  mvd::test::LineProcess proc({*oracle});
  // Going through the writer escapes whatever the file path contains.
  const std::string request = mvd::json::to_compact(
      mvd::json::Value(mvd::json::Object{{"mode", "time_value_parse"}, {"text", file}}));
  for (auto _ : state) {
    auto line = proc.ask(request, 60000);
    mvd::json::Value reply;
    // A true result from parse_into means failure; the reply is then reset so that nothing
    // half-read is used below.
    if (!line || mvd::json::parse_into(*line, reply)) reply = mvd::json::Value();
    const mvd::json::Value* ok = reply.get("ok");
    const std::string* out = reply.get_string("out");
    if (!ok || !ok->is_bool() || !ok->as_bool() || !out) {
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      state.SkipWithError("the serde_json oracle did not time the parse");
      break;
    }
    state.SetIterationTime(std::strtod(out->c_str(), nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
// Manual time adds "/manual_time" to the reported name, which is why print_summary looks for
// "BM_serde_parse/manual_time".
BENCHMARK(BM_serde_parse)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  // Parsed once, outside the loop: only the writing is timed.
  const auto v = mvd::json::parse(document()).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = mvd::json::to_compact(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  // The rate counts the bytes written, not the size of the source document. Every pass writes the
  // same tree, so the last size holds for all of them.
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
  // Only ratios of these values are printed, so their unit cancels out as long as the parse
  // benchmarks are registered with the same one.
  std::map<std::string, double> seconds;
  std::map<std::string, double> rate;
  // With repetitions, the median row stands for its benchmark; an errored
  // (skipped) row is left out.
  for (const auto& r : runs.all()) {
    if (r.adjusted_real_time <= 0) continue;
    std::string name = r.name;
    // For example "BM_mvd_parse_median" has 19 characters and is cut to the 12 of "BM_mvd_parse".
    // Other aggregates, such as a mean, keep their suffix and land under keys nobody looks up.
    const bool median_row = name.size() > 7 && name.ends_with("_median");
    if (median_row) name.resize(name.size() - 7);
    else if (seconds.count(name + "#median")) continue;
    seconds[name] = r.adjusted_real_time;
    if (r.counters.count("bytes_per_second")) rate[name] = r.counters.at("bytes_per_second");
    // A marker whose presence alone counts: later plain rows of this benchmark can no longer
    // replace the median.
    if (median_row) seconds[name + "#median"] = 0;
  }
  auto ours = seconds.find("BM_mvd_parse");
  if (ours != seconds.end()) {
    if (auto ref = seconds.find("BM_serde_parse/manual_time"); ref != seconds.end())
      std::printf("parse time ratio mvd/serde_json: %.2f (target <= 1.00)\n", ours->second / ref->second);
    else
      std::printf("parse time ratio mvd/serde_json: skipped (the serde_json oracle is not built)\n");
    if (auto ref = seconds.find("BM_nlohmann_parse"); ref != seconds.end())
      std::printf("parse time ratio mvd/nlohmann: %.2f (second reference)\n", ours->second / ref->second);
  }
  // Tested first because operator[] would insert a zero rate for a benchmark that was filtered
  // out.
  if (rate.count("BM_mvd_write_compact"))
    std::printf("BM_mvd_write_compact: %.0f MB/s (target >= 300)\n", rate["BM_mvd_write_compact"] / 1e6);
  if (rate.count("BM_mvd_write_pretty"))
    std::printf("BM_mvd_write_pretty: %.0f MB/s\n", rate["BM_mvd_write_pretty"] / 1e6);
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
