/*
 * Opens the app's window with one WebKit view, serves the page to it under the mvd scheme and
 * carries calls and events between page and program. ShellBuilder gathers the parts, build() moves
 * them into an Impl whose open() makes the window, and run() turns the main loop. A page call goes
 * from the bridge script to on_message, which routes it to shell_operation or the command handler;
 * both answer through a CallReply, at most once. Events go the other way through AppHandle::emit.
 * Handles share a Core that outlives the window and is cleared when it is destroyed, so late work
 * finds nothing instead of a dead widget.
 */
#include "shell/window_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "config/access.hpp"
#include "config/asset_provider.hpp"
#include "platform/private_files.hpp"
#include "platform/save_choices.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/json/past_ascii.hpp"
#include "records/json/writer.hpp"
#include "shell/dialogs.hpp"
#include "shell/gtk_thread.hpp"

namespace mvd::shell {

namespace {

// The scheme and the handler name are also spelled out in the bridge script, in the script's allow
// list and in the signal name that open() connects to, so a change here has to be made there as
// well.
constexpr const char* kScheme = "mvd";
// The message handler, the bridge script and the emit call must name the same world:
// __mvdBridgeEmit and the handler do not exist in the page's own one.
constexpr const char* kBridgeWorld = "mvd-bridge";
constexpr const char* kHandlerName = "mvd";
// How long an unanswered close request holds the window. No timer runs on it: the limit is looked
// at when the next request comes.
constexpr auto kCloseGrace = std::chrono::seconds(10);
// From this size on an answer goes to the page as ASCII text.
constexpr std::size_t kAsciiEnvelopeMin = 64 * 1024;

// The shell's end of the bridge. It runs in a script world of its own, in
// the top frame of the app origin only, so neither the page's own scripts
// nor any other frame can reach the message handler; the page reaches it
// through DOM events (see web/src/shell/bridge.ts).
constexpr const char* kBridgeScript = R"js((() => {
  if (window.top !== window || location.origin !== "mvd://localhost") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mvd;
  if (!handler) return;
  const reply = (detail) => document.dispatchEvent(new CustomEvent("mvd-bridge-reply", { detail }));
  document.addEventListener("mvd-bridge-call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    // The page's calls begin with their id: the call goes on as its text,
    // read once by the shell, so a large one (a history save) is neither
    // parsed here nor copied as objects on its way. Any other text is
    // parsed here as before.
    const head = /^\{"id":(\d+),/.exec(text);
    let id, message;
    if (head !== null) {
      id = Number(head[1]);
      message = { call: text, origin: location.origin, top: window.top === window };
    } else {
      let call;
      try { call = JSON.parse(text); } catch { return; }
      if (typeof call !== "object" || call === null || typeof call.id !== "number") return;
      id = call.id;
      const args = call.args === undefined || call.args === null ? {} : call.args;
      message = { cmd: call.cmd, args, origin: location.origin, top: window.top === window };
    }
    // The answer is the envelope's JSON text, {"ok":...}: the call's id goes
    // in front of it, so a large answer is parsed once, by the page. For a
    // call sent as its text the shell puts the id there itself, and the
    // answer is handed on as it came.
    const own = `{"id":${id},`;
    handler.postMessage(message).then(
      (answer) => reply(typeof answer !== "string" || !answer.startsWith("{")
        ? JSON.stringify({ id, ok: false, error: "unreadable answer" })
        : answer.startsWith(own) ? answer : `{"id":${id},${answer.slice(1)}`),
      (error) => reply(JSON.stringify({ id, ok: false, error: String(error && error.message || error) })));
  });
  globalThis.__mvdBridgeEmit = (name, payloadText) => {
    const detail = JSON.stringify({ event: name, payload: JSON.parse(payloadText) });
    return !document.dispatchEvent(new CustomEvent("mvd-bridge-event", { detail, cancelable: true }));
  };
  const mark = () => {
    const root = document.documentElement;
    if (root) root.setAttribute("data-mvd-bridge", "1");
    return !!root;
  };
  if (!mark()) {
    const watch = new MutationObserver(() => { if (mark()) watch.disconnect(); });
    watch.observe(document, { childList: true });
  }
})();)js";

bool is_app_uri(std::string_view uri) {
  return uri == kAppOrigin || (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
                               uri[kAppOrigin.size()] == '/');
}

// A download the app page starts itself, from a blob: address of its own
// origin (a draft it offers to save); no other download is taken.
bool is_own_blob(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && is_app_uri(uri.substr(kBlob.size())) && uri.size() > kBlob.size() + kAppOrigin.size() + 1;
}

// A loopback page (the workspace preview) may be shown in a frame.
bool is_loopback_http(std::string_view uri) { return uri.starts_with("http://127.0.0.1:") || uri == "http://127.0.0.1/"; }

// Quotes and escapes through the JSON writer. The result serves in envelopes and also as a string
// literal in the script that emits events.
std::string json_string(std::string_view text) { return json::to_compact(json::Value(std::string(text))); }

std::string not_found_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name);
  text += " not found";
  return text;
}

}  // namespace

// ---------------------------------------------------------------- replies

struct CallReply::State {
  // Guards answered, reply and js, since copies of a CallReply share this state and may be used
  // from several threads.
  std::mutex mutex;
  WebKitScriptMessageReply* reply = nullptr;  // owned reference
  JSCContext* js = nullptr;                   // owned reference
  std::string name;
  bool answered = false;
  // How the envelope begins: with the call's id when the call gave it, so
  // that the bridge hands a large answer on as it came instead of joining
  // the id to it.
  std::string head = "{";

