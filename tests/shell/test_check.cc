#include "test_check.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/environment.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace mvd::shell {

namespace {

// A bound against a window that never goes; a loaded machine may take
// many seconds to save a large history on the way out.
constexpr int kCloseAttempts = 120;

// The manual close clock: one second per close request.
std::atomic<bool> g_manual_clock{false};
std::atomic<std::int64_t> g_manual_seconds{0};

std::chrono::steady_clock::time_point manual_now() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(g_manual_seconds.load()));
}

struct Check {
  WindowShell* shell = nullptr;
  std::string dialog_answer;  // "yes" or "no"; empty: dialogs stay open
  std::string script;
  std::string screenshot;
  bool started = false;
  int close_requests = 0;
};

// One close request, the manual clock moved on first.
void request_close(Check* c) {
  if (g_manual_clock) g_manual_seconds += 1;
  ++c->close_requests;
  c->shell->request_close();
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void close_step(Check* check) {
  // With the manual clock a request goes every 50 ms: enough for the page's
  // answer to an earlier one to arrive, without counting real seconds. With
  // the real clock the next request waits for the page's answer to the last,
  // so the count does not depend on how fast a loaded machine answers.
  g_timeout_add(
      g_manual_clock ? 50 : 1000,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Check*>(data);
        if (!c->shell->handle().alive() || c->close_requests >= kCloseAttempts) return G_SOURCE_REMOVE;
        if (!g_manual_clock && c->shell->close_request_pending()) return G_SOURCE_CONTINUE;
        request_close(c);
        return G_SOURCE_CONTINUE;
      },
      check);
  request_close(check);
}

void capture(Check* check) {
  if (!check->screenshot.empty()) {
    auto* window = static_cast<GtkWidget*>(check->shell->handle().native_window());
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                       gdk_window_get_height(gdk))
                          : nullptr;
    GError* error = nullptr;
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
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window));
    say("MVD_SHELL_ICON " + (icon ? std::to_string(gdk_pixbuf_get_width(icon)) + "x" + std::to_string(gdk_pixbuf_get_height(icon)) : std::string("none")));
    gtk_window_resize(GTK_WINDOW(window), 400, 300);
  }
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

// Answers the native dialogs that are open, as the user would.
gboolean answer_dialogs(gpointer data) {
  auto* check = static_cast<Check*>(data);
  const bool yes = check->dialog_answer == "yes";
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || !GTK_IS_DIALOG(window)) continue;
    GtkDialog* dialog = GTK_DIALOG(window);
    const char* title = gtk_window_get_title(window);
    int response = yes ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
    std::string text;
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
      char* t = nullptr;
      g_object_get(dialog, "text", &t, nullptr);
      text = t ? t : "";
      g_free(t);
      const int alt = yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO;
      if (gtk_dialog_get_widget_for_response(dialog, alt) != nullptr) response = alt;
      // The chooser's "replace the file?" question: its "Replace" accepts.
      if (yes && gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT) != nullptr)
        response = GTK_RESPONSE_ACCEPT;
    } else if (GTK_IS_FILE_CHOOSER_DIALOG(dialog)) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      text = name ? name : "";
      g_free(name);
      // The chooser fills in its default file once its folder has loaded.
      if (yes && text.empty()) continue;
      response = yes ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
    } else {
      continue;
    }
    say("MVD_SHELL_DIALOG " + std::string(title ? title : "") + "|" + text);
    // Hidden at once, so that the next round does not answer it again.
    gtk_widget_hide(GTK_WIDGET(window));
    gtk_dialog_response(dialog, response);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

// Tells the page what the window did with a load of its view, once it is
// done: "decided" after the window's navigation policy answered, and
// "answered" after its response policy did (the window's own handler runs
// before the idle this schedules), "failed"
// after a load it let start failed, "downloaded" once a download is over;
// as the event "mvd-test-load" whose detail is {"what", "uri"}.
void tell_page(WebKitWebView* view, const char* what, const char* uri) {
  const std::string detail = json::to_compact(json::Value(json::Object{
      {"what", json::Value(std::string(what))}, {"uri", json::Value(std::string(uri ? uri : ""))}}));
  const std::string script = "document.dispatchEvent(new CustomEvent(\"mvd-test-load\", { detail: " + detail + " }));";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

struct Told {
  WebKitWebView* view;
  std::string uri;
  const char* what = "";
};

gboolean on_policy(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 3 || g_value_get_object(&values[0]) != data) return TRUE;
  auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  WebKitURIRequest* request = nullptr;
  const char* what = "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    what = "decided";
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    request = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    what = "answered";
  } else {
    return TRUE;
  }
  const char* uri = webkit_uri_request_get_uri(request);
  auto* told = new Told{WEBKIT_WEB_VIEW(data), uri ? uri : "", what};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Told*>(data);
        tell_page(t->view, t->what, t->uri.c_str());
        delete t;
        return G_SOURCE_REMOVE;
      },
      told);
  return TRUE;
}

// Tells the page when a download of the view's context is over (taken,
// refused or failed), as "downloaded" with the download's address; hooked
// before the window's own handler, which may end it at once.
gboolean on_download(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 2) return TRUE;
  auto* download = WEBKIT_DOWNLOAD(g_value_get_object(&values[1]));
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  auto* told = new Told{WEBKIT_WEB_VIEW(data), uri ? uri : ""};
  g_signal_connect_data(
      download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
        auto* t = static_cast<Told*>(data);
        tell_page(t->view, "downloaded", t->uri.c_str());
      }),
      told, +[](gpointer data, GClosure*) { delete static_cast<Told*>(data); }, GConnectFlags{});
  return TRUE;
}

}  // namespace

void configure_test_shell(ShellBuilder& builder) {
  if (platform::env_text("MVD_TEST_SHELL_CLOSE_CLOCK").value_or("") != "manual") return;
  g_manual_clock = true;
  builder.close_clock(manual_now);
}

bool arm_test_check(WindowShell& shell) {
  const auto path = platform::env_text("MVD_TEST_SHELL_CHECK");
  if (!path || path->empty()) return false;
  auto* check = new Check;  // lives until the process ends
  check->shell = &shell;
  std::ifstream in(*path, std::ios::binary);
  check->script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  check->screenshot = platform::env_text("MVD_TEST_SHELL_SCREENSHOT").value_or("");
  check->dialog_answer = platform::env_text("MVD_TEST_SHELL_DIALOG_ANSWER").value_or("");
  if (!check->dialog_answer.empty()) g_timeout_add(200, answer_dialogs, check);
  auto* view = static_cast<GtkWidget*>(shell.handle().native_view());
  auto* window = static_cast<GtkWidget*>(shell.handle().native_window());
  if (view == nullptr || window == nullptr) return false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     say("MVD_SHELL_CLOSE_REQUESTS " + std::to_string(static_cast<Check*>(data)->close_requests));
                   }),
                   check);
  // The hook runs before the window's own handler of the same emission.
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_policy, view, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("download-started", WEBKIT_TYPE_WEB_CONTEXT), 0, on_download, view,
                             nullptr);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, char* uri, GError*, gpointer) -> gboolean {
                     tell_page(v, "failed", uri);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     auto* c = static_cast<Check*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || c->started) return;
                     c->started = true;
                     webkit_web_view_call_async_javascript_function(v, c->script.c_str(), -1, nullptr, nullptr,
                                                                    nullptr, nullptr, on_result, c);
                   }),
                   check);
  return true;
}

}  // namespace mvd::shell
