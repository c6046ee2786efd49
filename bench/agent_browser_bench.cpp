// The agent's browser tools in a real window (needs a display; run under
// xvfb-run -a). A scripted agent task that opens a loopback page, reads it,
// clicks its button and reads it again (the agent stand-in answers at once)
// against the same four operations sent as commands through the dispatcher
// (browser_open, browser_read, browser_act, browser_read), interleaved
// medians; target ratio <= 1.2 (the loop's intake, traces and redaction).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "agent/loop/tool_loop.hpp"
#include "app/data_dir.hpp"
#include "app/task_control.hpp"
#include "browser/embedded_browser.hpp"
#include "ipc/dispatcher.hpp"
#include "models/context/role_context_table.hpp"
#include "peers/model_peers.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"
#include "support/window_thread.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::test::AgentCall;
using mvd::test::AgentTurn;

// The selection file, the recorded context size and the loop's input all use this one name; change
// it here so that they stay in step.
constexpr const char* kModel = "bench-coder";

// The button is the page's only control, so both sides address it as element e1 without searching
// what the read returned. Clicking it changes the document title and loads no new page.
std::string button_page() {
  return "<!doctype html><html><head><title>Formulaire</title></head><body><p>Bienvenue sur la page.</p>"
         "<button onclick=\"document.title='Envoyé'\">Envoyer</button></body></html>";
}

// The browser commands through the real dispatcher, as the page sends them.
struct Commands {
  mvd::ipc::CommandRegistry registry;
  mvd::RunTime run_time;
  // Held by pointer so that it can be built after the commands are bound and destroyed before the
  // run time is shut down.
  std::unique_ptr<mvd::ipc::Dispatcher> dispatcher;
  Commands() {
    mvd::ipc::bind_browser_commands(registry, run_time);
    dispatcher = std::make_unique<mvd::ipc::Dispatcher>(registry, run_time);
  }
  ~Commands() {
    // The dispatcher was built on the registry and the run time, so it goes first, while both
    // still exist.
    dispatcher.reset();
    run_time.shutdown();
  }
  // The answer's value, or null when the command failed.
  mvd::json::Value call(const std::string& name, const std::string& args) {
    // Arguments that do not parse, a timeout, a refused command and an unreadable answer all come
    // back as null. A command that succeeds with a JSON null therefore looks like a failure to the
    // callers.
    auto parsed = mvd::json::parse(args);
    if (!parsed) return mvd::json::Value(nullptr);
    mvd::json::Value value = std::move(parsed).value();
    mvd::ipc::CommandCall c = mvd::ipc::command_call_from_json(name, &value);
    c.app = std::make_shared<mvd::ipc::AppHandle>();
    // The responder shares ownership of the promise: an answer that arrives after the wait below
    // has given up still finds a live promise, not a dead stack variable.
    auto answer = std::make_shared<std::promise<mvd::ipc::CommandAnswer>>();
    auto got = answer->get_future();
    c.responder = mvd::ipc::CommandResponder([answer](mvd::ipc::CommandAnswer a) { answer->set_value(std::move(a)); });
    dispatcher->dispatch_or_reject(std::move(c));
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return mvd::json::Value(nullptr);
    mvd::ipc::CommandAnswer a = got.get();
    if (!a.ok) return mvd::json::Value(nullptr);
    auto v = mvd::json::parse(a.json);
    return v ? std::move(v).value() : mvd::json::Value(nullptr);
  }
};

// Gives 0 when the value is no object or has no unsigned "generation"; the caller takes 0 to mean
// that the open failed.
std::uint64_t generation_of(const mvd::json::Value& state) {
  const mvd::json::Value* g = state.is_object() ? state.get("generation") : nullptr;
  return g && g->is_number() && g->as_number().is_u64() ? g->as_number().u64() : 0;
}

// Both timed closures end with this, whether their steps succeeded or not, so its cost falls on
// both sides and tabs do not pile up between rounds. An unknown id skips the view's close but
// still clears the registry.
void close_tab(const std::string& id) {
  auto found = mvd::browser::find_browser_tab(id);
  if (found && found->webview.host) found->webview.host->close(found->webview.view);
  auto r = mvd::browser::lock_browser_registry();
  r->tabs.erase(id);
  r->page_states.erase(id);
  // Drops every selection, not just this tab's, which suits a benchmark that works with one tab at
  // a time.
  r->selected_tabs.clear();
}

