/*
 * Serves a workspace's pages to a framed preview and rules on the actions a caller wants to run
 * there. preview_open checks the root and the page, replaces the slot's record and detaches
 * page_server on a new listener; serve_page then turns one connection into one answer, with
 * kFrameScript put into HTML. The record and the server thread share just the stop flag, so
 * closing raises it and drops the record without joining the thread. browser_authorize checks an
 * action against the record under the slot mutex, then counts and records it. It returns a verdict
 * and nothing more: the injected script acts when the parent window posts it a message.
 */
#include "workspace/preview/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_registry.hpp"
#include "app/refusal_codes.hpp"
#include "config/build_settings.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/preview/http_head.hpp"

namespace mvd::workspace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// read_page asks for one byte more than this, so a file of exactly 1,500,000 bytes is served while
// a longer one shows up as over the limit instead of being cut silently.
constexpr std::size_t kMaxPageBytes = 1'500'000;
// Counted per opened preview: earlier counts of 0 to 39 pass, so the 40th action is granted and
// the 41st refused. A new preview_open starts again at 0.
constexpr std::uint32_t kMaxActions = 40;

// Its place at the start of the head lets it replace console.error, the dialogs and the network
// calls before the scripts that follow it run. browser_find removes the old data-mvd-ref marks and
// numbers the visible controls afresh from el_1 to at most el_60, so a reference holds only until
// the next find. Messages count only from the parent window and on the "mvd-preview" channel; an
// unknown action, or a click or typing without its node, answers ok false. Error and dialog lists
// are copied into each answer.
constexpr std::string_view kFrameScript = R"MVD(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline' 'self'; style-src 'unsafe-inline'; img-src data:; font-src data:; connect-src 'none'; form-action 'none'; frame-src 'none'; base-uri 'none'; object-src 'none'">
<script>(function () {
  "use strict";
  var errors = [];
  var dialogs = [];
  function cut(v, n) { return String(v).slice(0, n); }
  function noteError(t) { if (errors.length < 20) errors.push(cut(t, 200)); }
  window.addEventListener("error", function (e) { noteError(e && e.message ? e.message : "error"); });
  var previousError = console.error;
  console.error = function () {
    noteError(Array.prototype.map.call(arguments, function (a) { return String(a); }).join(" "));
    return previousError.apply(console, arguments);
  };
  window.confirm = function (m) { dialogs.push(cut(m === undefined ? "" : m, 200)); return true; };
  window.alert = function (m) { dialogs.push(cut(m === undefined ? "" : m, 200)); };
  window.prompt = function () { return null; };
  var closed = "preview network is closed";
  window.fetch = function () { return Promise.reject(new Error(closed)); };
  XMLHttpRequest.prototype.open = function () { throw new Error(closed); };
  window.WebSocket = function () { throw new Error(closed); };
  function visible(el) {
    for (var n = el; n && n !== document.documentElement; n = n.parentElement) {
      var s = getComputedStyle(n);
      if (s.display === "none" || s.visibility === "hidden" || s.pointerEvents === "none") return false;
    }
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function list() {
    Array.prototype.forEach.call(document.querySelectorAll("[data-mvd-ref]"), function (n) { n.removeAttribute("data-mvd-ref"); });
    var all = document.querySelectorAll('button,a,input,textarea,select,[role="button"]');
    var out = [];
    for (var i = 0; i < all.length && out.length < 60; i++) {
      var el = all[i];
      if (!visible(el)) continue;
      var ref = "el_" + (out.length + 1);
      el.setAttribute("data-mvd-ref", ref);
      out.push({ element_ref: ref, type: el.tagName.toLowerCase(),
                 text: cut((el.innerText || el.textContent || "").trim(), 120),
                 label: cut(el.getAttribute("aria-label") || "", 80),
                 placeholder: cut(el.getAttribute("placeholder") || "", 80) });
    }
    return out;
  }
  function lookup(ref) {
    if (typeof ref !== "string" || !/^el_[1-9][0-9]{0,3}$/.test(ref)) return null;
    return document.querySelector('[data-mvd-ref="' + ref + '"]');
  }
  var keys = ["Enter", "Escape", "Tab", "Backspace"];
  window.addEventListener("message", function (event) {
    var d = event.data;
    if (!d || d.channel !== "mvd-preview" || event.source !== window.parent) return;
    var a = { channel: "mvd-preview-result", id: d.id, ok: true, text: "", value: "", exists: false,
              elements: [], errors: [], dialogs: [] };
    var node = lookup(d.element_ref);
    if (d.action === "browser_find") a.elements = list();
    else if (d.action === "browser_click" && node) node.click();
    else if (d.action === "browser_type" && node) {
      node.focus();
      node.value = cut(d.text == null ? "" : d.text, 400);
      node.dispatchEvent(new Event("input", { bubbles: true }));
    } else if (d.action === "browser_clear" && node) {
      node.value = "";
      node.dispatchEvent(new Event("input", { bubbles: true }));
    } else if (d.action === "browser_press_key" && node && keys.indexOf(d.key) >= 0)
      node.dispatchEvent(new KeyboardEvent("keydown", { key: d.key, bubbles: true }));
    else if (d.action === "browser_read_text") {
      var src = node || document.body;
      a.text = cut(((src && (src.innerText || src.textContent)) || "").trim(), 2000);
    } else if (d.action === "browser_read_value" && node) a.value = cut(node.value == null ? "" : node.value, 400);
    else if (d.action === "browser_element_exists") a.exists = !!node;
    else if (d.action === "browser_console_errors") a.text = errors.join("\n");
    else a.ok = false;
    a.errors = errors.slice();
    a.dialogs = dialogs.slice();
    window.parent.postMessage(a, "*");
  });
})();</script>)MVD";

