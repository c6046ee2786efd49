// The tool loop's own cost per turn. One agent task of 16 turns (effort max,
// safe_auto), each turn a read_range of the next 20 lines of a real file,
// against the scripted agent model answering at once; the reference replays
// the 16 chat bodies the loop sent, as raw libcurl POSTs to the same
// stand-in with the same answers, in the same run. Reports loop time / raw
// time and the overhead per turn; target ratio <= 1.3.
// A second benchmark: one turn with a web_search against the SearXNG
// stand-in, against a direct GET of the same search address with the
// project's HTTP client, interleaved; target ratio <= 1.2.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/loop/tool_loop.hpp"
#include "app/task_control.hpp"
#include "models/context/role_context_table.hpp"
#include "net/http.hpp"
#include "peers/model_peers.hpp"
#include "peers/searxng_peer.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::test::AgentCall;
using mvd::test::AgentTurn;

// Sets the number of scripted turns, the length of the file they read and the count both sides
// must reach, so these stay in step.
constexpr int kTurns = 16;
constexpr const char* kModel = "bench-coder";

void push_turns(mvd::test::ScriptedAgentModel& model) {
  for (int i = 0; i < kTurns; ++i) {
    const std::string args = R"({"path":"src/app.js","start_line":)" + std::to_string(i * 20 + 1) +
                             R"(,"end_line":)" + std::to_string(i * 20 + 20) + "}";
    model.push(AgentTurn::tool_calls({AgentCall{"call_" + std::to_string(i + 1), "read_range", args}}));
  }
}

