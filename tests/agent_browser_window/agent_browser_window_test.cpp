// The agent's browser steps as the tool loop runs them, against real tab
// views in a window of this process (run under with-xvfb): the scripted agent
// model, and loopback pages that report clicks and cookies to their peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/loop/tool_loop.hpp"
#include "agent/tasks/task_registry.hpp"
#include "app/data_dir.hpp"
#include "browser/agent_browser_tool/agent_browser_tool.hpp"
#include "browser/embedded_browser.hpp"
#include "models/context/role_context_table.hpp"
#include "peers/model_peers.hpp"
#include "peers/scripted_http_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/window_thread.hpp"

namespace mvd {
namespace {

using test::AgentCall;
using test::AgentTurn;

// The same name goes into the runtime selection file, the recorded context and each run's input,
// so the three agree on one model.
constexpr std::string_view kModel = "coder-7b";

// Assigning headers replaces whatever text() had put there. The explicit UTF-8 charset matters for
// the accented text in the cookie page.
test::PeerReply html(const std::string& title, const std::string& body) {
  test::PeerReply r = test::PeerReply::text("<!doctype html><html><head><title>" + title + "</title></head><body>" + body +
                                            "</body></html>");
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

// Gives each test its own data folder, environment, scripted model and loopback site, so a test
// only queues model turns, calls run() and then reads the traces and the site's requests. The
// browser registry is reached through free functions and outlives the fixture, which is why the
// destructor empties it.
class AgentStepsInWindow : public ::testing::Test {
 protected:
  // The override takes its path from `data`, which works because `data` is declared earlier and so
  // is already built; the override is also destroyed before that folder.
  AgentStepsInWindow() : data_override_(data.path()) {
    env.set("MVD_DATA_DIR", data.path().string())
        .set("LOCALAPPDATA", (data / "localappdata").string())
        .set("MVD_CHECKPOINT_DIR", (data / "checkpoints").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string())
        .set("MVD_PRIVACY_FILE", (data / "privacy.json").string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_LOCAL_RUNTIME_FILE")
        .unset("MVD_APPLY_SANDBOX");
    test::write_file(data / "runtime-selection.json", model.selection_json(kModel));
    record_active_context(kModel, 16384);
    // Three kinds of answer: /set hands out the session cookie, /clicked is the trace a button
    // press leaves, and every other path, /form and /check included, gets the page with the
    // button.
    site.set_handler([](const test::PeerRequest& r) {
      if (r.path() == "/set") {
        test::PeerReply p = html("Cookie", "<p>Cookie posé.</p>");
        p.headers.emplace_back("Set-Cookie", "session=utilisateur; Path=/");
        return p;
      }
      if (r.path() == "/clicked") return test::PeerReply::text("ok");
      return html("Formulaire", "<p>Bienvenue sur le formulaire.</p>"
                                "<button onclick=\"fetch('/clicked')\">Envoyer</button>");
    });
  }
  ~AgentStepsInWindow() override {
    // The ids are copied under the lock and the lock is dropped before any view is closed, so no
    // host runs its close while this thread holds the registry.
    std::vector<std::string> ids;
    {
      auto r = browser::lock_browser_registry();
      for (const auto& [id, tab] : r->tabs) ids.push_back(id);
    }
    for (const std::string& id : ids) {
      auto found = browser::find_browser_tab(id);
      if (found && found->webview.host) found->webview.host->close(found->webview.view);
    }
    // Clearing comes after the closing loop, which still needs the entries to find each view.
    // Putting the counter back to 0 lets the next test predict agent tab ids from a known start.
    auto r = browser::lock_browser_registry();
    r->tabs.clear();
    r->page_states.clear();
    r->selected_tabs.clear();
    r->agent_tab_counter = 0;
  }

  // Runs one user request through the tool loop to its end. The model turns must already be
  // queued, and the browser tools need web_access.
  NativeTaskEnd run(const std::string& user_input) {
    NativeLoopInput in;
    // The request id changes with each run (req-window-1, then req-window-2) while the task id
    // stays the same.
    in.request_id = "req-window-" + std::to_string(++runs_);
    in.task_id = "t-window";
    in.workspace = work.path().string();
    in.model = std::string(kModel);
    in.user_input = user_input;
    in.autonomy = "always_ask";
    in.context_window = 16384;
    in.context_window_measured = true;
    in.work_effort = 1;
    in.mode = 3;
    in.web_access = true;
    // The guard must stay alive until the loop returns, since the loop works with the control
    // taken from it.
    TaskRegistrationGuard task = register_evaluation_task(in.request_id, in.task_id);
    in.control = task.control();
    return run_native_tool_loop(GenerationSettings{"", in.work_effort}, in);
  }
  // Counts over everything the site has received since the fixture was built, so a test that runs
  // twice has to compare with an earlier count.
  std::size_t requests_to(std::string_view path) const {
    const auto all = site.requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path() == path; }));
  }
  // Returns the first trace of that tool, or null if it was not called. The pointer leads into
  // `end` and is valid only as long as `end` is.
  static const ToolTrace* trace(const NativeTaskEnd& end, std::string_view tool) {
    for (const ToolTrace& t : end.tool_traces)
      if (t.tool == tool) return &t;
    return nullptr;
  }