  // Takes references of its own, so that an answer may come long after the signal handler that
  // brought the call has returned.
  State(WebKitScriptMessageReply* r, JSCContext* c, std::string n, std::string h = "{")
      : reply(webkit_script_message_reply_ref(r)),
        js(JSC_CONTEXT(g_object_ref(c))),
        name(std::move(n)),
        head(std::move(h)) {}
  // Runs when the last copy of the CallReply is gone. A call that was dropped without an answer
  // gets an error here, so the page's promise settles instead of waiting for good. No lock is
  // needed to read answered, as no other holder is left.
  ~State() {
    if (!answered) deliver(head + "\"ok\":false,\"error\":" + json_string("Command " + name + " was not answered") + "}");
  }

  // Hands the envelope to the page once, as its text; false when already
  // answered.
  bool deliver(std::string envelope) {
    WebKitScriptMessageReply* r;
    JSCContext* c;
    {
      // Whoever sets answered under the lock takes both references with it; a second caller finds
      // it set and returns false. The slow work on the text is done after the lock is released.
      std::lock_guard lock(mutex);
      if (answered) return false;
      answered = true;
      r = std::exchange(reply, nullptr);
      c = std::exchange(js, nullptr);
    }
    // The envelope is the writer's text, JSON whenever its bytes are UTF-8.
    const bool readable = platform::is_valid_utf8(envelope);
    // A single character past ASCII would make the engine store the whole string with two bytes
    // per character. Large envelopes are therefore rewritten with escapes from the first such byte
    // on; small ones go out as they are.
    if (readable && envelope.size() >= kAsciiEnvelopeMin) {
      const auto high = std::find_if(envelope.begin(), envelope.end(), [](char b) { return (b & 0x80) != 0; });
      if (high != envelope.end()) envelope = json::escaped_past_ascii(envelope, static_cast<std::size_t>(high - envelope.begin()));
    }
    // The task owns r, c and the envelope and does not touch this State, which may be destroyed
    // before the task runs. The two references are also released on the GTK thread.
    on_gtk_thread([r, c, readable, envelope = std::move(envelope)] {
      JSCValue* value = nullptr;
      if (readable) {
        // From the bytes, which an ASCII text turns into the engine's
        // one-byte string directly; from a C string the engine builds a
        // two-byte copy first (twice the size, and for a 20 MB history a
        // few hundred milliseconds here).
        GBytes* bytes = g_bytes_new_static(envelope.data(), envelope.size());
        // The bytes borrow the envelope's memory, which lasts as long as this task, so the string
        // is made from them before it ends.
        value = jsc_value_new_string_from_bytes(c, bytes);
        g_bytes_unref(bytes);
      }
      // Still null when the envelope was not valid UTF-8. The page's promise is then rejected, and
      // the bridge turns that into an answer with ok set to false.
      if (value != nullptr) {
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(r, "unreadable answer");
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
    return true;
  }
};

// value_json goes in as JSON text, unquoted, and members is appended right after it, so it must be
// empty or begin with a comma. For call 7, the value 42 and the members ,"n":1 give
// {"id":7,"ok":true,"value":42,"n":1}. An empty value becomes null.
void CallReply::succeed(std::string value_json, std::string_view members) const {
  if (value_json.empty()) value_json = "null";
  // In place: a large answer (a long chat history) is not copied again.
  value_json.insert(0, state_->head + "\"ok\":true,\"value\":");
  value_json += members;
  value_json += '}';
  state_->deliver(std::move(value_json));
}

// error_json must already be JSON text; unlike in succeed, nothing is filled in for an empty one.
// The rule for members is the same.
void CallReply::fail_json(std::string error_json, std::string_view members) const {
  state_->deliver(state_->head + "\"ok\":false,\"error\":" + error_json + std::string(members) + "}");
}

void CallReply::fail(std::string_view text) const { fail_json(json_string(text)); }

// True from the moment an answer is claimed, which may be before the GTK thread has handed it to
// the page.
bool CallReply::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// ---------------------------------------------------------------- handle

struct AppHandle::Core {
  GtkWidget* window = nullptr;  // GTK thread only
  WebKitWebView* view = nullptr;
  // Atomic because handles on other threads ask for it. The two pointers are plain, and are set by
  // open() and cleared by the window's destroy handler.
  std::atomic<bool> alive{false};
};

namespace {

// Calls done once: at once with false when the window is gone, otherwise when the script has
// finished. taken is true only if a listener in the page cancelled the event, which
// __mvdBridgeEmit reports as true. A script error, such as the bridge not being there yet, counts
// as not taken.
void emit_on_gtk_thread(const std::shared_ptr<AppHandle::Core>& core, const std::string& event,
                        const std::string& payload_json, std::function<void(bool taken)> done) {
  if (!core->alive || core->view == nullptr) {
    if (done) done(false);
    return;
  }
  // The payload is JSON text wrapped in a string literal, which the bridge parses again, so it
  // arrives as data and is not run as script. The payload {"a":1} is written as "{\"a\":1}".
  const std::string script = "__mvdBridgeEmit(" + json_string(event) + ", " + json_string(payload_json) + ")";
  // On the heap because the script finishes after this function has returned; the completion
  // callback takes ownership and frees it.
  auto* cb = new std::function<void(bool)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      core->view, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool taken = false;
        if (value != nullptr) {
          taken = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        // AppHandle::emit passes no callback, so the function may be empty.
        if (*done) (*done)(taken);
      },
      cb);
}

}  // namespace

// May be called from other threads. The task holds the Core itself, so the handle may go away
// before it runs; an event that comes after the window was destroyed is dropped without a word.
void AppHandle::emit(std::string event, std::string payload_json) const {
  if (!core_) return;
  if (payload_json.empty()) payload_json = "null";
  on_gtk_thread([core = core_, event = std::move(event), payload = std::move(payload_json)] {
    emit_on_gtk_thread(core, event, payload, nullptr);
  });
}

// Null once the window is destroyed, so ask again in each later callback instead of keeping the
// pointer.
void* AppHandle::native_window() const { return core_ && core_->alive ? core_->window : nullptr; }
void* AppHandle::native_view() const { return core_ && core_->alive ? core_->view : nullptr; }
bool AppHandle::alive() const { return core_ && core_->alive; }

// ---------------------------------------------------------------- shell

struct ShellBuilder::Parts {
  // What the setters collect until build() hands it over. The Impl constructor takes all of it but
  // default_root, which build() moves separately.
  config::AppContext context;
  std::function<void(AppHandle)> setup;
  bool dialogs = false;
  std::optional<UpdaterService> updater;
  CommandHandler handler;
  std::optional<std::filesystem::path> default_root;
  CloseClock close_clock;
};

struct WindowShell::Impl {
  // GTK and WebKit callbacks hold this object's address as a raw pointer, so it must not move and
  // must outlive the window. WindowShell keeps it on the heap and destroys the window first.
  config::AppContext context;
  std::function<void(AppHandle)> setup;
  bool dialogs = false;
  std::optional<UpdaterService> updater;
  CommandHandler handler;
  // Has two meanings in turn: build() puts the default root here, and open() replaces it with the
  // web view's data folder, or leaves it empty when no folder could be prepared.
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<AppHandle::Core> core = std::make_shared<AppHandle::Core>();
  std::string window_label;
  GtkWidget* page_view = nullptr;  // the app page's own view
  WebKitWebContext* web_context = nullptr;

  // A close request handed to the page that the page has not taken yet,
  // timed by the close clock.
  std::optional<std::chrono::steady_clock::time_point> close_waiting_since;
  // Falls back to the steady clock when none was set, so that a change of the system time neither
  // shortens nor stretches the grace period.
  CloseClock close_clock;

  explicit Impl(ShellBuilder::Parts&& p)
      : context(std::move(p.context)),
        setup(std::move(p.setup)),
        dialogs(p.dialogs),
        updater(std::move(p.updater)),
        handler(std::move(p.handler)),
        close_clock(p.close_clock ? std::move(p.close_clock) : CloseClock(&std::chrono::steady_clock::now)) {}

  ~Impl() {
    if (web_context != nullptr) g_object_unref(web_context);
  }

  Result<void> open();
  void serve(WebKitURISchemeRequest* request);
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void shell_operation(const std::string& name, const std::string& args_json, const CallReply& reply);
  bool close_requested();  // true: keep the window for now
  void destroy_window();
};

namespace {

// A property that is missing or not a string gives an empty text with present set to false, which
// lets a caller tell it from a string that is really empty.
std::string js_string_property(JSCValue* object, const char* name, bool* present = nullptr) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  bool ok = v != nullptr && jsc_value_is_string(v);
  if (ok) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  if (present != nullptr) *present = ok;
  return out;
}

// Strict on purpose of the check it feeds: a missing property, or a value such as 1 that
// JavaScript would take as true, gives false.
bool js_bool_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  const bool out = v != nullptr && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v != nullptr) g_object_unref(v);
  return out;
}

