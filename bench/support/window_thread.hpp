// A real window on a thread of its own for benchmarks that need the shell's
// web views (needs a display; run under xvfb-run -a), and a way to run work on
// its thread and wait for it.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "browser/embedded_browser.hpp"
#include "config/app_context.hpp"
#include "config/asset_table.hpp"
#include "shell/tab_views.hpp"
#include "shell/window_shell.hpp"

namespace mvd::bench {

// The window on a thread of its own, for as long as the benchmarks run.
struct WindowThread {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool failed = false;
  std::shared_ptr<mvd::browser::BrowserHost> host;
  mvd::shell::AppHandle app;
  std::thread thread;

  WindowThread() {
    thread = std::thread([this] {
      auto context = mvd::config::build_app_context(mvd::config::embedded_assets());
      std::unique_ptr<mvd::shell::WindowShell> shell;
      if (context) {
        mvd::shell::ShellBuilder builder(std::move(context).value());
        builder.setup([this](mvd::shell::AppHandle handle) {
          std::lock_guard l(m);
          app = handle;
          host = mvd::shell::make_tab_views(handle);
          mvd::browser::register_browser_app(host);
          ready = true;
          cv.notify_all();
        });
        if (auto built = builder.build()) shell = std::move(built).value();
      }
      if (!shell) {
        std::lock_guard l(m);
        failed = true;
        cv.notify_all();
        return;
      }
      shell->run([](mvd::shell::RunEvent) {});
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready || failed; });
  }
  ~WindowThread() {
    if (!failed)
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowThread*>(data);
            if (auto* w = static_cast<GtkWidget*>(self->app.native_window())) gtk_widget_destroy(w);
            return G_SOURCE_REMOVE;
          },
          this);
    if (thread.joinable()) thread.join();
  }
};

inline WindowThread* window() {
  static WindowThread* w = new WindowThread();
  return w->failed ? nullptr : w;
}

// Runs fn on the window's thread and waits until done() is called.
inline void on_window(std::function<void(std::function<void()> done)> fn) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::function<void(std::function<void()>)> fn;
  };
  auto wait = std::make_shared<Wait>();
  wait->fn = std::move(fn);
  auto* keep = new std::shared_ptr<Wait>(wait);
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
        auto wait = *w;
        wait->fn([wait] {
          std::lock_guard l(wait->m);
          wait->done = true;
          wait->cv.notify_all();
        });
        return G_SOURCE_REMOVE;
      },
      keep);
  std::unique_lock l(wait->m);
  wait->cv.wait(l, [&] { return wait->done; });
}

}  // namespace mvd::bench