  int runs_ = 0;
  test::TempDir data;
  test::TempDir work;
  test::ScopedEnv env;
  test::ScriptedAgentModel model;
  test::ScriptedHttpPeer site;

 private:
  ScopedDataDirOverride data_override_;
};

// The scripted model asks for the same click in both passes; only the user's sentence differs. The
// click must go through when the user asked for it and be rejected when the user only asked to
// read.
TEST_F(AgentStepsInWindow, OpensReadsAndClicksOnlyWhenAsked) {
  if (bench::window() == nullptr) GTEST_SKIP() << "no display";
  const std::string url = site.base_url() + "/form";
  for (const bool asked : {true, false}) {
    // The turns are written before the tab exists, so its id is worked out in advance: a counter
    // at 0 gives agent-1, and the button's reference below becomes agent-1-e1.
    const std::string tab = "agent-" + std::to_string(browser::lock_browser_registry()->agent_tab_counter + 1);
    const std::size_t clicks_before = requests_to("/clicked");
    model.push(AgentTurn::tool_calls({AgentCall{"c1", "browser_open", R"({"url":")" + url + R"("})"}}));
    model.push(AgentTurn::tool_calls({AgentCall{"c2", "browser_read_page", R"({"tab_id":")" + tab + R"("})"}}));
    model.push(AgentTurn::tool_calls(
        {AgentCall{"c3", "browser_click", R"({"tab_id":")" + tab + R"(","ref":")" + tab + R"(-e1","generation":1})"}}));
    model.push(AgentTurn::tool_calls({AgentCall{"c4", "browser_read_page", R"({"tab_id":")" + tab + R"("})"}}));
    model.push(AgentTurn::answer("La page dit bienvenue."));
    const NativeTaskEnd end = run(asked ? "Ouvre " + url + " et clique sur Envoyer." : "Ouvre " + url + " et lis-la.");
    ASSERT_NE(trace(end, "browser_open"), nullptr);
    EXPECT_EQ(trace(end, "browser_open")->status, "ok") << trace(end, "browser_open")->note;
    // The script reads the page twice; this is the first read, made before the click.
    const ToolTrace* read = trace(end, "browser_read_page");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->status, "ok") << read->note;
    EXPECT_NE(read->excerpt.find("Bienvenue sur le formulaire."), std::string::npos) << read->excerpt;
    const ToolTrace* click = trace(end, "browser_click");
    ASSERT_NE(click, nullptr);
    if (asked) {
      EXPECT_EQ(click->status, "ok") << click->note;
      // The page's fetch reaches the site on its own time after the click step has ended, so this
      // polls for up to 600 × 50 ms, or 30 seconds.
      for (int i = 0; i < 600 && requests_to("/clicked") == clicks_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(requests_to("/clicked"), clicks_before + 1);
    } else {
      EXPECT_EQ(click->status, "rejected");
      // An absence cannot be polled for: the pause gives a click that wrongly went through time to
      // arrive before the count is compared.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(requests_to("/clicked"), clicks_before);
    }
  }
}

// First shows that the profile really stores the cookie and sends it back from a second user tab,
// then has the agent open the same address. Without that first half, a missing cookie in the
// agent's request would prove nothing.
TEST_F(AgentStepsInWindow, TheAgentsTabSendsNoneOfTheUsersCookies) {
  bench::WindowThread* w = bench::window();
  if (w == nullptr) GTEST_SKIP() << "no display";
  auto profile = browser::agent_browser_profile();
  ASSERT_TRUE(profile.ok()) << profile.message();
  // The user's own tab of the same profile sets a cookie and sends it back.
  auto opened = browser::open_browser_tab(w->host, "tab-user", *profile,
                                          *browser::check_browser_address(site.base_url() + "/set"));
  ASSERT_TRUE(opened.ok()) << opened.message();
  // The /set answer must have been received before the second tab opens, or that tab could ask for
  // /check without the cookie.
  ASSERT_TRUE(browser::wait_navigation_settled("tab-user", opened->generation).confirmed);
  auto again = browser::open_browser_tab(w->host, "tab-user-2", *profile,
                                         *browser::check_browser_address(site.base_url() + "/check"));
  ASSERT_TRUE(again.ok()) << again.message();
  ASSERT_TRUE(browser::wait_navigation_settled("tab-user-2", again->generation).confirmed);
  for (int i = 0; i < 200 && requests_to("/check") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly one request here fixes the order of the list compared at the end: the user's request
  // first, the agent's second.
  ASSERT_EQ(requests_to("/check"), 1u);

  model.push(AgentTurn::tool_calls(
      {AgentCall{"c1", "browser_open", R"({"url":")" + site.base_url() + R"(/check"})"}}));
  model.push(AgentTurn::answer("Ouvert."));
  const NativeTaskEnd end = run("Ouvre " + site.base_url() + "/check.");
  ASSERT_NE(trace(end, "browser_open"), nullptr);
  EXPECT_EQ(trace(end, "browser_open")->status, "ok") << trace(end, "browser_open")->note;
  std::vector<std::string> cookies;
  for (const auto& r : site.requests())
    if (r.path() == "/check") cookies.push_back(r.header("Cookie").value_or(""));
  // Comparing the whole list also fails if /check was loaded more than once by either side.
  EXPECT_EQ(cookies, (std::vector<std::string>{"session=utilisateur", ""}));
}

}  // namespace
}  // namespace mvd