void BM_agent_task_against_commands(benchmark::State& state) {
  mvd::bench::WindowThread* w = mvd::bench::window();
  if (w == nullptr) return state.SkipWithError("no display: run under xvfb-run -a");
  mvd::bench::BenchDir dir("mvd-agent-browser-bench");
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
  mvd::ScopedDataDirOverride data_override(data);

  mvd::test::ScriptedAgentModel model;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first task runs.
  std::ofstream(data / "runtime-selection.json") << model.selection_json(kModel);
  mvd::record_active_context(kModel, 131072);
  const std::string page = button_page();
  mvd::test::ScriptedHttpPeer site;
  // The handler holds the page by reference; the string is declared before the server and so
  // outlives it.
  site.set_handler([&](const mvd::test::PeerRequest&) {
    mvd::test::PeerReply r = mvd::test::PeerReply::text(page);
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  const std::string url = site.base_url() + "/";
  Commands commands;

  std::size_t task = 0;
  auto run_task = [&]() {
    // The loop names its tab from the registry's counter.
    const std::string tab = "agent-" + std::to_string(mvd::browser::lock_browser_registry()->agent_tab_counter + 1);
    // The object is left open so that each call can add fields before the closing brace. With the
    // counter at 0 the tab is agent-1, the read gets {"tab_id":"agent-1"} and the click's ref is
    // agent-1-e1.
    const std::string on_tab = R"({"tab_id":")" + tab + R"(")";
    // All five turns are queued before the loop starts, so no call can depend on an earlier
    // result: the tab name is predicted and the click's generation is written as 1. The plain
    // answer at the end asks for no tool and closes the task.
    model.push(AgentTurn::tool_calls({AgentCall{"c1", "browser_open", R"({"url":")" + url + R"("})"}}));
    model.push(AgentTurn::tool_calls({AgentCall{"c2", "browser_read_page", on_tab + "}"}}));
    model.push(AgentTurn::tool_calls(
        {AgentCall{"c3", "browser_click", on_tab + R"(,"ref":")" + tab + R"(-e1","generation":1})"}}));
    model.push(AgentTurn::tool_calls({AgentCall{"c4", "browser_read_page", on_tab + "}"}}));
    model.push(AgentTurn::answer("La page dit bienvenue."));
    mvd::NativeLoopInput in;
    in.request_id = "bench-browser-req-" + std::to_string(++task);
    in.task_id = "bench-browser-task-" + std::to_string(task);
    in.workspace = work.string();
    in.model = kModel;
    in.user_input = "Ouvre " + url + " et clique sur le bouton Envoyer.";
    in.autonomy = "always_ask";
    in.context_window = 131072;
    in.context_window_measured = true;
    in.work_effort = 1;
    in.mode = 3;
    in.web_access = true;
    in.control = std::make_shared<mvd::TaskControl>();
    const mvd::NativeTaskEnd end = mvd::run_native_tool_loop(mvd::GenerationSettings{"", 1}, in);
    // Exactly four traces, all "ok", are required; a missing, extra or failed step fails the round
    // instead of giving a misleading time.
    bool ok = end.tool_traces.size() == 4;
    for (const mvd::ToolTrace& t : end.tool_traces) ok = ok && t.status == "ok";
    close_tab(tab);
    return ok;
  };
  std::size_t opened = 0;
  auto run_commands = [&]() {
    // Here the caller names the tab, a new one each round: bench-cmd-1, then bench-cmd-2.
    const std::string tab = "bench-cmd-" + std::to_string(++opened);
    const std::string on_tab = R"({"tabId":")" + tab + R"(")";
    const mvd::json::Value state =
        commands.call("browser_open", on_tab + R"(,"profileId":"bench","url":")" + url + R"("})");
    // The && chain stops at the first failure, so later commands are not sent to a tab that did
    // not open. Unlike the scripted task, the click below takes its generation from the open's
    // answer.
    bool ok = generation_of(state) != 0 && !commands.call("browser_read", on_tab + "}").is_null();
    ok = ok && !commands
                    .call("browser_act", on_tab + R"(,"generation":)" + std::to_string(generation_of(state)) +
                                             R"(,"action":"click","reference":")" + tab + R"(-e1"})")
                    .is_null();
    ok = ok && !commands.call("browser_read", on_tab + "}").is_null();
    close_tab(tab);
    return ok;
  };
  // One untimed round of each side comes first: a broken setup is skipped with its reason, and
  // first-use costs stay out of the medians.
  if (!run_task()) return mvd::bench::skip(state, "the agent task did not run its four browser steps");
  if (!run_commands()) return mvd::bench::skip(state, "the four commands did not answer");
  mvd::bench::interleaved_median_ratio(state, "task_ms", run_task, "commands_ms", run_commands);
}
// Each iteration runs both sides, so the loop's own clock would mix them; manual time lets the
// measured figure be reported instead.
BENCHMARK(BM_agent_task_against_commands)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_agent_task_against_commands");
  // Without counters for this benchmark there is nothing to report. The name and keys must match
  // those used at registration and in the ratio call.
  if (c.empty()) return;
  std::printf("agent browser task, open read click read (medians): task %.2f ms, commands %.2f ms, ratio %.3f "
              "(target <= 1.2)\n",
              double(c["task_ms"]), double(c["commands_ms"]), double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) {
  const int code = mvd::bench::run_with_summary(argc, argv, print_summary);
  // _Exit runs no destructors or exit handlers and may leave stdio unflushed, so a summary still
  // buffered, as when output goes to a pipe, could be lost without this.
  std::fflush(stdout);
  std::_Exit(code);  // the window thread and its web processes end with the process
}
