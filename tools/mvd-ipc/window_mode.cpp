/*
 * Runs the window shell while a reader thread feeds it requests from standard input, with answers
 * and browser events both going to standard output. The hooks filled in run_window do the wiring:
 * once the window is ready, the registered browser host is wrapped so that its events are echoed,
 * and then the reader starts. The line driver is handed answer_locally for the tool's own
 * requests, next to the dispatcher. When the input ends, the reader queues the window's
 * destruction on the GTK main loop and run_window joins it.
 */
#include "window_mode.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "browser/embedded_browser.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/line_driver.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "shell/window_shell.hpp"
#include "start/app_start.hpp"

namespace mvd::tools {
namespace {

// The window's own host, with every browser event also written as a line.
class EchoingHost final : public browser::BrowserHost {
 public:
  // Shares ownership of the wrapped host. Apart from emit, each override passes its arguments on
  // and returns the inner result unchanged.
  explicit EchoingHost(std::shared_ptr<browser::BrowserHost> inner) : inner_(std::move(inner)) {}
  bool has_main_window() const override { return inner_->has_main_window(); }
  Result<browser::ViewId> create_view(browser::TabViewSpec spec) override { return inner_->create_view(std::move(spec)); }
  Result<void> load(browser::ViewId v, std::string url) override { return inner_->load(v, std::move(url)); }
  Result<void> place(browser::ViewId v, double x, double y, double w, double h) override {
    return inner_->place(v, x, y, w, h);
  }
  void hide(browser::ViewId v) override { inner_->hide(v); }
  void close(browser::ViewId v) override { inner_->close(v); }
  void set_visible(browser::ViewId v, bool on) override { inner_->set_visible(v, on); }
  void run_script(browser::ViewId v, std::string s, browser::ViewAnswer a) override {
    inner_->run_script(v, std::move(s), std::move(a));
  }
  void snapshot(browser::ViewId v, browser::ViewAnswer a) override { inner_->snapshot(v, std::move(a)); }
  void snapshot_main_view(double x, double y, double w, double h, browser::ViewAnswer a) override {
    inner_->snapshot_main_view(x, y, w, h, std::move(a));
  }
  void set_local_only(bool on) override { inner_->set_local_only(on); }
  void emit(std::string event, std::string payload) override {
    // A payload that parses is nested as JSON, otherwise it is kept as a string: {"a":1} gives
    // "payload":{"a":1}, while a bare oops gives "payload":"oops".
    auto parsed = json::parse(payload);
    json::Object line;
    line.set("event", json::Value(event));
    line.set("payload", parsed.ok() ? std::move(parsed).value() : json::Value(payload));
    std::string text = json::to_compact(json::Value(std::move(line))) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);  // one call: lines never interleave
    std::fflush(stdout);
    // The moves wait until here because the line above is built from copies of both strings. The
    // event is written out before the inner host receives it.
    inner_->emit(std::move(event), std::move(payload));
  }