// Sent as a header with each page_answer, so it also covers files that do not get the script's
// meta policy. On an HTML page both apply, and the browser allows only what the two policies both
// permit.
constexpr std::string_view kAnswerPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'self'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'none'";

struct OpenPreview {
  std::string origin, workspace, conversation_id, request_id, task_id;
  // Taken from clock_fn, the clock browser_authorize later subtracts it from, so a replaced clock
  // governs both ends.
  Clock::time_point opened_at;
  // Shared with page_server, which holds its own reference: the flag must outlive this record,
  // since the slot is reset while the thread may still be reading it.
  std::shared_ptr<std::atomic<bool>> stop;
  std::atomic<std::uint32_t> action_count{0};
};

// Guards slot() and clock_fn(). It is not recursive, so preview_open has to call preview_close
// before it takes the lock itself.
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
// Allocated once and never freed, so no destructor runs on it at process exit. A null inner
// pointer means that no preview is open.
std::unique_ptr<OpenPreview>& slot() {
  static auto* s = new std::unique_ptr<OpenPreview>();
  return *s;
}
std::function<Clock::time_point()>& clock_fn() {
  static auto* c = new std::function<Clock::time_point()>([] { return Clock::now(); });
  return *c;
}

// Gives 0 to 15, or -1 for any other character; callers must test for a negative value before they
// combine two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two characters read as one byte value become that byte; any
// other "%" stays as it is.
std::string lenient_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 has to be a valid index, so a "%" with fewer than two characters after it stays
    // literal. The output is not scanned again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int lo = hex_digit(text[i + 2]);
      // A "+" in first place counts as a zero high digit, so "%+5" becomes the byte 5.
      const int hi = text[i + 1] == '+' ? 0 : hex_digit(text[i + 1]);
      if (lo >= 0 && hi >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// A page or request path to an opened workspace file.
Result<WorkspaceFile> guard_path(std::string_view path, std::string_view workspace) {
  // The query goes before decoding, so "/a.html?v=1" names "/a.html" while an encoded "%3F" stays
  // part of the file name.
  path = trim_ascii(path.substr(0, path.find('?')));
  std::string text = platform::decode_utf8_lossy(lenient_decode(path));
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == '/') ++lead;
  // Slashes are stripped after decoding, so "%2Fa.html" also ends up as the relative "a.html". A
  // path of slashes alone becomes index.html.
  text.erase(0, lead);
  if (text.empty()) text = "index.html";
  // Tested on the decoded text, so "%5C" and "%3A" are refused like the plain characters.
  if (text.find_first_of("\\:") != std::string::npos) return Error("path escapes the workspace");
  const fs::path root = TRY(require_workspace_dir(workspace));
  return open_workspace_file(root, text);
}