// A missing or undefined property, or one that has no JSON form, reads as an empty object. A
// JavaScript null comes back as the text null, so callers that want an object for it must look
// first.
std::string js_json_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out = "{}";
  if (v != nullptr) {
    if (!jsc_value_is_undefined(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json != nullptr) out = json;
      g_free(json);
    }
    g_object_unref(v);
  }
  return out;
}

// For the key title and the command dialog:open the text reads: invalid args `title` for command
// `dialog:open`: expected a string.
std::string invalid_args(std::string_view key, std::string_view name, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

// Optional text argument; false with an error text when it has another type.
bool text_arg(const json::Value& args, std::string_view key, std::string& out, std::string& error,
              std::string_view name) {
  const json::Value* v = args.get(key);
  // A missing or null argument is no error: out keeps what the caller put there, which is how
  // defaults work.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) {
    error = invalid_args(key, name, "expected a string");
    return false;
  }
  out = v->as_string();
  return true;
}

// Same rules as text_arg: missing or null keeps the caller's value, and nothing is converted, so
// the text "true" is refused.
bool bool_arg(const json::Value& args, std::string_view key, bool& out, std::string& error, std::string_view name) {
  const json::Value* v = args.get(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) {
    error = invalid_args(key, name, "expected a boolean");
    return false;
  }
  out = v->as_bool();
  return true;
}

// On a bad item the filters before it are already in out; the caller gives up the whole request on
// false, so they are not used.
bool filters_arg(const json::Value& args, std::vector<FileFilter>& out, std::string& error, std::string_view name) {
  const json::Value* v = args.get("filters");
  if (v == nullptr || v->is_null()) return true;
  const auto bad = [&] {
    error = invalid_args("filters", name, "expected a list of {name, extensions}");
    return false;
  };
  if (!v->is_array()) return bad();
  for (const auto& item : v->as_array()) {
    const std::string* filter_name = item.get_string("name");
    const json::Value* exts = item.get("extensions");
    if (filter_name == nullptr || exts == nullptr || !exts->is_array()) return bad();
    FileFilter f{*filter_name, {}};
    for (const auto& e : exts->as_array()) {
      if (!e.is_string()) return bad();
      f.extensions.push_back(e.as_string());
    }
    out.push_back(std::move(f));
  }
  return true;
}

