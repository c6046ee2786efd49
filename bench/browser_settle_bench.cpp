// The embedded browser's overhead, in a real window (needs a display; run
// under xvfb-run -a). Opening a tab of a small loopback page until its state
// is confirmed (open_browser_tab and the settle wait, as browser_open does)
// against a bare WebKitWebView in the same process loading the same URL
// until FINISHED, interleaved; target ratio <= 1.3 (the event wake keeps the
// 120 ms poll out of the path). Also run_page_script of a trivial script
// against a bare evaluate_javascript round trip.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/data_dir.hpp"
#include "browser/embedded_browser.hpp"
#include "config/app_context.hpp"
#include "config/asset_table.hpp"
#include "peers/scripted_http_peer.hpp"
#include "shell/tab_views.hpp"
#include "shell/window_shell.hpp"
#include "support/bench_support.hpp"
#include "support/window_thread.hpp"

namespace {

using mvd::bench::Clock;
using mvd::bench::on_window;
using mvd::bench::window;
using mvd::bench::WindowThread;

// Compares the embedded browser with plain WebKitGTK calls, once for opening a page and once for
// running a script. The bare calls run inside on_window, which gives each lambda a done callback;
// for asynchronous work done is called from the WebKit callback, so the measured time reaches to
// the real end of the work. A scripted peer on loopback serves the page for the tabs, and open_tab
// removes what it opened, so tabs do not pile up between rounds. Without a window both benchmarks
// are skipped.
std::string small_page() { return "<!doctype html><html><head><title>Petit</title></head><body>Bonjour</body></html>"; }

// A bare view of its own in the window, loaded until FINISHED.
bool bare_load(const std::string& url) {
  on_window([&](std::function<void()> done) {
    GtkWidget* view = webkit_web_view_new();
    // The load ends long after this lambda has returned, so done moves to the heap. The view owns
    // it as object data and deletes it when the view itself goes away.
    auto* holder = new std::function<void()>(std::move(done));
    g_object_set_data_full(G_OBJECT(view), "done", holder,
                           [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    // The handler is connected before the load starts, so no load event can be missed. The plus
    // sign turns the lambda into the plain function pointer that G_CALLBACK needs.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                       // load-changed also fires for the earlier stages of a load; only the last
                       // one ends the measurement.
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       auto* d = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(v), "done"));
                       (*d)();
                       // The view is still emitting its signal here. Dropping the reference now
                       // could free the view and the running callback's data, so that waits for
                       // the main loop's next idle moment.
                       g_idle_add(
                           [](gpointer w) -> gboolean {
                             g_object_unref(w);
                             return G_SOURCE_REMOVE;
                           },
                           v);
                     }),
                     nullptr);
    // A new widget starts with a floating reference. Sinking it makes the reference this code's
    // own, and the idle callback above gives it back.
    g_object_ref_sink(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  });
  return true;
}

// Counts across all calls, warm-up included, so each tab gets an id not used before.
int tab_number = 0;

bool open_tab(const std::string& url, WindowThread& w) {
  const std::string id = "bench-" + std::to_string(++tab_number);
  auto address = mvd::browser::check_browser_address(url);
  auto opened = mvd::browser::open_browser_tab(w.host, id, "bench", *address);
  if (!opened) return false;
  // The generation ties the wait to the navigation just started by the open. The result is kept
  // while the tab is cleaned up, so an unconfirmed page is closed as well.
  const bool ok = mvd::browser::wait_navigation_settled(id, opened->generation).confirmed;
  auto found = mvd::browser::find_browser_tab(id);
  if (found) found->webview.host->close(found->webview.view);
  // The registry lock is taken after the view has been closed and is held by r until the function
  // returns.
  auto r = mvd::browser::lock_browser_registry();
  r->tabs.erase(id);
  return ok;
}

void BM_open_against_bare_view(benchmark::State& state) {
  WindowThread* w = window();
  if (w == nullptr) return state.SkipWithError("no display: run under xvfb-run -a");
  mvd::bench::BenchDir dir("mvd-browser-bench");
  mvd::ScopedDataDirOverride data(dir.path);
  mvd::test::ScriptedHttpPeer site;
  site.set_handler([](const mvd::test::PeerRequest&) {
    mvd::test::PeerReply r = mvd::test::PeerReply::text(small_page());
    // Assigning the list replaces any headers that text() has set, so the page is served as HTML
    // and not as plain text.
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  const std::string url = site.base_url() + "/";
  open_tab(url, *w);  // the first web process starts outside the timing
  bare_load(url);
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return open_tab(url, *w); }, "bare_ms", [&] { return bare_load(url); });
}
BENCHMARK(BM_open_against_bare_view)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_script_against_bare_evaluate(benchmark::State& state) {
  WindowThread* w = window();
  if (w == nullptr) return state.SkipWithError("no display: run under xvfb-run -a");
  mvd::bench::BenchDir dir("mvd-browser-script-bench");
  mvd::ScopedDataDirOverride data(dir.path);
  mvd::test::ScriptedHttpPeer site;
  site.set_handler([](const mvd::test::PeerRequest&) {
    mvd::test::PeerReply r = mvd::test::PeerReply::text(small_page());
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  auto opened = mvd::browser::open_browser_tab(w->host, "bench-script", "bench",
                                               *mvd::browser::check_browser_address(site.base_url() + "/"));
  if (!opened) return state.SkipWithError("the tab did not open");
  // The script must run in the loaded page, so the navigation is waited for once, outside the
  // timing.
  mvd::browser::wait_navigation_settled("bench-script", opened->generation);
  const auto tab = mvd::browser::find_browser_tab("bench-script")->webview;
  // One bare view serves all rounds, so creating it is not part of the measured round trip.
  GtkWidget* bare = nullptr;
  on_window([&](std::function<void()> done) {
    bare = webkit_web_view_new();
    g_object_ref_sink(bare);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(bare), small_page().c_str(), nullptr);
    done();
  });
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::browser::run_page_script(tab, "1 + 1").value_or("") == "2"; }, "bare_ms",
      [&] {
        on_window([&](std::function<void()> done) {
          // The evaluation finishes after this lambda has returned, so done goes to the heap; the
          // unique_ptr in the callback frees it.
          auto* d = new std::function<void()>(std::move(done));
          webkit_web_view_evaluate_javascript(
              WEBKIT_WEB_VIEW(bare), "1 + 1", -1, nullptr, nullptr, nullptr,
              [](GObject* s, GAsyncResult* r, gpointer p) {
                std::unique_ptr<std::function<void()>> d(static_cast<std::function<void()>*>(p));
                // The finish call returns null when the script fails. done is called in either
                // case, since the wait would otherwise not end.
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(s), r, nullptr)) {
                  // The JSON text is made and thrown away because run_page_script also yields its
                  // result as text, here "2".
                  g_free(jsc_value_to_json(v, 0));
                  g_object_unref(v);
                }
                (*d)();
              },
              d);
        });
        return true;
      });
  // The view was created on the window's thread, so its last reference is dropped there too.
  on_window([&](std::function<void()> done) {
    g_object_unref(bare);
    done();
  });
}
BENCHMARK(BM_script_against_bare_evaluate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // std::_Exit runs no static destructors or exit handlers and need not flush stdio, so buffered
  // results are written out first.
  std::fflush(stdout);
  std::_Exit(0);  // the window thread and its web processes end with the process
}
