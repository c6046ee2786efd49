// Front turn reading costs, each beside a bare reference measured in the
// same loop:
//   - parse_reply + normalize_front_output of a 64 KB answer, as strict JSON
//     (target <= 1.5), broken JSON read leniently and plain prose (targets
//     <= 3), against json::parse of the 64 KB strict answer;
//   - a FrontTurnRequest of 200 messages of 4 KB read from its text, against
//     json::parse of that text plus a walk over its messages (target <= 1.5);
//   - a whole front turn through mvd-ipc against one llama-server (fixed
//     seed) as the OpenAI-compatible runtime, against the same chat body
//     (captured once at a recording stand-in) POSTed to that server
//     directly; a round counts only when both answers used the same
//     completion tokens (target <= 1.1). Needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "models/capability/capability_cache.hpp"
#include "peers/model_peers.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

#include "agent/front/front_output.hpp"
#include "agent/front/front_records.hpp"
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
  // Adds whole words, so the text does not end inside a UTF-8 character. The longest words take 8
  // bytes, so it runs at most 7 bytes over.
  for (std::size_t i = 0; out.size() < bytes; ++i) out += words[(i * 7) % 8];
  return out;
}

// The surrounding quotes have to come from append_escaped, because callers paste the result
// straight after a colon.
std::string quoted(const std::string& s) {
  std::string out;
  mvd::json::append_escaped(out, s);
  return out;
}

const std::string& strict_answer() {
  // Built once and kept, so neither the prose nor its escaping is repeated in timed code. The 60
  // KB reply and the fields around it stay a little under 64 KB.
  static const std::string text =
      R"({"route":"TASK","reply":)" + quoted(prose(60 * 1024)) +
      R"(,"task_drafts":[{"task_type":"CODE_CHANGE","objective":"Corriger","preserve":["api"],"subtasks":["a","b"]}]})";
  return text;
}

// Whatever text is read, the reference parses the strict answer, so the ratios of the three reply
// benchmarks share one denominator and can be compared with each other.
void run_reply(benchmark::State& state, const std::string& text) {
  const std::string& reference = strict_answer();
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = mvd::json::parse(reference);
    benchmark::DoNotOptimize(v);
    // One time stamp ends the reference and starts our side. The parsed value v lives until the
    // end of the iteration, so freeing it falls into neither span.
    const auto t1 = Clock::now();
    auto parsed = mvd::FrontModelOutput::parse_reply(text);
    // The lenient and prose texts must be accepted too; a refusal would end early and look fast,
    // so it stops the benchmark with an error.
    if (!parsed.ok()) {
      state.SkipWithError("reply refused");
      break;
    }
    // Moves the parsed output on, so the measured time holds no extra copy of the 64 KB reply.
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
  // Static, because the library may call this function several times while it looks for an
  // iteration count that fills the minimum time.
  static const std::string text = prose(64 * 1024);
  run_reply(state, text);
}
BENCHMARK(BM_reply_strict_64k)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_reply_lenient_64k)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_reply_prose_64k)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_request_200x4k(benchmark::State& state) {
  const std::string content = prose(4096);
  std::string text = R"({"front_model":"qwen","coding_model":"qwen","num_ctx":32768,"mode":"agent","messages":[)";
  // User and assistant alternate, starting with the user, and the comma goes before each message
  // but the first, which keeps the array valid JSON.
  for (int i = 0; i < 200; ++i) {
    if (i) text += ',';
    text += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") + R"(","content":)" + quoted(content) + "}";
  }
  text += R"(],"workspace":null,"app_context":{"app":{"version":"0.2.3"}},"work_effort":"balanced"})";
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = mvd::json::parse(text);
    // The walk touches the content of each message, as any reader of the request must, and its sum
    // of at least 819200 bytes is handed to DoNotOptimize so the loop is not removed.
    std::size_t walked = 0;
    if (v.ok())
      if (const auto* messages = v->get("messages"))
        for (const auto& m : messages->as_array())
          if (const std::string* c = m.get_string("content")) walked += c->size();
    benchmark::DoNotOptimize(walked);
    const auto t1 = Clock::now();
    // The text is parsed again here, so our side pays for parsing as well as for building the
    // request. The ratio then shows what the typed reading adds.
    auto parsed = mvd::json::parse(text);
    auto request = mvd::FrontTurnRequest::from_command_arg(*parsed);
    // Checking for 200 messages keeps a reading that dropped some from passing as a faster one.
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

// --- a whole turn -------------------------------------------------------------

std::uint64_t completion_tokens(const mvd::json::Value& answer) {
  const mvd::json::Value* usage = answer.get("usage");
  const mvd::json::Value* n = usage ? usage->get("completion_tokens") : nullptr;
  // A missing or unsuitable count becomes the largest 64-bit value, which does not match a real
  // count, so such a round is dropped instead of compared.
  return n && n->is_number() && n->as_number().is_u64() ? n->as_number().u64() : ~0ull;
}

void select_runtime(const std::filesystem::path& data, const std::string& base) {
  const std::string bound = R"({"runtime_id":"openai-compatible","model_id":"tiny"})";
  mvd::test::write_file(data / "runtime-selection.json", R"({"runtime_id":"openai-compatible","base_url":")" + base +
                                                             R"(","front_role":)" + bound + R"(,"agent_role":)" +
                                                             bound + "}");
  // The outcome is recorded under the same base URL as the selection, so each of the two servers
  // gets its own entry.
  const mvd::CapabilityOutcome able{"", true, false, false, false, false, true, false, false};
  (void)mvd::record_capability_outcome(mvd::model_capability_cache_path(),
                                       mvd::RuntimeStore::make("openai-compatible", "", "", base, std::nullopt), "tiny",
                                       able);
}