// A call sent as its text, {"id":..,"cmd":..,"args":..}: its command name
// and arguments as the bridge's own parse and conversion give them. Our
// reader gives the same values for the text the page writes; a text it
// refuses is parsed by the JavaScript engine and read as before.
struct CallText {
  // Tells a call without a command name, which is refused, from one whose name is an empty string.
  bool has_name = false;
  std::string name;
  std::string head = "{";  // the answer's beginning: with the id, when the text gave one
  // Set when our own reader took the text, with args_json left empty. When the engine parsed it,
  // or the bridge sent an object, it is the other way round.
  std::optional<json::Value> args;  // else args_json
  std::string args_json;
};

// The id that begins a call's text, {"id":<digits>,..., as the bridge
// reads it, when its digits read back the same as a JavaScript number
// (no leading zero, at most 15 digits); else empty.
std::string leading_call_id(std::string_view text) {
  // For {"id":42,"cmd":... this gives 42. An empty result does no harm to the call: its answer
  // then begins with a bare brace and the bridge puts the id in.
  constexpr std::string_view open = "{\"id\":";
  if (!text.starts_with(open)) return {};
  std::size_t end = open.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string_view digits = text.substr(open.size(), end - open.size());
  // Fifteen digits stay below 2^53, up to which a JavaScript number holds each integer exactly. An
  // id such as 007 is turned down because the bridge would look for 7 at the head of the answer.
  if (end >= text.size() || text[end] != ',' || digits.empty() || digits.size() > 15 ||
      (digits.size() > 1 && digits[0] == '0'))
    return {};
  return std::string(digits);
}

CallText read_call_text(JSCContext* js, std::string_view text) {
  CallText out;
  // Read before the parse, so that a call refused later, for want of a name for instance, is still
  // answered with its id.
  if (const std::string id = leading_call_id(text); !id.empty()) out.head = "{\"id\":" + id + ",";
  json::Value call;
  // parse_into returns something that tests false on success. A text that parses but is not an
  // object goes on to the engine too.
  if (!json::parse_into(text, call) && call.is_object()) {
    if (const std::string* cmd = call.get_string("cmd")) {
      out.has_name = true;
      out.name = *cmd;
    }
    json::Value* args = call.as_object().find("args");
    // args points into call, which ends with this function, so the value is moved out and not
    // copied. Missing and null both become an empty object.
    out.args = args != nullptr && !args->is_null() ? std::move(*args) : json::Value(json::Object{});
    return out;
  }
  // The engine wants a text that ends in a zero byte, which the view does not promise; hence the
  // copy on this path.
  JSCValue* parsed = jsc_value_new_from_json(js, std::string(text).c_str());
  if (parsed != nullptr && jsc_value_is_object(parsed)) {
    out.name = js_string_property(parsed, "cmd", &out.has_name);
    JSCValue* args = jsc_value_object_get_property(parsed, "args");
    const bool none = args == nullptr || jsc_value_is_undefined(args) || jsc_value_is_null(args);
    if (args != nullptr) g_object_unref(args);
    out.args_json = none ? "{}" : js_json_property(parsed, "args");
  }
  if (parsed != nullptr) g_object_unref(parsed);
  return out;
}

}  // namespace

// Takes both message shapes of the bridge: an object with the call's text, or one with cmd and
// args already apart. The reply is made before the first check, so that every way out of here ends
// in an answer, if need be from the State's destructor.
void WindowShell::Impl::on_message(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  CallText call;
  if (jsc_value_is_object(message)) {
    // The call's text as UTF-8 bytes, read where they are.
    JSCValue* text = jsc_value_object_get_property(message, "call");
    if (text != nullptr && jsc_value_is_string(text)) {
      GBytes* bytes = jsc_value_to_string_as_bytes(text);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      call = read_call_text(jsc_value_get_context(message), std::string_view(data ? data : "", size));
      // read_call_text has copied what it keeps, so the bytes may go now.
      g_bytes_unref(bytes);
    } else {
      call.name = js_string_property(message, "cmd", &call.has_name);
      if (call.has_name) call.args_json = js_json_property(message, "args");
    }
    if (text != nullptr) g_object_unref(text);
  }
  const std::string& name = call.name;
  CallReply reply(std::make_shared<CallReply::State>(raw_reply, jsc_value_get_context(message), name, call.head));
  if (!call.has_name) {
    reply.fail("invalid call: the command name is missing");
    return;
  }
  // Local only for the top frame of the app origin while the view shows it.
  const char* view_uri = webkit_web_view_get_uri(core->view);
  // top and origin are set by the bridge in its own world and are not read from the call's text,
  // so a page cannot state them in a call. The view's current address is weighed as well.
  const auto origin = config::call_origin(js_bool_property(message, "top"), js_string_property(message, "origin"),
                                          view_uri ? view_uri : "", kAppOrigin);

  // The route is settled before the handler hears of the call: refused commands and the shell's
  // own operations do not reach it.
  switch (context.access.route(name, origin, window_label)) {
    case config::CallRoute::Refused:
      reply.fail(config::not_allowed_text(name));
      return;
    case config::CallRoute::ShellOperation:
      // shell_operation reads text, so arguments that were already parsed are written out again.
      shell_operation(name, call.args ? json::to_compact(*call.args) : call.args_json, reply);
      return;
    case config::CallRoute::Dispatcher:
      break;
  }
  // A handler returns false for a command it does not know. Should it have answered all the same,
  // that answer stands. A handler that returns true may keep a copy of the reply and answer later.
  if (!handler || !handler(PageCall{name, std::move(call.args_json), window_label, std::move(call.args)}, reply)) {
    if (!reply.answered()) reply.fail(not_found_text(name));
  }
}

