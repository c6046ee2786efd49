// Front turn reading costs, each beside a bare reference measured in the
// same loop:
//   - parse_reply + normalize_front_output of a 64 KB answer, as strict JSON
//     (target <= 1.5), broken JSON read leniently and plain prose (targets
//     <= 3), against json::parse of the 64 KB strict answer;
//   - a FrontTurnRequest of 200 messages of 4 KB read from its text, against
//     json::parse of that text plus a walk over its messages (target <= 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/front_output.hpp"
#include "agent/front_records.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/bench_support.hpp"

namespace {

using mvd::bench::Clock;
using mvd::bench::seconds;

// French-looking prose with accents and escapes-to-be, `bytes` long or a little more.
std::string prose(std::size_t bytes) {
  static const std::string words[] = {"le ", "modèle ", "répond ", "à ", "la ", "demande ", "avec ", "soin. "};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += words[(i * 7) % 8];
  return out;
}

std::string quoted(const std::string& s) {
  std::string out;
  mvd::json::append_escaped(out, s);
  return out;
}

const std::string& strict_answer() {
  static const std::string text =
      R"({"route":"TASK","reply":)" + quoted(prose(60 * 1024)) +
      R"(,"task_drafts":[{"task_type":"CODE_CHANGE","objective":"Corriger","preserve":["api"],"subtasks":["a","b"]}]})";
  return text;
}

void run_reply(benchmark::State& state, const std::string& text) {
  const std::string& reference = strict_answer();
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = mvd::json::parse(reference);
    benchmark::DoNotOptimize(v);
    const auto t1 = Clock::now();
    auto parsed = mvd::FrontModelOutput::parse_reply(text);
    if (!parsed.ok()) {
      state.SkipWithError("reply refused");
      break;
    }
    auto out = mvd::normalize_front_output(std::move(parsed).value(), mvd::InteractionMode::agent);
    benchmark::DoNotOptimize(out);
    const auto t2 = Clock::now();
    ref.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(seconds(t2 - t1));
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", ref);
}

void BM_reply_strict_64k(benchmark::State& state) { run_reply(state, strict_answer()); }
void BM_reply_lenient_64k(benchmark::State& state) {
  // Broken at the end: the strict reading fails late, then the reply is picked.
  static const std::string text = R"({"route":"TASK","reply":)" + quoted(prose(64 * 1024)) + R"(, "task_drafts": [oops)";
  run_reply(state, text);
}
void BM_reply_prose_64k(benchmark::State& state) {
  static const std::string text = prose(64 * 1024);
  run_reply(state, text);
}
BENCHMARK(BM_reply_strict_64k)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_reply_lenient_64k)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_reply_prose_64k)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_request_200x4k(benchmark::State& state) {
  const std::string content = prose(4096);
  std::string text = R"({"front_model":"qwen","coding_model":"qwen","num_ctx":32768,"mode":"agent","messages":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) text += ',';
    text += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") + R"(","content":)" + quoted(content) + "}";
  }
  text += R"(],"workspace":null,"app_context":{"app":{"version":"0.2.3"}},"work_effort":"balanced"})";
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = mvd::json::parse(text);
    std::size_t walked = 0;
    if (v.ok())
      if (const auto* messages = v->get("messages"))
        for (const auto& m : messages->as_array())
          if (const std::string* c = m.get_string("content")) walked += c->size();
    benchmark::DoNotOptimize(walked);
    const auto t1 = Clock::now();
    auto parsed = mvd::json::parse(text);
    auto request = mvd::FrontTurnRequest::from_command_arg(*parsed);
    if (!request.ok() || request->messages.size() != 200) {
      state.SkipWithError("request refused");
      break;
    }
    benchmark::DoNotOptimize(request);
    const auto t2 = Clock::now();
    ref.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(seconds(t2 - t1));
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", ref);
}
BENCHMARK(BM_request_200x4k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void line(const char* what, const char* bare, double target, benchmark::UserCounters c) {
  if (c.empty()) return;
  std::printf("%s: %.4f ms; %s: %.4f ms; ratio %.2f (target <= %.1f)\n", what, double(c["ours_ms"]), bare,
              double(c["bare_ms"]), double(c["ratio"]), target);
}

void print_summary(const mvd::bench::Runs& runs) {
  const char* bare = "json::parse of the 64 KB strict answer";
  line("strict 64 KB answer", bare, 1.5, runs.counters_of("BM_reply_strict_64k"));
  line("lenient 64 KB answer", bare, 3.0, runs.counters_of("BM_reply_lenient_64k"));
  line("64 KB prose", bare, 3.0, runs.counters_of("BM_reply_prose_64k"));
  line("request of 200 x 4 KB messages", "json::parse plus a walk", 1.5, runs.counters_of("BM_request_200x4k"));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
