// Load and save of a 10 MB conversation history, each beside the raw work on
// the same bytes in the same loop: reading the file whole, and writing it
// with write + fsync + rename. The load is what `conversations_load` answers
// the page (the loaded store's compact text, copied from the file); the load
// into values (the recovery merge's) is reported beside it. A save also
// reads and checks the history it replaces (it never replaces one that does
// not load). Reports the times and the ratios (targets: load <= 5, save <= 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "stores/conversation_store.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;
using mvd::json::Value;

// Conversations shaped as the page writes them, until the file has the size.
mvd::ConversationStore make_store(std::size_t target_bytes) {
  mvd::ConversationStore s;
  s.active_id = "chat_1700000000000_a1b2c3";
  std::size_t bytes = 0;
  for (std::size_t c = 0; bytes < target_bytes; ++c) {
    mvd::json::Array messages;
    for (int m = 0; m < 40; ++m) {
      mvd::json::Object msg;
      msg.set("id", Value("msg_" + std::to_string(c) + "_" + std::to_string(m)));
      msg.set("role", Value(m % 2 ? "assistant" : "user"));
      msg.set("content", Value("Voici la réponse n° " + std::to_string(m) +
                               " : il faut corriger le \"parseur\" du module, puis relancer les tests.\n"
                               "Étapes : lire src/main.cpp, appliquer le correctif, vérifier la sortie. " +
                               std::string(200, 'x')));
      msg.set("created_at_ms", Value(1700000000000ull + c * 1000 + m));
      msg.set("tokens", Value(123.5 + m));
      messages.push_back(Value(std::move(msg)));
    }
    mvd::json::Object conv;
    conv.set("conversation_id", Value("chat_" + std::to_string(1700000000000ull + c) + "_k3j9x0"));
    conv.set("title", Value("Conversation " + std::to_string(c)));
    conv.set("messages", Value(std::move(messages)));
    conv.set("open", Value(c % 3 == 0));
    conv.set("request_ids", Value(mvd::json::Array{Value("req-1"), Value("req-2")}));
    conv.set("composer_draft", Value(""));
    s.conversations.push_back(Value(std::move(conv)));
    if (c % 16 == 15) bytes = mvd::codec::to_pretty(s).size();
  }
  return s;
}

const mvd::ConversationStore& store_10mb() {
  static const mvd::ConversationStore store = make_store(10 * 1024 * 1024);
  return store;
}

void report(benchmark::State& state, std::size_t bytes, Clock::duration ours, Clock::duration raw) {
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ours_ms"] = seconds(ours) * 1e3 / n;
  state.counters["raw_ms"] = seconds(raw) * 1e3 / n;
  state.counters["ratio"] = seconds(ours) / seconds(raw);
}

// Times `load` on the history beside a raw read of the same file; `loaded`
// tells a right answer.
template <class Load, class Loaded>
void time_load(benchmark::State& state, Load load, Loaded loaded) {
  mvd::bench::BenchDir dir("mvd-conv-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path history = dir.path / "conversations.json";
  const std::string text = mvd::codec::to_pretty(store_10mb());
  if (!mvd::save_conversation_store(history, store_10mb())) std::abort();
  Clock::duration ours{}, raw{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto bytes = mvd::platform::read_regular_file(history);
    benchmark::DoNotOptimize(bytes);
    const auto t1 = Clock::now();
    auto r = load(history);
    const auto t2 = Clock::now();
    if (!r || !loaded(*r)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
    raw += t1 - t0;
    ours += t2 - t1;
    state.SetIterationTime(seconds(t2 - t1));
  }
  report(state, text.size(), ours, raw);
}

void BM_conversations_load_compact_10mb(benchmark::State& state) {
  const std::size_t size = mvd::codec::to_compact(store_10mb()).size();
  time_load(state, mvd::load_conversation_store_compact, [size](const std::string& t) { return t.size() == size; });
}
BENCHMARK(BM_conversations_load_compact_10mb)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_conversations_load_10mb(benchmark::State& state) {
  time_load(state, mvd::load_conversation_store, [](const mvd::ConversationStore& s) {
    return s.conversations.size() == store_10mb().conversations.size();
  });
}
BENCHMARK(BM_conversations_load_10mb)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_conversations_save_10mb(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-conv-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path history = dir.path / "conversations.json";
  const fs::path raw_target = dir.path / "raw.json";
  const std::string text = mvd::codec::to_pretty(store_10mb());
  if (!mvd::save_conversation_store(history, store_10mb())) std::abort();
  Clock::duration ours{}, raw{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    mvd::bench::bare_write_fsync_rename(raw_target, text);
    const auto t1 = Clock::now();
    auto r = mvd::save_conversation_store(history, store_10mb());
    const auto t2 = Clock::now();
    if (!r) state.SkipWithError(r.message().c_str());
    raw += t1 - t0;
    ours += t2 - t1;
    state.SetIterationTime(seconds(t2 - t1));
  }
  report(state, text.size(), ours, raw);
}
BENCHMARK(BM_conversations_save_10mb)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void line(const char* what, const char* raw, double target, benchmark::UserCounters c) {
  if (c.empty()) return;
  std::printf("%s of %.0f bytes: %.2f ms; raw %s: %.2f ms; ratio %.2f", what, double(c["bytes"]),
              double(c["ours_ms"]), raw, double(c["raw_ms"]), double(c["ratio"]));
  if (target > 0) std::printf(" (target <= %.2f)", target);
  std::printf("\n");
}

void print_summary(const mvd::bench::Runs& runs) {
  line("load (conversations_load)", "read whole", 5.0, runs.counters_of("BM_conversations_load_compact"));
  line("load into values (recovery merge)", "read whole", 0, runs.counters_of("BM_conversations_load_10mb"));
  line("save", "write+fsync+rename", 2.0, runs.counters_of("BM_conversations_save"));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