// Carries out the commands the shell handles itself. A name that matches none of them gets the
// same not found text as one the handler does not know.
void WindowShell::Impl::shell_operation(const std::string& name, const std::string& args_json,
                                        const CallReply& reply) {
  if (name == "app:version") {
    reply.succeed(json_string(context.package.version.text()));
    return;
  }
  if (name == "window:close") {
    // Answered first, because the next line may take the window away. The null says that the
    // request was received, not that the window closes.
    reply.succeed("null");
    if (!close_requested()) destroy_window();
    return;
  }
  if (name == "window:destroy") {
    reply.succeed("null");
    // After the answer has gone out.
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->destroy_window();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  // Without file_dialogs() on the builder the dialog commands are answered as if they did not
  // exist, message boxes included.
  const bool is_dialog = name == "dialog:message" || name == "dialog:open" || name == "dialog:save";
  if (!is_dialog || !dialogs) {
    reply.fail(not_found_text(name));
    return;
  }
  Result<json::Value> parsed = json::parse(args_json);
  if (!parsed || !parsed->is_object()) {
    reply.fail("invalid args for command `" + name + "`: expected an object");
    return;
  }
  const json::Value& args = *parsed;
  std::string error;
  if (name == "dialog:message") {
    MessageBoxRequest request;
    std::string kind, buttons;
    if (!text_arg(args, "message", request.text, error, name) || !text_arg(args, "title", request.title, error, name) ||
        !text_arg(args, "kind", kind, error, name) || !text_arg(args, "buttons", buttons, error, name)) {
      reply.fail(error);
      return;
    }
    // An empty kind and info both leave the request's default; the same goes for empty buttons and
    // ok below. Other texts are refused instead of being shown as something else.
    if (kind == "warning") request.kind = MessageKind::Warning;
    else if (kind == "error") request.kind = MessageKind::Error;
    else if (!kind.empty() && kind != "info") return reply.fail(invalid_args("kind", name, "unknown kind"));
    if (buttons == "yes_no") request.buttons = MessageButtons::YesNo;
    else if (buttons == "ok_cancel") request.buttons = MessageButtons::OkCancel;
    else if (!buttons.empty() && buttons != "ok") return reply.fail(invalid_args("buttons", name, "unknown buttons"));
    // Worked out now because the request is moved into the next call. A box with a single button
    // answers null, the others true or false.
    const bool question = request.buttons != MessageButtons::Ok;
    // The callback holds a copy of the reply, which keeps the call open while the box is on
    // screen.
    show_message_box(core->window, std::move(request), [reply, question](bool yes) {
      reply.succeed(question ? (yes ? "true" : "false") : "null");
    });
    return;
  }
  FileDialogRequest request;
  bool directory = false;
  // The checks stop at the first bad argument, whose text is in error. directory and multiple are
  // read for dialog:open only, so a save request that carries them is not affected.
  if (!text_arg(args, "title", request.title, error, name) ||
      !text_arg(args, "defaultPath", request.default_path, error, name) ||
      !filters_arg(args, request.filters, error, name) ||
      (name == "dialog:open" && (!bool_arg(args, "directory", directory, error, name) ||
                                 !bool_arg(args, "multiple", request.multiple, error, name)))) {
    reply.fail(error);
    return;
  }
  request.mode = name == "dialog:save" ? FileDialogRequest::Mode::Save
                 : directory           ? FileDialogRequest::Mode::OpenFolder
                                       : FileDialogRequest::Mode::Open;
  // Both are read before the request is moved away.
  const bool many = request.multiple;
  const bool saving = request.mode == FileDialogRequest::Mode::Save;
  show_file_dialog(core->window, std::move(request), [reply, many, saving](std::optional<std::vector<std::string>> paths) {
    // No list means that the user cancelled, which is an answer of null and not an error.
    if (!paths) return reply.succeed("null");
    // The dialog asked before replacing: the write that follows may. A path
    // the open dialog returned may be read for an import.
    for (const auto& p : *paths) {
      if (saving) platform::remember_save_choice(p);
      else platform::remember_open_choice(p);
    }
    // The answer's shape follows the request, not the number of paths: without multiple it is a
    // single string, with it a list even for one path. The list given is taken to hold at least
    // one path.
    if (!many) return reply.succeed(json_string(paths->front()));
    json::Array list;
    for (auto& p : *paths) list.push_back(json::Value(std::move(p)));
    reply.succeed(json::to_compact(json::Value(std::move(list))));
  });
}

namespace {
// The brand emblem the page shows is the window's icon too (task bar,
// switcher); without it the window manager draws a blank one.
void set_window_icon(GtkWindow* window, const config::AssetProvider& assets) {
  // The icon is a nicety: when the image is missing or cannot be read, the window opens without it
  // and nothing is reported.
  const std::optional<std::string> png = assets.get(config::asset_key("/brand/emblem.png"));
  if (!png || png->empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  // Closed even after a failed write, since a loader must be closed before its last reference
  // goes. The picture counts when both steps succeeded.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (read && closed) {
    // The picture belongs to the loader; the window takes a reference of its own, so the loader
    // can be released below.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader); icon != nullptr) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}
}  // namespace

// Answers each request under the scheme. An address outside the app origin is not looked up at all
// and gets the same 404 as an asset that does not exist.
void WindowShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<config::ServedAsset> served;
  if (uri != nullptr && is_app_uri(uri)) served = config::serve_request_path(context.assets, path ? path : "");
  if (!served) {
    static constexpr char kNotFound[] = "not found";
    // The stream borrows the text, which is why the array is static; the size leaves out its
    // closing zero byte.
    GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  if (served->fallback != 0) g_debug("asset %s served by %s", path ? path : "", served->key.c_str());
  // Taken before the next line moves the bytes away.
  const gsize size = served->bytes.size();
  // The asset is handed over without a copy: the string lives on the heap, and the free function
  // deletes it when the last holder of the bytes lets go, which may be after this function
  // returns.
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                            bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, std::string(served->mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy is a matter for documents. It is built per page, as it carries the hashes of that
  // page's own scripts.
  if (served->html) {
    const std::string policy =
        config::content_security_policy(context.config.security_policy, context.assets.script_hashes(served->key));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", std::string(served->mime_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Asks the page first and returns true while it may still decide. A request at 0 s is sent to the
// page; one at 4 s returns true without a second event; one at 10 s returns false if no answer
// came, and the caller closes the window.
bool WindowShell::Impl::close_requested() {
  const auto now = close_clock();
  if (close_waiting_since) {
    // The page has not taken the earlier request: after the grace period
    // the user's request wins.
    return now - *close_waiting_since < kCloseGrace;
  }
  // Set before the event goes out: with the window already gone the callback runs inside the call,
  // and its reset has to come last.
  close_waiting_since = now;
  emit_on_gtk_thread(core, "close-requested", "null", [this](bool taken) {
    // An answer of either kind ends the wait, so the next request is put to the page afresh. A
    // page that took the event keeps the window and can end it later with window:destroy.
    close_waiting_since.reset();
    if (!taken) destroy_window();
  });
  return true;
}

void WindowShell::Impl::destroy_window() {
  // The destroy handler sets core->window to null, so a second call does nothing.
  if (core->window != nullptr) gtk_widget_destroy(core->window);
}

// Builds from the inside out: data folders, web context, scheme, bridge, view and its handlers,
// then the window. The page is loaded last, when everything its first request and first script
// rely on is in place. The one error returned is that of a missing window entry, before a widget
// is made.
Result<void> WindowShell::Impl::open() {
  const config::WindowSettings* settings = context.config.window(config::kMainWindowLabel);
  if (settings == nullptr) return fail("no window \"main\" in the configuration");
  window_label = settings->label;

  // The shell's folders: the configured root, else the default one.
  std::optional<std::filesystem::path> root;
  if (context.config.app_folder_root) root = context.config.app_folder_root->root;
  else if (data_dir) root = data_dir;
  // Emptied here so that website_data_dir() names a folder only once it has really been prepared.
  data_dir.reset();
  WebKitWebsiteDataManager* data = nullptr;
  if (root) {
    config::AppFolderRoot folders{*root};
    // The web processes write there with their own umask: the folders'
    // default ACL keeps what they make the user's alone, and what earlier
    // runs left wider is narrowed.
    Result<void> made = platform::make_private_tree(folders.cache());
    if (made) made = platform::make_private_tree(folders.data());
    if (made) {
      data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                      folders.data().c_str(), "base-cache-directory",
                                                      folders.cache().c_str(), nullptr));
      data_dir = folders.data();
    } else {
      // Not fatal: the shell goes on with the web view's default storage.
      g_warning("cannot prepare the web view's folder %s: %s", root->c_str(), made.message().c_str());
    }
  }
  web_context = data != nullptr ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  // The context keeps its own reference to the manager.
  if (data != nullptr) g_object_unref(data);
  // One local page that is never navigated away from: no memory kept for
  // caches it would not use.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // A custom scheme counts as neither of the two unless it is registered, and that must be done
  // before the page loads.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(
      web_context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); }, this,
      nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The variant with a reply is what makes postMessage in the bridge return a promise that
  // CallReply settles.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::mvd",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->on_message(message, reply);
                     // Says that the reply is taken care of. It may be sent later, since
                     // on_message keeps a reference to it.
                     return TRUE;
                   }),
                   this);
  const char* allow[] = {"mvd://localhost/*", nullptr};
  // Injected at document start so that the listeners are there before the page's scripts run. The
  // root element may not exist yet at that point, which is why the script can wait for it before
  // setting its mark.
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  // The page draws correctly without compositing, which on a machine
  // without a GPU only costs memory (about half the web process) and idle
  // wake-ups; and there is no back-forward history to keep pages for.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(web_settings, FALSE);
  // Dictation records the microphone through the audio graph; the
  // permission-request handler below lets only the app page have it.
  webkit_settings_set_enable_media_stream(web_settings, TRUE);
  webkit_settings_set_enable_webaudio(web_settings, TRUE);

  // Made with g_object_new because the context and the content manager can be given to a view only
  // while it is constructed.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "settings", web_settings, nullptr));
  // The view holds its own references to these two. The one to web_context is kept and dropped in
  // the destructor.
  g_object_unref(content);
  g_object_unref(web_settings);

  // Nothing opens a second window, and the view stays on the app origin;
  // frames may show a loopback page (the workspace preview).
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
        // TRUE means that the decision was made here; FALSE at the end leaves it to WebKit, which
        // then goes on with the load.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          const std::string_view u = uri ? uri : "";
          if (is_app_uri(u) || is_loopback_http(u) || u == "about:blank" || u == "about:srcdoc") return FALSE;
          // A blob address is turned into a download instead of a page, and only while the view
          // shows the app.
          if (is_own_blob(u) && is_app_uri(webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : "")) {
            webkit_policy_decision_download(decision);
            return TRUE;
          }
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
          auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
          const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
          if (is_own_blob(uri ? uri : "")) {
            webkit_policy_decision_download(decision);
            return TRUE;
          }
          // A loopback page may fill a frame, never the view itself; and
          // nothing else is downloaded.
          const bool leaves_app =
              webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_app_uri(uri ? uri : "");
          // A type the view cannot show is dropped here, so it does not become a download.
          if (leaves_app || !webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
        }
        return FALSE;
      }),
      nullptr);
  // The microphone, and nothing else, for the app's own page: a camera, the
  // screen, notifications, locations and the rest are refused.
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     const char* uri = webkit_web_view_get_uri(v);
                     // Stays false for other kinds of request. One that asks for microphone and
                     // camera together is refused as a whole, since the video test fails.
                     bool allow = false;
                     if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
                       auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
                       allow = webkit_user_media_permission_is_for_audio_device(media) &&
                               !webkit_user_media_permission_is_for_video_device(media) &&
                               !webkit_user_media_permission_is_for_display_device(media) && uri != nullptr &&
                               is_app_uri(uri);
                     }
                     if (allow)
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  // Should a page of another origin ever be committed to the view, the app
  // page takes its place again.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     const char* uri = webkit_web_view_get_uri(v);
                     // At the committed stage the view's address is already that of the new page,
                     // which the earlier stages do not promise.
                     if (event == WEBKIT_LOAD_COMMITTED && uri != nullptr && !is_app_uri(uri))
                       webkit_web_view_load_uri(v, std::string(kAppUrl).c_str());
                   }),
                   nullptr);
  // The one download taken: the page's own blob, saved where the user
  // chooses in the native save dialog; the rest is cancelled.
  g_signal_connect(
      web_context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
        WebKitWebView* from = webkit_download_get_web_view(download);
        const char* page = from != nullptr ? webkit_web_view_get_uri(from) : nullptr;
        // The signal belongs to the whole context, so the view the download came from is compared
        // with the app page's own, and that view must still show the app.
        if (!is_own_blob(uri ? uri : "") || from == nullptr || GTK_WIDGET(from) != impl->page_view ||
            !is_app_uri(page ? page : "")) {
          webkit_download_cancel(download);
          return;
        }
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer self) -> gboolean {
                           auto* impl = static_cast<Impl*>(self);
                           FileDialogRequest request;
                           request.mode = FileDialogRequest::Mode::Save;
                           request.title = "Exporter le brouillon";
                           // The downloads folder may not be set up for the user; the home folder
                           // is next, then the current one.
                           const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
                           if (folder == nullptr) folder = g_get_home_dir();
                           const std::string name = suggested != nullptr && *suggested != '\0' ? suggested : "brouillon";
                           request.default_path = std::string(folder != nullptr ? folder : ".") + "/" + name;
                           // The dialog answers after this handler has returned, so the download
                           // is held until then; the callback releases it on each of its paths.
                           g_object_ref(d);
                           show_file_dialog(impl->core->window, std::move(request),
                                            [d](std::optional<std::vector<std::string>> paths) {
                                              if (paths && !paths->empty()) {
                                                platform::remember_save_choice(paths->front());
                                                // The dialog asked before replacing.
                                                webkit_download_set_allow_overwrite(d, TRUE);
                                                // The destination is given as a file address and not
                                                // as a plain path. When the path cannot be converted
                                                // the download is cancelled.
                                                gchar* target = g_filename_to_uri(paths->front().c_str(), nullptr, nullptr);
                                                if (target != nullptr) webkit_download_set_destination(d, target);
                                                else webkit_download_cancel(d);
                                                g_free(target);
                                              } else {
                                                webkit_download_cancel(d);
                                              }
                                              g_object_unref(d);
                                            });
                           // Tells WebKit that the destination is being decided, so the download
                           // waits for the dialog.
                           return TRUE;
                         }),
                         impl);
      }),
      this);
  // Needed before the page is loaded below, as the download handler compares against it.
  page_view = view;

  // alert() and confirm() of the page show native boxes.
  g_signal_connect(
      view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        // Prompts and the question before leaving a page are left to WebKit's own handling.
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
        MessageBoxRequest request;
        request.title = static_cast<Impl*>(self)->context.config.product_name;
        request.text = webkit_script_dialog_get_message(dialog);
        request.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageButtons::YesNo : MessageButtons::Ok;
        // Keeps the dialog alive after the handler returns. The page's script stands still until
        // the callback closes it.
        webkit_script_dialog_ref(dialog);
        show_message_box(static_cast<Impl*>(self)->core->window, std::move(request), [dialog, type](bool yes) {
          // An alert has no answer to set; for a confirm it must be set before the dialog is
          // closed.
          if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, yes);
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        });
        return TRUE;
      }),
      this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings->title.c_str());
  set_window_icon(GTK_WINDOW(window), context.assets);
  // The opening size, within the screen's work area when the screen is
  // smaller (a 1366x768 laptop), but never below the minimum size: without
  // a window manager to fit it, the bottom of the page would lie off screen.
  int open_width = static_cast<int>(settings->inner_size.width);
  int open_height = static_cast<int>(settings->inner_size.height);
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one is used then.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      // An empty work area tells nothing, so the configured size stays.
      if (area.width > 0 && area.height > 0) {
        // Take 1200 by 900 with a minimum of 800 by 600: a work area of 1366 by 728 gives 1200 by
        // 728, and one of 700 by 500 gives 800 by 600, larger than the screen.
        open_width = std::max(std::min(open_width, area.width), static_cast<int>(settings->min_inner_size.width));
        open_height = std::max(std::min(open_height, area.height), static_cast<int>(settings->min_inner_size.height));
      }
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window), open_width, open_height);
  GdkGeometry limits{};
  limits.min_width = static_cast<int>(settings->min_inner_size.width);
  limits.min_height = static_cast<int>(settings->min_inner_size.height);
  // GTK reads just the limits whose flag is set, so without a configured maximum the zeros in
  // max_width and max_height have no effect.
  int hints = GDK_HINT_MIN_SIZE;
  if (settings->max_inner_size) {
    limits.max_width = static_cast<int>(settings->max_inner_size->width);
    limits.max_height = static_cast<int>(settings->max_inner_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GdkWindowHints(hints));
  gtk_window_set_resizable(GTK_WINDOW(window), settings->resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings->decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), settings->closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), settings->always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), settings->skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), settings->focusable);
  // The page under an overlay: the embedded browser's tab views lie over it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(overlay);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     // True stops GTK from destroying the window; false lets its default handler
                     // do so.
                     return static_cast<Impl*>(self)->close_requested();
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     // Cleared before the loop ends, so that code running afterwards finds the
                     // window gone.
                     impl->core->alive = false;
                     impl->core->window = nullptr;
                     impl->core->view = nullptr;
                     // The window can also be destroyed with no loop running, from the shell's
                     // destructor for instance, and there is nothing to quit then.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   this);

  core->window = window;
  core->view = WEBKIT_WEB_VIEW(view);
  // Set last, because handles look at alive before they give out the two pointers.
  core->alive = true;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kAppUrl).c_str());
  // A window configured as hidden is still complete: its page loads and handles to it work.
  if (settings->visible) {
    gtk_widget_show_all(window);
    if (settings->focused) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

ShellBuilder::ShellBuilder(config::AppContext context)
    : parts_(std::make_unique<Parts>(Parts{std::move(context), {}, false, std::nullopt, {}, std::nullopt})) {}
ShellBuilder::~ShellBuilder() = default;
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;

// The hook runs once the main loop has started and before the Ready event; the handle it gets may
// be kept.
ShellBuilder& ShellBuilder::setup(std::function<void(AppHandle)> hook) {
  parts_->setup = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::file_dialogs() {
  parts_->dialogs = true;
  return *this;
}
ShellBuilder& ShellBuilder::updater(UpdaterService service) {
  parts_->updater = std::move(service);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
// Used when the configuration names no folder root of its own.
ShellBuilder& ShellBuilder::default_folder_root(std::filesystem::path root) {
  parts_->default_root = std::move(root);
  return *this;
}

ShellBuilder& ShellBuilder::close_clock(CloseClock clock) {
  parts_->close_clock = std::move(clock);
  return *this;
}

// Succeeds at most once, as the parts are moved into the shell. Without a display they are left in
// place, so a later call may try again.
Result<std::unique_ptr<WindowShell>> ShellBuilder::build() {
  if (!parts_) return fail("the shell was already built");
  const bool display = gtk_init_check(nullptr, nullptr);
  // GTK took the user's locale for everything (its dialogs speak it); the
  // numbers the program reads and writes stay in the C form.
  std::setlocale(LC_NUMERIC, "C");
  if (!display) return fail("cannot open a display (is DISPLAY set?)");
  auto default_root = std::move(parts_->default_root);
  auto impl = std::make_unique<WindowShell::Impl>(std::move(*parts_));
  parts_.reset();
  impl->data_dir = std::move(default_root);
  // Before open(), which already reads the window icon from the assets.
  impl->context.assets.setup();
  Result<void> opened = impl->open();
  if (!opened) return opened.error();
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

WindowShell::WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The window goes first, while impl_ is still there: the destroy handler and other callbacks use
// it through a raw pointer.
WindowShell::~WindowShell() {
  if (impl_->core->window != nullptr) gtk_widget_destroy(impl_->core->window);
}

// Returns when the loop has been quit, normally by the window's destroy handler. If the window was
// destroyed before the call, the loop and the Ready event are skipped, but Exit is still sent.
int WindowShell::run(std::function<void(RunEvent)> on_event) {
  if (impl_->core->window != nullptr) {
    struct Ready {
      Impl* impl;
      std::function<void(RunEvent)>* on_event;
    } ready{impl_.get(), &on_event};
    // Runs inside gtk_main below, while `ready` is alive.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Ready*>(data);
          if (r->impl->setup) r->impl->setup(AppHandle(r->impl->core));
          if (*r->on_event) (*r->on_event)(RunEvent::Ready);
          return G_SOURCE_REMOVE;
        },
        &ready);
    gtk_main();
  }
  if (on_event) on_event(RunEvent::Exit);
  return 0;
}

AppHandle WindowShell::handle() const { return AppHandle(impl_->core); }
const config::AppContext& WindowShell::context() const { return impl_->context; }
// Null when no updater was given. The pointer leads into the shell and is good for as long as the
// shell lives.
const UpdaterService* WindowShell::updater() const { return impl_->updater ? &*impl_->updater : nullptr; }
// Empty when the view runs on its default storage.
std::optional<std::filesystem::path> WindowShell::website_data_dir() const { return impl_->data_dir; }

// Takes the same path as the window's close button: the page is asked first, and the window goes
// at once only when the grace period of an earlier request is over.
void WindowShell::request_close() {
  if (!impl_->close_requested()) impl_->destroy_window();
}

// True from the moment the page is asked until its answer is in.
bool WindowShell::close_request_pending() const { return impl_->close_waiting_since.has_value(); }

}  // namespace mvd::shell