 private:
  std::shared_ptr<browser::BrowserHost> inner_;
};

// The test tool's own requests for what no command of the page offers
// alone: {"cmd":"browser:script","args":{"tabId":..,"script":..}} runs a page script
// in the tab, {"cmd":"browser:capture","args":{"tabId":..,"image":bool}} captures it,
// {"cmd":"browser:agent_open","args":{"tabId":..,"profileId":..,"url":..}} opens a tab for the agent.
std::optional<ipc::CommandAnswer> answer_locally(std::string_view cmd, const json::Value& request) {
  // An empty optional marks a command that is not one of these three; a failure of one of them is
  // an answer with ok false.
  if (cmd != "browser:script" && cmd != "browser:capture" && cmd != "browser:agent_open") return std::nullopt;
  static const json::Value kNone(nullptr);
  const json::Value* given = request.get("args");
  // Absent args, or args that are not an object, become a null value, so the tab id below is then
  // treated as missing.
  const json::Value& args = given != nullptr && given->is_object() ? *given : kNone;
  const std::string* tab = args.is_object() ? args.get_string("tabId") : nullptr;
  if (cmd == "browser:agent_open") {
    // A tab as the agent opens one: in the profile's own folder apart from the user's.
    const std::string* profile = args.is_object() ? args.get_string("profileId") : nullptr;
    const std::string* url = args.is_object() ? args.get_string("url") : nullptr;
    auto address = browser::check_browser_address(url ? *url : "");
    auto app = browser::browser_app_handle();
    auto id = browser::validate_browser_tab_id(tab ? *tab : "");
    if (!address || !app || !id) {
      // All three checks have already run; the first failure in the order address, app, id is the
      // one reported. With both a bad address and a bad id, the caller sees the address message.
      const std::string why = !address ? address.message() : !app ? app.message() : id.message();
      return ipc::CommandAnswer{false, json::to_compact(json::Value(why))};
    }
    auto opened = browser::open_browser_tab(*app, *id, profile ? *profile : "", *address, browser::TabOpener::Agent);
    if (!opened) return ipc::CommandAnswer{false, json::to_compact(json::Value(opened.message()))};
    // The generation returned by the opening ties the wait to this navigation, and the answer is
    // held until that wait returns.
    return ipc::CommandAnswer{true, browser::wait_navigation_settled(*id, opened->generation).to_json()};
  }
  auto found = browser::find_browser_tab(tab ? *tab : "");
  if (!found) return ipc::CommandAnswer{false, json::to_compact(json::Value(found.message()))};
  if (cmd == "browser:script") {
    const std::string* script = args.get_string("script");
    auto answer = browser::run_page_script(found->webview, script ? *script : "");
    if (!answer) return ipc::CommandAnswer{false, json::to_compact(json::Value(answer.message()))};
    return ipc::CommandAnswer{true, json::to_compact(json::Value(*answer))};
  }
  const json::Value* image = args.get("image");
  // Only a JSON true asks for the image; 1, "true" or a missing member count as false.
  auto summary = browser::capture_tab_summary(found->webview, image != nullptr && image->is_bool() && image->as_bool());
  if (!summary) return ipc::CommandAnswer{false, json::to_compact(json::Value(summary.message()))};
  return ipc::CommandAnswer{true, json::to_compact(*summary)};
}

}  // namespace

int run_window(char* program, const WindowOptions& options) {
  // Both are declared outside the hooks because the callbacks fill them in by reference while
  // run_app is running.
  shell::WindowShell* built = nullptr;
  std::thread reader;
  start::StartHooks hooks;
  if (options.browser_fence) hooks.tab_views.fence_proxy = options.browser_fence;
  if (options.settle_on_events) {
    const auto held = std::chrono::steady_clock::now();
    // Each reading returns the same captured instant, so the time elapsed between two readings is
    // zero and a limit measured on this clock is not reached.
    browser::set_settle_clock([held] { return held; });
  }
  hooks.shell_built = [&](shell::WindowShell& s) { built = &s; };
  hooks.window_ready = [&](ipc::Dispatcher& dispatcher, std::shared_ptr<ipc::AppHandle> app) {
    // Wrapping comes before the reader starts, so requests read from the input already find the
    // echoing host. With no host registered, nothing is wrapped.
    if (auto host = browser::browser_app_handle()) browser::register_browser_app(std::make_shared<EchoingHost>(*host));
    reader = std::thread([&dispatcher, app, &built] {
      ipc::run_line_driver(dispatcher, std::cin, stdout, answer_locally, app);
      // The input is over: the window goes, and the run with it.
      g_idle_add(
          [](gpointer data) -> gboolean {
            // GTK is touched here on the main loop, not on the reader thread. The pointer is read
            // when the callback runs, and a null shell or window leaves nothing to destroy.
            auto* shell = *static_cast<shell::WindowShell**>(data);
            if (shell != nullptr)
              if (auto* window = static_cast<GtkWidget*>(shell->handle().native_window())) gtk_widget_destroy(window);
            return G_SOURCE_REMOVE;
          },
          &built);
    });
  };
  char* argv[] = {program, nullptr};
  const int rc = start::run_app(1, argv, hooks);
  // The thread is not joinable if window_ready never ran. Once started it must be joined, since
  // destroying a joinable std::thread terminates the program; the join lasts until the line driver
  // returns.
  if (reader.joinable()) reader.join();
  return rc;
}

}  // namespace mvd::tools