// Runs the whole loop once to capture its chat bodies, then times further loop runs against plain
// posts of those bodies. Both sides talk to the same scripted model, so what differs is the loop's
// own work around the requests.
void BM_loop_against_raw_posts(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-tool-loop-bench");
  const fs::path data = dir.path / "data";
  const fs::path work = dir.path / "work";
  fs::create_directories(data);
  fs::create_directories(work / "src");
  {
    std::ofstream app(work / "src/app.js");
    // Writes 340 lines, 20 more than the turns read, so the last range (301 to 320) still ends
    // inside the file.
    for (int i = 1; i <= kTurns * 20 + 20; ++i)
      app << "export function step" << i << "(x) { return x + " << i << "; } // line " << i << "\n";
    std::ofstream(work / "src/util.js") << "export const u = 1;\n";
  }
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_CHECKPOINT_DIR", (data / "checkpoints").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "no-runtime").c_str(), 1);
  ::unsetenv("MVD_RUNTIME_SELECTION_FILE");
  ::unsetenv("MVD_APPLY_SANDBOX");

  mvd::test::ScriptedAgentModel model;
  std::ofstream(data / "runtime-selection.json")
      << R"({"runtime_id":"openai-compatible","base_url":")" << model.base_url()
      << R"(","front_role":{"runtime_id":"openai-compatible","model_id":"front"},)"
      << R"("agent_role":{"runtime_id":"openai-compatible","model_id":")" << kModel << R"("}})";
  // The same figure is given as context_window in each run's input; change the two together.
  mvd::record_active_context(kModel, 131072);
  const std::string url = model.base_url() + "/v1/chat/completions";

  std::vector<std::string> bodies;
  std::size_t task = 0;
  auto run_loop = [&]() {
    // The chat count covers the model's whole life, so a run is judged by its growth from here.
    const std::size_t first = model.chat_count();
    push_turns(model);
    mvd::NativeLoopInput in;
    // The counter gives each run new request and task ids (bench-req-1, bench-req-2 and so on), as
    // all runs share one data folder and one checkpoint folder.
    in.request_id = "bench-req-" + std::to_string(++task);
    in.task_id = "bench-task-" + std::to_string(task);
    in.workspace = work.string();
    in.model = kModel;
    in.user_input = "Lis src/app.js bloc par bloc et résume chaque fonction.";
    in.autonomy = "safe_auto";
    in.context_window = 131072;
    in.context_window_measured = true;
    in.work_effort = 3;
    in.mode = 3;
    in.control = std::make_shared<mvd::TaskControl>();
    const mvd::GenerationSettings settings{"", 3};
    const mvd::NativeTaskEnd end = mvd::run_native_tool_loop(settings, in);
    // A run counts only if it used all 16 turns and sent exactly 16 chats; an early stop or an
    // extra request would make the replay an unequal comparison.
    return end.turns_used == kTurns && model.chat_count() - first == kTurns;
  };
  auto run_raw = [&]() {
    // Refuses to run until the bodies are captured; with none, the loop below would post nothing
    // and still report success.
    if (bodies.size() != kTurns) return false;
    // The posts are answered from the same script queue as the loop, so they need their own 16
    // turns.
    push_turns(model);
    for (const std::string& b : bodies)
      if (!mvd::bench::bare_post(url, b)) return false;
    return true;
  };
  // The first loop records the bodies the reference replays.
  if (!run_loop() || !model.violations().empty()) {
    mvd::bench::skip(state, "the loop did not run its 16 turns");
    return;
  }
  // Copies the bodies before any replay has been sent, so they come from the first loop alone.
  // Requests to other paths are left out, since only chats are replayed.
  for (const auto& r : model.peer().requests())
    if (r.path() == "/v1/chat/completions") bodies.push_back(r.body);
  mvd::bench::interleaved_median_ratio(state, "loop_ms", run_loop, "raw_ms", run_raw);
}
BENCHMARK(BM_loop_against_raw_posts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// Times a task with one web search against fetching the search address directly. The loop side
// also includes two model chats, one that asks for the search and one that answers.
void BM_web_search_turn_against_direct_get(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-tool-loop-web-bench");
  const fs::path data = dir.path / "data";
  const fs::path work = dir.path / "work";
  fs::create_directories(data);
  fs::create_directories(work);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_CHECKPOINT_DIR", (data / "checkpoints").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "no-runtime").c_str(), 1);
  ::setenv("MVD_PRIVACY_FILE", (data / "privacy.json").c_str(), 1);
  ::unsetenv("MVD_RUNTIME_SELECTION_FILE");

  mvd::test::ScriptedAgentModel model;
  mvd::test::SearxngPeer searxng;
  mvd::test::SearxngScript script;
  for (int i = 1; i <= 5; ++i)
    script.results.push_back({"https://example.org/" + std::to_string(i), "Titre " + std::to_string(i), "Extrait"});
  searxng.set_script(script);
  std::ofstream(data / "runtime-selection.json") << model.selection_json(kModel);
  std::ofstream(data / "web-search.json") << R"({"provider_id":"searxng","endpoint":")" << searxng.base_url()
                                          << R"(/"})";
  mvd::record_active_context(kModel, 131072);
  // Written by hand to match the query the model asks for below, with spaces as plus signs: "node
  // test runner" becomes node+test+runner. If one changes, the other must follow.
  const std::string search_url = searxng.base_url() + "/search?q=node+test+runner&format=json";

  std::size_t task = 0;
  auto run_loop = [&]() {
    const std::size_t before = searxng.http().request_count();
    // Two turns are queued for each run: the tool call, then a plain answer that ends the task.
    model.push(AgentTurn::tool_calls({AgentCall{"call_1", "web_search", R"({"query":"node test runner"})"}}));
    model.push(AgentTurn::answer("Sources trouvées."));
    mvd::NativeLoopInput in;
    in.request_id = "bench-web-req-" + std::to_string(++task);
    in.task_id = "bench-web-task-" + std::to_string(task);
    in.workspace = work.string();
    in.model = kModel;
    in.user_input = "Cherche un lanceur de tests pour node.";
    in.autonomy = "always_ask";
    in.context_window = 131072;
    in.context_window_measured = true;
    in.work_effort = 1;
    in.mode = 3;
    in.web_access = true;
    in.control = std::make_shared<mvd::TaskControl>();
    const mvd::NativeTaskEnd end = mvd::run_native_tool_loop(mvd::GenerationSettings{"", 1}, in);
    return searxng.http().request_count() == before + 1 && !end.tool_traces.empty() &&
           end.tool_traces[0].status == "ok";
  };
  auto run_get = [&]() {
    mvd::net::HttpRequest request;
    request.url = search_url;
    request.no_proxy = true;
    const mvd::net::HttpResult response = mvd::net::http_request(request);
    // The status is read only once the result is known to hold a response.
    return response.ok() && response->status == 200;
  };
  // A trial run before the measurement, so a broken setup is reported as skipped instead of being
  // timed.
  if (!run_loop()) {
    mvd::bench::skip(state, "the web search turn did not run");
    return;
  }
  mvd::bench::interleaved_median_ratio(state, "loop_ms", run_loop, "get_ms", run_get);
}
BENCHMARK(BM_web_search_turn_against_direct_get)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void print_summary(const mvd::bench::Runs& runs) {
  // Printed ahead of the other result because the early return below would otherwise drop this
  // line when only the web benchmark ran.
  if (auto web = runs.counters_of("BM_web_search_turn_against_direct_get"); !web.empty())
    std::printf("tool loop, one web_search turn (medians): loop %.2f ms, direct GET %.2f ms, ratio %.3f (target <= 1.2)\n",
                double(web["loop_ms"]), double(web["get_ms"]), double(web["ratio"]));
  auto loop = runs.counters_of("BM_loop_against_raw_posts");
  if (loop.empty()) return;
  const double ours = double(loop["loop_ms"]), raw = double(loop["raw_ms"]);
  // The overhead is the difference of the medians spread over the turns: 48 ms against 40 ms would
  // give 0.5 ms per turn.
  std::printf("tool loop, %d turns of read_range (medians): loop %.2f ms, raw POSTs of its bodies %.2f ms, ratio %.3f "
              "(target <= 1.3), overhead %.3f ms per turn\n",
              kTurns, ours, raw, double(loop["ratio"]), (ours - raw) / kTurns);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