// The result decides more than a header: serve_page injects the script only into types that start
// with "text/html". An unlisted extension is still served, as a plain byte stream.
std::string_view page_type(const fs::path& file) {
  const std::string ext = file.extension().native();
  // extension() includes its dot, so a size below 2 covers both no extension and a name that ends
  // in a dot.
  if (ext.size() < 2 || !platform::is_valid_utf8(ext)) return "application/octet-stream";
  const std::string e = ascii_lower(ext.substr(1));
  if (e == "html" || e == "htm") return "text/html; charset=utf-8";
  if (e == "js") return "text/javascript; charset=utf-8";
  if (e == "css") return "text/css; charset=utf-8";
  if (e == "json") return "application/json";
  if (e == "png") return "image/png";
  if (e == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Content-Length is taken from the body as passed, so any insertion into a page must be done
// before this call.
std::string page_answer(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + "\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Security-Policy: " +
                    std::string(kAnswerPolicy) + "\r\n\r\n";
  out += body;
  return out;
}

// The result may be one byte over kMaxPageBytes; the caller must test for that. A failed open or
// read gives the same "missing" error, which becomes a 404.
Result<std::string> read_page(const WorkspaceFile& file) {
  auto fd = open_for_reading(file);
  if (!fd) return Error("missing");
  struct stat st {};
  // Only a hint for the buffer: when fstat fails it is 0 and the read still runs up to the cap.
  const std::size_t hint = ::fstat(fd->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto bytes = read_at_most(fd->get(), kMaxPageBytes + 1, hint);
  if (!bytes) return Error("missing");
  return std::move(*bytes);
}

// Returns the whole answer, or an empty string when nothing should be sent and the connection is
// just closed. The method is judged first, then the Host lines, and only then is the disk touched.
std::string serve_page(int fd, const std::string& workspace) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The head may come in pieces: read to its blank line, 4096 bytes or two
  // seconds, whichever comes first.
  const RequestHead head = read_request_head(fd, HeadLimits{4096, 4096, false, std::chrono::seconds(2), true});
  // Capped and Closed heads go on: the request line comes first, so it can be parsed from a head
  // cut at 4096 bytes. A peer that closes without sending anything yields no words and gets the
  // 405.
  if (head.end == HeadEnd::Failed || head.end == HeadEnd::TimedOut) return {};
  const std::string text = platform::decode_utf8_lossy(head.bytes);
  const auto lines = head_lines(text);
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  std::vector<std::string_view> words;
  // Collects at most two words: "GET /a.html HTTP/1.1" gives "GET" and "/a.html". They are views
  // into text, which must stay alive and unchanged. The unsigned char cast is needed because
  // isspace is undefined for negative values.
  for (std::size_t i = 0; i < first.size() && words.size() < 2;) {
    while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    std::size_t j = i;
    while (j < first.size() && !std::isspace(static_cast<unsigned char>(first[j]))) ++j;
    if (j > i) words.push_back(first.substr(i, j - i));
    i = j;
  }
  if (words.empty() || words[0] != "GET")
    return "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (std::string_view line : lines) {
    const std::string lower = ascii_lower(line);
    if (lower.size() < 5 || !lower.starts_with("host:")) continue;
    const std::string_view value = trim_ascii(std::string_view(lower).substr(5));
    if (value != "127.0.0.1" && !value.starts_with("127.0.0.1:"))
      return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  // A request line that holds only the method is treated as "/", which leads to index.html.
  auto file = guard_path(words.size() > 1 ? words[1] : "/", workspace);
  if (!file) return page_answer(403, "text/plain", "preview path rejected");
  auto bytes = read_page(*file);
  if (!bytes) return page_answer(404, "text/plain", "preview file missing");
  if (bytes->size() > kMaxPageBytes) return page_answer(403, "text/plain", "preview file is too large");
  const std::string_view type = page_type(file->file.full);
  // Other types go out byte for byte. Only HTML takes the lossy decoding below, which would damage
  // an image or a font.
  if (!type.starts_with("text/html")) return page_answer(200, type, *bytes);
  std::string page = platform::decode_utf8_lossy(*bytes);
  // The match is exact: with "<head>" at offset 20 the script goes in at 26. A page without that
  // text gets it at offset 0.
  const std::size_t at = page.find("<head>");
  page.insert(at == std::string::npos ? 0 : at + 6, kFrameScript);
  return page_answer(200, "text/html; charset=utf-8", page);
}

// Owns the listener from here on and closes it on the way out. Nobody joins this thread, so after
// preview_close the port can stay open until the current connection is done or the idle wait ends.
void page_server(std::string workspace, int listener, std::shared_ptr<std::atomic<bool>> stop) {
  const int flags = ::fcntl(listener, F_GETFL);
  // preview_open asks for a blocking listener. Without this change accept4 would hold the thread
  // until the next connection, and the stop flag would not be seen.
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  while (!stop->load()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Waits up to 20 ms but wakes early for a connection. The sleep replaces the wait when
        // poll itself fails, so that the loop does not spin.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      break;
    }
    // accept4 gives a blocking socket here; the head reader polls anyway.
    if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      const std::string out = serve_page(fd, workspace);
      if (!out.empty()) send_and_finish(fd, out);
    }
    ::close(fd);
  }
  ::close(listener);
}

