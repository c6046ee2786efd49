/*
 * Runs one script in the app page when it has loaded, prints the outcome on stdout as MVD_SHELL_
 * lines, then drives the window to its close. The steps chain: load finished, script result, half
 * a second, capture and shrink, half a second, close requests a second apart. They share one Check
 * that is not freed, so a late timer or signal still finds it. Without a script path in the
 * environment nothing is armed.
 */
#include "shell/test_check.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/environment.hpp"

namespace mvd::shell {

namespace {

// Counts the first request too: one at once, then up to 29 from the timer.
constexpr int kCloseAttempts = 30;

struct Check {
  WindowShell* shell = nullptr;
  std::string script;
  std::string screenshot;
  // Set at the first finished load, so a reload of the page does not run the script again.
  bool started = false;
  int close_requests = 0;
};

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed line by line, as stdout on a pipe is otherwise held back until its buffer fills.
  std::fflush(stdout);
}

// Repeats the request because one may not be enough: a page that leaves it unanswered loses the
// window only to a request made after the shell's ten seconds of grace. The timer stops by itself
// once the window is gone.
void close_step(Check* check) {
  g_timeout_add(
      1000,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Check*>(data);
        if (!c->shell->handle().alive() || c->close_requests >= kCloseAttempts) return G_SOURCE_REMOVE;
        ++c->close_requests;
        c->shell->request_close();
        return G_SOURCE_CONTINUE;
      },
      check);
  ++check->close_requests;
  check->shell->request_close();
}

void capture(Check* check) {
  if (!check->screenshot.empty()) {
    auto* window = static_cast<GtkWidget*>(check->shell->handle().native_window());
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                       gdk_window_get_height(gdk))
                          : nullptr;
    GError* error = nullptr;
    // With no picture at all error stays null, hence the fallback text.
    if (shot == nullptr || !gdk_pixbuf_save(shot, check->screenshot.c_str(), "png", &error, nullptr))
      say("MVD_SHELL_SCREENSHOT_ERROR " + std::string(error ? error->message : "no window to capture"));
    if (error) g_error_free(error);
    if (shot) g_object_unref(shot);
  }
  // The window as it opened, then asked to shrink below its limits.
  if (auto* window = static_cast<GtkWidget*>(check->shell->handle().native_window())) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    say("MVD_SHELL_WINDOW " + std::to_string(w) + " " + std::to_string(h) + " " + (title ? title : ""));
    gtk_window_resize(GTK_WINDOW(window), 400, 300);
  }
  // The window manager applies a resize later, so the size reached is read half a second
  // afterwards.
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Check*>(data);
        if (auto* window = static_cast<GtkWidget*>(c->shell->handle().native_window())) {
          int w = 0, h = 0;
          gtk_window_get_size(GTK_WINDOW(window), &w, &h);
          say("MVD_SHELL_WINDOW_SHRUNK " + std::to_string(w) + " " + std::to_string(h));
        }
        close_step(c);
        return G_SOURCE_REMOVE;
      },
      check);
}

// The value is null when the script threw, and error then says why. A script that returns nothing
// is reported as null.
void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<Check*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) {
    char* json = jsc_value_to_json(value, 0);
    say("MVD_SHELL_CHECK " + std::string(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  } else {
    say("MVD_SHELL_CHECK_ERROR " + std::string(error ? error->message : "no result"));
  }
  if (error) g_error_free(error);
  // Leave the view a moment to paint what the check left on the page.
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        capture(static_cast<Check*>(data));
        return G_SOURCE_REMOVE;
      },
      check);
}

}  // namespace

// Returns true once both signals are connected, which needs an open window. A file that cannot be
// read gives an empty script, which still runs.
bool arm_test_check(WindowShell& shell) {
  const auto path = platform::env_text("MVD_TEST_SHELL_CHECK");
  if (!path || path->empty()) return false;
  auto* check = new Check;  // lives until the process ends
  check->shell = &shell;
  std::ifstream in(*path, std::ios::binary);
  check->script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  check->screenshot = platform::env_text("MVD_TEST_SHELL_SCREENSHOT").value_or("");
  auto* view = static_cast<GtkWidget*>(shell.handle().native_view());
  auto* window = static_cast<GtkWidget*>(shell.handle().native_window());
  if (view == nullptr || window == nullptr) return false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     say("MVD_SHELL_CLOSE_REQUESTS " + std::to_string(static_cast<Check*>(data)->close_requests));
                   }),
                   check);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     auto* c = static_cast<Check*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || c->started) return;
                     c->started = true;
                     // The null world name means the page's own script world, so the script sees
                     // the page's globals.
                     webkit_web_view_call_async_javascript_function(v, c->script.c_str(), -1, nullptr, nullptr,
                                                                    nullptr, nullptr, on_result, c);
                   }),
                   check);
  return true;
}

}  // namespace mvd::shell
