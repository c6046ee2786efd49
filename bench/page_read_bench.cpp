// Reading a page in a real window (needs a display; run under xvfb-run -a):
// browser_read's read_page of a page with 2,000 interactive elements and
// 200 KB of text against the same page-read script run by a bare
// evaluate_javascript in a bare view of the same page, interleaved medians;
// target ratio <= 1.3 (our parse, mask and reference bookkeeping).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/data_dir.hpp"
#include "browser/embedded_browser.hpp"
#include "browser/page_reading.hpp"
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

// 2,000 interactive elements and 200 KB of text.
std::string big_page() {
  std::string body;
  // The numbered labels make each button distinct. The buttons count towards the size limit that
  // the paragraphs then fill up.
  for (int i = 0; i < 2000; ++i) body += "<button>bouton " + std::to_string(i) + "</button>";
  const std::string words = "Le texte de la page se lit en entier. ";
  while (body.size() < 200 * 1024) body += "<p>" + words + words + words + "</p>";
  return "<!doctype html><html><head><title>Grande</title></head><body>" + body + "</body></html>";
}

void BM_read_against_bare_script(benchmark::State& state) {
  // The window lives on a thread of its own; a null pointer means there is no display to open it
  // on.
  WindowThread* w = window();
  if (w == nullptr) return state.SkipWithError("no display: run under xvfb-run -a");
  mvd::bench::BenchDir dir("mvd-page-read-bench");
  mvd::ScopedDataDirOverride data(dir.path);
  // The handler below holds page by reference. Declared before the peer, page is destroyed after
  // it, so it stays valid for as long as requests can come in.
  const std::string page = big_page();
  mvd::test::ScriptedHttpPeer site;
  site.set_handler([&](const mvd::test::PeerRequest&) {
    mvd::test::PeerReply r = mvd::test::PeerReply::text(page);
    // The declared charset and type make the view treat the reply as an HTML page rather than as
    // plain text.
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  const std::string url = site.base_url() + "/";
  auto opened = mvd::browser::open_browser_tab(w->host, "bench-read", "bench", *mvd::browser::check_browser_address(url));
  if (!opened) return state.SkipWithError("the tab did not open");
  // Waits for the navigation this opening started, identified by its generation; reading earlier
  // could catch a page that is still loading.
  mvd::browser::wait_navigation_settled("bench-read", opened->generation);
  // The same page, in a bare view of the same size.
  GtkWidget* bare = nullptr;
  bool loaded = false;
  // GTK calls have to run on the window's thread. done is not called at the end of this lambda but
  // handed to the load handler, so the wait lasts until the page has loaded. The captured locals
  // are used on that thread meanwhile.
  on_window([&](std::function<void()> done) {
    bare = webkit_web_view_new();
    // A new widget has a floating reference. As this view is not put in a container, sinking it
    // makes the benchmark the owner; the matching unref is at the end of the function.
    g_object_ref_sink(bare);
    gtk_widget_set_size_request(bare, 1360, 840);
    // The load signal fires after this lambda has returned, so the continuation lives on the heap.
    // It is attached to the view, whose destruction deletes it.
    auto* d = new std::function<void()>([&loaded, done = std::move(done)] {
      loaded = true;
      done();
    });
    g_object_set_data_full(G_OBJECT(bare), "done", d, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_signal_connect(bare, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                       // load-changed also reports the earlier stages of a load; only the last one
                       // counts.
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       auto* f = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(v), "done"));
                       // Emptying the stored function before calling it makes done run at most
                       // once, even if the view should finish another load.
                       if (*f) std::exchange(*f, nullptr)();
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(bare), url.c_str());
  });
  // Built once, so the bare side's time does not include producing the script text.
  const std::string script = mvd::browser::page_read_script("bench-read");
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        auto read = mvd::browser::read_page("bench-read");
        // A read that succeeds but lists no elements counts as a failure, since it would not have
        // done the work being compared.
        return read.ok() && read->page.get("elements") != nullptr;
      },
      "bare_ms",
      [&] {
        bool ok = false;
        on_window([&](std::function<void()> done) {
          // The C callback cannot capture anything, so this carries done and the address of ok
          // through its user-data pointer.
          struct Ask {
            std::function<void()> done;
            bool* ok;
          };
          // The call returns at once and the callback later runs on the window's thread. The
          // length -1 says that the script ends at its null byte.
          webkit_web_view_evaluate_javascript(
              WEBKIT_WEB_VIEW(bare), script.c_str(), -1, nullptr, nullptr, nullptr,
              [](GObject* s, GAsyncResult* r, gpointer p) {
                // Taking ownership first frees the Ask on every way out of the callback.
                std::unique_ptr<Ask> ask(static_cast<Ask*>(p));
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(s), r, nullptr)) {
                  // The text is thrown away, but converting the result to JSON is part of fetching
                  // it from the page, so the bare side pays for it too.
                  g_free(jsc_value_to_json(v, 0));
                  g_object_unref(v);
                  *ask->ok = true;
                }
                // Called on success and failure alike; with an error ok stays false, and the
                // waiting benchmark thread is still released.
                ask->done();
              },
              new Ask{std::move(done), &ok});
        });
        return ok && loaded;
      });
  // The last reference is dropped on the window's thread, because destroying a widget is GTK work
  // as well.
  on_window([&](std::function<void()> done) {
    g_object_unref(bare);
    done();
  });
}
BENCHMARK(BM_read_against_bare_script)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // _Exit does not flush the C streams, so without this, buffered results could be lost when the
  // output goes to a file or pipe.
  std::fflush(stdout);
  std::_Exit(0);  // the window thread and its web processes end with the process
}
