// The workbench's browser tabs in the real window and page (run under
// with-xvfb): the page is driven by scripts run in its own world, the native
// tabs are read from the registry.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "browser/embedded_browser.hpp"
#include "peers/scripted_http_peer.hpp"
#include "shell/window_shell.hpp"
#include "start/app_start.hpp"
#include "support/window_thread.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// The whole application in this process, as its start runs it.
struct AppThread {
  std::mutex m;
  std::condition_variable cv;
  shell::WindowShell* shell = nullptr;
  bool ready = false;
  bool ended = false;
  std::thread thread;
  AppThread() {
    thread = std::thread([this] {
      start::StartHooks hooks;
      hooks.shell_built = [this](shell::WindowShell& s) {
        std::lock_guard l(m);
        shell = &s;
      };
      hooks.window_ready = [this](ipc::Dispatcher&, std::shared_ptr<ipc::AppHandle>) {
        std::lock_guard l(m);
        ready = true;
        cv.notify_all();
      };
      char name[] = "mirvalde";
      char* argv[] = {name, nullptr};
      start::run_app(1, argv, hooks);
      {
        std::lock_guard l(m);
        ended = true;
        cv.notify_all();
      }
      // WebKit's own clean-up when the thread that ran its main loop ends
      // may wait for ever on that loop: this thread stays, idle, until the
      // process ends.
      for (;;) ::pause();
    });
    // No bound of its own: a start that took longer than one under load
    // left the application running with nothing to close it, and the join
    // below waited for ever; the test's own time limit bounds this wait.
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready || ended; });
  }
  ~AppThread() {
    if (ready && !ended)
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<AppThread*>(data);
            if (auto* w = static_cast<GtkWidget*>(self->shell->handle().native_window())) gtk_widget_destroy(w);
            return G_SOURCE_REMOVE;
          },
          this);
    // The application has closed its window and returned; its thread is
    // left to the process's end.
    std::unique_lock l(m);
    cv.wait(l, [&] { return ended; });
    l.unlock();
    if (thread.joinable()) thread.detach();
  }
};

WebKitWebView* find_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The main page's view: the first web view of the window, found before any tab exists.
WebKitWebView* page_view(AppThread& w) {
  static WebKitWebView* view = nullptr;
  if (view == nullptr)
    bench::on_window([&](std::function<void()> done) {
      view = find_view(static_cast<GtkWidget*>(w.shell->handle().native_window()));
      done();
    });
  return view;
}

// A script's value in the page, as JSON text ("" when it failed).
std::string page_eval(AppThread& w, const std::string& script) {
  WebKitWebView* view = page_view(w);
  std::string out;
  bench::on_window([&](std::function<void()> done) {
    struct Ask {
      std::function<void()> done;
      std::string* out;
    };
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* s, GAsyncResult* r, gpointer p) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(p));
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(s), r, nullptr)) {
            char* json = jsc_value_to_json(v, 0);
            if (json != nullptr) *ask->out = json;
            g_free(json);
            g_object_unref(v);
          }
          ask->done();
        },
        new Ask{std::move(done), &out});
  });
  return out;
}

bool wait_page(AppThread& w, const std::string& condition, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (page_eval(w, "Boolean(" + condition + ")") == "true") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool has_tab(const std::string& id) { return browser::find_browser_tab(id).ok(); }

TEST(WorkbenchTabsInWindow, TypedAddressAndTheAgentsTabFollowTheNativeTabs) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  auto w = std::make_unique<AppThread>();
  ASSERT_TRUE(w->ready) << "the application did not start";
  auto host = browser::browser_app_handle();
  ASSERT_TRUE(host.ok()) << host.message();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest&) {
    test::PeerReply r = test::PeerReply::text(
        "<!doctype html><html><head><title>Formulaire</title></head><body>Bonjour</body></html>");
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  ASSERT_TRUE(wait_page(*w, "document.documentElement.dataset.conversationsReady === 'true' && "
                            "document.querySelector('.awb-empty-browser')"));
  // A refused address sends nothing; a loopback one opens the tab of this document.
  page_eval(*w, "document.querySelector('.awb-empty-browser').click()");
  ASSERT_TRUE(wait_page(*w, "document.querySelector('.awb-browser-address')"));
  page_eval(*w, "document.querySelector('.awb-browser-address').value = 'ftp://x';"
                "document.querySelector('.awb-browser-go').click()");
  EXPECT_EQ(page_eval(*w, "document.querySelector('.awb-status').textContent"),
            "\"Entre une adresse http ou https complète, sans identifiant.\"");
  EXPECT_EQ(site.request_count(), 0u);
  const std::string url = site.base_url() + "/a";
  page_eval(*w, "document.querySelector('.awb-browser-address').value = '" + url +
                    "'; document.querySelector('.awb-browser-go').click()");
  // The open's answer may come after the title's own event: the status
  // names the page's address, whichever title it carries.
  ASSERT_TRUE(wait_page(*w, "document.querySelector('.awb-status').textContent.endsWith(' · " + url + "')"))
      << page_eval(*w, "document.querySelector('.awb-status').textContent");
  const std::string tab = page_eval(*w, "'tab-' + document.querySelector('.awb-tab').dataset.docId");
  ASSERT_TRUE(has_tab(tab.substr(1, tab.size() - 2))) << tab;
  EXPECT_EQ(browser::find_browser_tab(tab.substr(1, tab.size() - 2))->state.url, url);

  // The agent's tab appears and is selected; closing it closes the native tab.
  auto opened = browser::open_browser_tab(*host, "agent-7", "local-universal", *browser::check_browser_address(url),
                                          browser::TabOpener::Agent);
  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_TRUE(wait_page(*w, "document.querySelectorAll('.awb-tab').length === 2 && "
                            "document.querySelector('.awb-tab[aria-selected=\"true\"]') === "
                            "document.querySelectorAll('.awb-tab')[1]"));
  page_eval(*w, "document.querySelector('.awb-tab[aria-selected=\"true\"] .awb-tab-close').click()");
  for (int i = 0; i < 100 && has_tab("agent-7"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(has_tab("agent-7"));
  EXPECT_TRUE(has_tab(tab.substr(1, tab.size() - 2)));
}

}  // namespace
}  // namespace mvd
