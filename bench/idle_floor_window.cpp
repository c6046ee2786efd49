// The reference of the idle footprint benchmark: the least a window of this
// kind costs. One GTK window with one WebKit view set up as the program sets
// up its own (no compositing, document-viewer cache, no page cache), showing
// a small page that makes the program's idle calls at the same rates (one
// call a second, and one every 2 s from an 800 ms timer) through a message
// handler with a reply, answered at once with an empty list.
#include <gtk/gtk.h>

#include <string>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title></head>
<body><main><h1>Idle</h1><p id="out">0</p></main>
<script>
let next = 1, answers = 0, last = -Infinity;
const out = document.getElementById("out");
const call = (cmd) => {
  const id = next++;
  const text = JSON.stringify({ id, cmd, args: {} });
  window.webkit.messageHandlers.floor.postMessage({ call: text, origin: location.origin, top: true }).then((answer) => {
    const reply = JSON.parse(`{"id":${id},${answer.slice(1)}`);
    if (reply.ok && Array.isArray(reply.value)) answers += 1;
  });
};
setInterval(() => call("phases"), 1000);
setInterval(() => {
  const now = Date.now();
  if (now - last < 2000) return;
  last = now;
  call("cards");
}, 800);
</script></body></html>)html";

}  // namespace

int main(int argc, char** argv) {
  // No GL for GTK itself, as in the program.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(&argc, &argv)) return 2;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     // Read the call's text as the program does, then answer.
                     JSCValue* text = jsc_value_object_get_property(message, "call");
                     if (text != nullptr && jsc_value_is_string(text)) g_bytes_unref(jsc_value_to_string_as_bytes(text));
                     if (text != nullptr) g_object_unref(text);
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), R"({"ok":true,"value":[]})");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 840);  // the program's window size
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string page = kPage;
  const std::string mode = argc > 1 ? argv[1] : "";
  // --changing-text: one short figure redrawn each second, the least a
  // window that shows live figures pays beyond the floor.
  if (mode == "--changing-text")
    page.insert(page.rfind("</script>"), "setInterval(() => { out.textContent = String(answers); }, 1000);\n");
  // --two-figures: two short figures in two places, redrawn each second
  // 250 ms apart, as the program draws its two live hardware figures.
  if (mode == "--two-figures")
    page.insert(page.rfind("</script>"),
                "const side = document.createElement('p');\n"
                "side.style.cssText = 'position:fixed;left:900px;top:320px;margin:0';\n"
                "side.textContent = '0';\ndocument.body.append(side);\nlet n = 0;\n"
                "setInterval(() => {\n  n += 1;\n  out.textContent = String(n);\n"
                "  setTimeout(() => { side.textContent = String(n * 7); }, 250);\n}, 1000);\n");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "https://floor.invalid/");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
