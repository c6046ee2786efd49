// The agent prompt's budgets over long conversations, each set against one
// bare pass counting the code points of the same texts, in the same loop:
// - the first prompt of a task whose 2,000-turn conversation (about 600 KB
//   of accented French) must mostly be dropped to fit a 16,384-token window;
// - 50 turns of the per-turn work (one agent turn and its tool result added,
//   then the window check, the usage refresh and the answer size) over a
//   conversation of 400 messages that the check keeps trimming.
// Target for both: ratio <= 2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "agent/tools/agent_prompt.hpp"
#include "support/bench_support.hpp"

namespace {

using mvd::bench::Clock;
using mvd::bench::seconds;

const char* const kWords[] = {"où",      "déjà",     "fenêtre",  "élève",   "ça",       "être",    "créé",
                              "modifié", "fichier",  "résultat", "à",       "côté",     "noël",    "naïf",
                              "garçon",  "hôpital",  "mémoire",  "ligne",   "contexte", "réponse", "tâche",
                              "vérifie", "problème", "erreur",   "main.rs", "après",    "règle",   "sûr"};

// A sentence-like text of about `bytes` bytes.
std::string french_text(std::mt19937& rng, std::size_t bytes) {
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (out.size() < bytes) {
    out += kWords[pick(rng)];
    out += out.size() % 7 == 0 ? ". " : " ";
  }
  return out;
}

// The bare work: one pass counting the code points of every text.
template <class Texts>
std::size_t count_code_points(const Texts& texts) {
  std::size_t n = 0;
  for (const std::string& t : texts)
    for (const char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void BM_assemble_2000_turns(benchmark::State& state) {
  std::mt19937 rng(11);
  mvd::NativeLoopInput input;
  std::size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    input.conversation.push_back({i % 2 == 0 ? "user" : "assistant", french_text(rng, 300)});
    bytes += input.conversation.back().content.size();
  }
  input.user_input = "Corrige la fenêtre de contexte dans main.rs, s'il te plaît.";
  input.pinned_context = french_text(rng, 400);
  const mvd::AgentWindow window{"measured", 16384, true};
  std::vector<std::string> texts;
  for (const auto& turn : input.conversation) texts.push_back(turn.content);
  texts.push_back(input.user_input);
  texts.push_back(input.pinned_context);

  std::size_t kept = 0;
  mvd::bench::interleaved_median_ratio(
      state, "assemble_ms",
      [&] {
        auto prompt = mvd::assemble_agent_messages(input, "You are MVD Native.", 1000, window);
        if (!prompt) return false;
        kept = prompt.value().messages.size();
        benchmark::DoNotOptimize(kept);
        return true;
      },
      "count_ms",
      [&] {
        benchmark::DoNotOptimize(count_code_points(texts));
        return true;
      });
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["kept_messages"] = static_cast<double>(kept);
}
BENCHMARK(BM_assemble_2000_turns)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_turn_checks_400_messages(benchmark::State& state) {
  std::mt19937 rng(5);
  mvd::AgentMessages start;
  start.push_back({"system", french_text(rng, 1200), {}, {}, {}});
  start.push_back({"user", french_text(rng, 300), {}, {}, {}});
  while (start.size() < 400) {
    start.push_back({"assistant", french_text(rng, 200), {}, {}, {}});
    start.push_back({"tool", french_text(rng, 1200), {}, {}, {}});
  }
  // The 50 agent turns the rounds add, drawn once.
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 0; i < 50; ++i) turns.emplace_back(french_text(rng, 200), french_text(rng, 1200));
  // A window whose budget the start just fills, so every added turn makes the
  // check drop the oldest agent turn.
  const std::uint32_t tool_tokens = 2000;
  const std::uint32_t window_tokens = start.total_tokens() * 5 / 4 + tool_tokens + 1024 + 8;
  const mvd::AgentWindow window{"measured", window_tokens, true};
  const mvd::ModelContext model{window_tokens, 0};
  const std::uint32_t prompt_count = 2;

  mvd::AgentMessages messages;
  mvd::AgentContextUsage usage = mvd::unmeasured_agent_context_usage();
  usage.parts.push_back({"tool_results", "Résultats d'outils", 0});
  std::size_t dropped = 0;
  std::vector<double> ours, bare;
  for (auto _ : state) {
    messages = start;
    double o = 0, r = 0;
    for (const auto& [assistant, tool] : turns) {
      auto t0 = Clock::now();
      messages.push_back({"assistant", assistant, {}, {}, {}});
      messages.push_back({"tool", tool, {}, {}, {}});
      const std::size_t before = messages.size();
      if (mvd::agent_context_overflow_message(messages, prompt_count, window, tool_tokens))
        return state.SkipWithError("the conversation should always fit after trimming");
      dropped += before - messages.size();
      mvd::update_tool_results_usage(usage, messages, prompt_count, window, tool_tokens);
      benchmark::DoNotOptimize(mvd::agent_output_budget(model, messages, tool_tokens));
      auto t1 = Clock::now();
      std::size_t n = 0;
      for (const mvd::OllamaMessage& m : messages.messages())
        for (const char c : m.content) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      benchmark::DoNotOptimize(n);
      auto t2 = Clock::now();
      o += seconds(t1 - t0);
      r += seconds(t2 - t1);
    }
    ours.push_back(o);
    bare.push_back(r);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "rounds_ms", ours, "count_ms", bare);
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["dropped_per_run"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_turn_checks_400_messages)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto a = runs.counters_of("BM_assemble_2000_turns");
  if (!a.empty())
    std::printf(
        "first prompt of 2,000 turns (%.0f bytes, %.0f messages kept): %.3f ms, code point pass %.3f ms, "
        "ratio %.2f (target <= 2)\n",
        double(a["bytes"]), double(a["kept_messages"]), double(a["assemble_ms"]), double(a["count_ms"]),
        double(a["ratio"]));
  auto t = runs.counters_of("BM_turn_checks_400_messages");
  if (!t.empty())
    std::printf(
        "50 turn checks over 400 messages (%.0f dropped per run): %.3f ms, code point passes %.3f ms, "
        "ratio %.2f (target <= 2)\n",
        double(t["dropped_per_run"]), double(t["rounds_ms"]), double(t["count_ms"]), double(t["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