// Looks at every component of the path, in lower case, so a closed folder also closes all that
// lies below it. The two fixed names must match a whole component, while the configured word
// matches anywhere inside one. An empty word is skipped, because find would report it in every
// name and close every root.
bool closed_root(const fs::path& root) {
  const std::string word = ascii_lower(config::build_settings::kPreviewReservedWord);
  for (const auto& part : root) {
    const std::string name = ascii_lower(platform::decode_utf8_lossy(part.native()));
    if (name == "mirvalde" || name == "guardrail" || (!word.empty() && name.find(word) != std::string::npos))
      return true;
  }
  return false;
}

// The kinds a caller may choose itself; for any other text browser_authorize derives the kind from
// the action.
bool known_activity(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "browser.inspect",   "browser.console",   "browser.page_loading", "browser.preview_open",
      "browser.test_add",  "browser.test_edit", "browser.test_search",  "browser.test_persist",
      "browser.test_delete"};
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

// Accepts "el_" and one to five digits without a leading zero: "el_7" passes, "el_07" and "el_" do
// not. Passing says nothing about the element existing; the script looks that up.
bool valid_element_ref(std::string_view ref) {
  if (!ref.starts_with("el_")) return false;
  const std::string_view digits = ref.substr(3);
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view preview_frame_script() { return kFrameScript; }

// Harmless when nothing is open, and it returns without waiting for the server thread.
void preview_close() {
  std::lock_guard lock(slot_mutex());
  if (slot()) {
    // Must come before the reset: the record holds the slot's only reference to the flag, and
    // without it the old server could no longer be told to end.
    slot()->stop->store(true);
    slot().reset();
  }
}

// The root and the page are checked before the current preview is closed, so a refused request
// leaves that one running. A failure after that point, in the listener or the thread, leaves no
// preview open.
Result<BrowserAuthorization> preview_open(std::string_view workspace, std::string_view relative,
                                          std::string_view conversation_id, std::string_view request_id,
                                          std::string_view task_id) {
  const fs::path root = TRY(require_workspace_dir(workspace));
  if (closed_root(root)) return Error("preview workspace is closed");
  const std::string_view page = trim_ascii(relative).empty() ? std::string_view("index.html") : relative;
  const WorkspaceFile file = TRY(guard_path(page, workspace));
  preview_close();
  const Listener l = listen_loopback(false);
  if (!l.ok) return Error(system_text(l.err));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string origin = "http://127.0.0.1:" + std::to_string(l.port);
  try {
    // The thread gets its own copy of the workspace, since the views end with this call. If it
    // cannot start, nobody else owns the listener, so it is closed here; the slot is still
    // untouched at that point.
    std::thread(page_server, std::string(workspace), l.fd, stop).detach();
  } catch (const std::system_error& e) {
    ::close(l.fd);
    return Error(e.what());
  }
  {
    std::lock_guard lock(slot_mutex());
    auto record = std::make_unique<OpenPreview>();
    record->origin = origin;
    record->workspace = std::string(workspace);
    record->conversation_id = std::string(conversation_id);
    record->request_id = std::string(request_id);
    record->task_id = std::string(task_id);
    // The first pair of parentheses fetches the stored function, the second calls it. This needs
    // the slot lock, which is held here.
    record->opened_at = clock_fn()();
    record->stop = stop;
    if (slot()) slot()->stop->store(true);  // an open that raced this one
    slot() = std::move(record);
  }
  if (!trim_ascii(request_id).empty())
    record_task_activity(request_id, task_id, "browser.preview_open", file.file.relative);
  return BrowserAuthorization{origin, origin + "/" + file.file.relative, false};
}

// Works on its arguments alone. The order settles which text wins: a paused task over its limit
// answers "paused", not the limit text.
std::optional<std::string> check_browser_action(std::string_view action, std::string_view state,
                                                std::uint32_t action_count, std::int64_t seconds_open) {
  static constexpr std::string_view kScripted[] = {"eval", "script", "devtools", "javascript", "execute_js",
                                                   "console_eval"};
  static constexpr std::string_view kKnown[] = {
      "preview_open",      "preview_reload",     "preview_close",          "browser_find",
      "browser_click",     "browser_type",       "browser_clear",          "browser_press_key",
      "browser_read_text", "browser_read_value", "browser_element_exists", "browser_console_errors"};
  action = trim_ascii(action);
  const std::string lower = ascii_lower(action);
  for (auto s : kScripted)
    if (lower == s) return "arbitrary browser javascript is closed";
  bool known = false;
  // Known names must match exactly, while the scripted ones above match in any letter case: "EVAL"
  // is refused as scripting, "Browser_Click" as unknown.
  for (auto k : kKnown) known = known || k == action;
  if (!known) return "unknown browser action";
  if (state == "pause_requested" || state == "paused") return "paused";
  if (state == "cancelled") return "cancelled";
  if (action_count >= kMaxActions) return "browser action limit reached";
  // seconds_open counts whole seconds, so an action at 120.9 seconds still passes and one at 121
  // does not.
  if (seconds_open >= 121) return "browser validation timed out";
  return std::nullopt;
}

namespace {
// The code the page acts on beside each refusal it handles itself.
std::string refusal_code_of(std::string_view reason) {
  // Matched on the exact text, so a change to a reason in browser_authorize or
  // check_browser_action must be made here too. Other reasons, such as "paused", have no code.
  if (reason == "preview is closed") return std::string(refusal::kPreviewClosed);
  if (reason == "browser action limit reached") return std::string(refusal::kActionLimit);
  if (reason == "browser validation timed out") return std::string(refusal::kValidationTimedOut);
  if (reason == "cancelled") return std::string(refusal::kTaskCancelled);
  return {};
}
}  // namespace

// The lock is held to the end, so the record cannot be closed or replaced between the checks and
// the count.
BrowserActionVerdict browser_authorize(std::string_view action, std::string_view element_ref, std::string_view key,
                                       std::string_view request_id, std::string_view activity) {
  std::lock_guard lock(slot_mutex());
  OpenPreview* open = slot().get();
  if (!open) return {false, "preview is closed", "", refusal_code_of("preview is closed")};
  // Reads the conversation id through open, so it can be used only after the null test above. The
  // code is worked out first because the reason is moved away in the return.
  const auto refuse = [&](std::string reason) {
    std::string code = refusal_code_of(reason);
    return BrowserActionVerdict{false, std::move(reason), open->conversation_id, std::move(code)};
  };
  if (!request_id.empty() && request_id != open->request_id) return refuse("browser action belongs to another task");
  if (!element_ref.empty() && !valid_element_ref(element_ref)) return refuse("element reference is closed");
  if (!key.empty() && key != "Tab" && key != "Enter" && key != "Escape" && key != "Backspace")
    return refuse("key is closed");
  std::string state = "running";
  // Without a request id there is no task to ask, so the state stays "running"; a task that
  // reports "none" is treated the same way.
  if (!request_id.empty()) {
    state = task_pause_state(request_id);
    if (state == "none") state = "running";
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_fn()() - open->opened_at).count();
  // Refusals up to here leave the count alone, so a rejected action does not use up one of the 40.
  if (auto why = check_browser_action(action, state, open->action_count.load(), seconds)) return refuse(*why);
  // fetch_add returns the count before the increase: 39 is granted and leaves 40 behind.
  if (open->action_count.fetch_add(1) >= kMaxActions) return refuse("browser action limit reached");
  std::string kind(activity);
  // With an unlisted activity the action picks the kind: "preview_reload" is recorded as
  // "browser.page_loading", "browser_click" as "browser.inspect".
  if (!known_activity(kind)) {
    const std::string_view a = trim_ascii(action);
    kind = a == "browser_console_errors" ? "browser.console" : a == "preview_reload" ? "browser.page_loading" : "browser.inspect";
  }
  // Uses the ids stored at open, so an action sent without a request id is still recorded for the
  // preview's task. Only granted actions reach this line.
  if (!open->request_id.empty()) record_task_activity(open->request_id, open->task_id, kind, action);
  return {true, "", open->conversation_id};
}

// An empty function restores the steady clock. A preview that is already open keeps the start time
// it took from the previous clock.
void set_preview_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(slot_mutex());
  clock_fn() = clock ? std::move(clock) : [] { return Clock::now(); };
}

}  // namespace mvd::workspace

namespace mvd::ipc {

// The lambdas take strings by value, so the views they pass on stay valid for the whole call. The
// command and argument names are what callers must use.
void bind_preview_commands(CommandRegistry& r) {
  using namespace mvd::workspace;
  r.bind("preview_open",
         [](std::string workspace, std::string relative, std::string conversation, std::string request,
            std::string task) { return preview_open(workspace, relative, conversation, request, task); },
         arg<std::string>("workspace"), arg<std::string>("relative"), arg<std::string>("conversationId"),
         arg<std::string>("requestId"), arg<std::string>("taskId"));
  // Answers true: the page waits on a value, and closing never fails.
  r.bind("preview_close", [] {
    preview_close();
    return true;
  });
  r.bind("browser_authorize",
         [](std::string action, std::string element_ref, std::string key, std::string request, std::string activity) {
           return browser_authorize(action, element_ref, key, request, activity);
         },
         arg<std::string>("action"), arg<std::string>("elementRef"), arg<std::string>("key"),
         arg<std::string>("requestId"), arg<std::string>("activity"));
}

}  // namespace mvd::ipc