void BM_front_turn_ipc(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-front-turn-bench");
  // Data and settings live in the temporary folder. The environment is changed before the tool
  // starts, because a child process receives its copy at that moment.
  const std::filesystem::path data = dir.path / "data";
  std::filesystem::create_directories(data);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::unsetenv("MVD_RUNTIME_SELECTION_FILE");
  ::unsetenv("MVD_MODEL_CAPABILITY_CACHE");
  // Sampled answers of a few words that end, the same ones for the fixed
  // seed: a turn measures the program's part, not a long generation.
  mvd::test::TinyModelSpec spec;
  spec.end_logit_gap = mvd::test::kEndingLogitGap;
  spec.context_length = 32768;  // the byte vocabulary spends a token per character of the prompt
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf", spec);
  // Chosen first, since the server's command line, the health check, the runtime's base URL and
  // the direct client all need the same port.
  const auto port = *mvd::free_loopback_port();
  // One slot and a fixed seed make the two sides' answers comparable. The context of 16384 equals
  // num_ctx in the turn, and the alias is the model name that the requests use.
  mvd::test::ServerGroup llama({server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port),
                                "-c", "16384", "-np", "1", "-t", "2", "-ngl", "0", "--seed", "42", "--alias", "tiny"},
                               dir.path / "server.log");
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  // Loading the model takes a while, so this asks every 50 ms for up to 120 seconds. It gives up
  // at once if the process has died, instead of waiting out the limit.
  while (!mvd::loopback_get(port, "/health").has_value()) {
    if (Clock::now() > deadline || !llama.alive()) {
      mvd::bench::skip(state, "llama-server never became ready");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string llama_base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  // One line of text, sent unchanged in each round, so our side asks for the same work every time.
  const std::string turn = R"({"id":1,"cmd":"front_turn","args":{"request":{"front_model":"tiny","coding_model":"tiny",)"
                           R"("num_ctx":16384,"mode":"ask","messages":[{"role":"user","content":"Bonjour, qui es-tu ?"}],)"
                           R"("workspace":null,"app_context":null}}})";

  // The body, captured once at a recording stand-in.
  auto recorder = mvd::test::start_openai_peer();
  select_runtime(data, recorder->base_url() + "/v1");
  mvd::test::LineProcess tool({MVD_IPC_TOOL});
  (void)tool.ask(turn, 120000);
  // The answer to that turn does not matter, only what was sent. The last request is taken and its
  // path checked, since a turn may also send requests other than the chat itself.
  const auto seen = recorder->requests();
  if (seen.empty() || seen.back().path() != "/v1/chat/completions") {
    mvd::bench::skip(state, "no chat request reached the recording stand-in");
    return;
  }
  const std::string body = seen.back().body;
  // The tool is already running, so the measurement relies on it taking up the new selection at
  // its next turn.
  select_runtime(data, llama_base);

  httplib::Client direct("127.0.0.1", port);
  // The same 120 seconds that ask() is given for a turn, so neither side gives up earlier than the
  // other.
  direct.set_read_timeout(120, 0);
  std::uint64_t ours_tokens = 0, bare_tokens = 0;
  std::size_t dropped = 0;
  std::vector<double> ours_s, bare_s;
  bool ours_first = false;
  for (auto _ : state) {
    double o = 0, b = 0;
    bool failed = false;
    std::string why;
    for (int side = 0; side < 2; ++side) {
      // With ours_first false, side 0 is the direct request and side 1 the turn; with true it is
      // the reverse. The flag flips after each round, so neither side keeps the advantage of
      // running second on a server that has just seen the prompt.
      const bool run_ours = (side == 0) == ours_first;
      const auto t0 = Clock::now();
      if (run_ours) {
        // No answer in time becomes an empty string, which fails the search for "ok":true below
        // and ends the benchmark with a message.
        const std::string answer = tool.ask(turn, 120000).value_or("");
        // The clock stops before the answer is searched, so this check is not charged to the turn.
        o = mvd::bench::seconds(Clock::now() - t0);
        const auto at = answer.find("\"completion_tokens\":");
        if (answer.find("\"ok\":true") == std::string::npos || at == std::string::npos) {
          failed = true;
          why = "the turn: " + answer.substr(0, 300);
        }
        // The searched key with its quotes and colon is 20 characters long, so the number starts
        // at at + 20 and strtoull stops at the first non-digit: "completion_tokens":37, gives 37.
        // After a failure, at may be npos, so no pointer is formed from it.
        ours_tokens = failed ? 0 : std::strtoull(answer.c_str() + at + 20, nullptr, 10);
      } else {
        auto reply = direct.Post("/v1/chat/completions", body, "application/json");
        // Stopped before the reply is parsed, because reading the token count is bookkeeping and
        // not part of the direct request.
        b = mvd::bench::seconds(Clock::now() - t0);
        if (!reply || reply->status != 200) {
          failed = true;
          why = "the direct request: " + (reply ? reply->body.substr(0, 300) : std::string("no answer"));
        }
        if (!failed) {
          auto parsed = mvd::json::parse(reply->body);
          bare_tokens = parsed.ok() ? completion_tokens(parsed.value()) : 0;
        }
      }
    }
    ours_first = !ours_first;
    // A failure on either side ends the whole benchmark. It is not treated like a dropped round,
    // since it points at the setup and not at chance.
    if (failed) {
      state.SkipWithError(why.c_str());
      return;
    }
    // With unequal token counts the two sides generated answers of different length, and the
    // difference would hide the program's own cost. Neither time is kept, so the two lists stay
    // paired round by round.
    if (ours_tokens != bare_tokens) {
      ++dropped;
      continue;
    }
    ours_s.push_back(o);
    bare_s.push_back(b);
    state.SetIterationTime(o);
  }
  // If each round was dropped there is nothing to take a median of, so an error is reported in
  // place of a ratio.
  if (ours_s.empty()) {
    state.SkipWithError("no round gave equal completion tokens");
    return;
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours_s, "bare_ms", bare_s);
  // After a complete run, kept and dropped add up to the 24 rounds; a small kept count means the
  // median rests on few samples.
  state.counters["kept"] = static_cast<double>(ours_s.size());
  state.counters["dropped"] = static_cast<double>(dropped);
}
// An even number of rounds lets each side go first 12 times.
BENCHMARK(BM_front_turn_ipc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(24);

void line(const char* what, const char* bare, double target, benchmark::UserCounters c) {
  if (c.empty()) return;
  std::printf("%s: %.4f ms; %s: %.4f ms; ratio %.2f (target <= %.1f)\n", what, double(c["ours_ms"]), bare,
              double(c["bare_ms"]), double(c["ratio"]), target);
}

// The three reply lines name the same reference because run_reply measures them all against it.
void print_summary(const mvd::bench::Runs& runs) {
  const char* bare = "json::parse of the 64 KB strict answer";
  line("strict 64 KB answer", bare, 1.5, runs.counters_of("BM_reply_strict_64k"));
  line("lenient 64 KB answer", bare, 3.0, runs.counters_of("BM_reply_lenient_64k"));
  line("64 KB prose", bare, 3.0, runs.counters_of("BM_reply_prose_64k"));
  line("request of 200 x 4 KB messages", "json::parse plus a walk", 1.5, runs.counters_of("BM_request_200x4k"));
  line("front_turn through mvd-ipc", "the same body POSTed to llama-server", 1.1, runs.counters_of("BM_front_turn_ipc"));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
