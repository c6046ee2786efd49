// The real window under Xvfb: the test host (the program plus the test
// switches, see test_check.hpp) runs a scripted check that drives its page, and a loopback server plays
// the page of another origin.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "app/data_dir.hpp"
#include "child_process.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a page of another origin tries: the message handler itself (with a
// forged sender), and the page's own event route.
constexpr const char* kProbePage = R"html(<!doctype html><html><body><script>
(async () => {
  const r = {};
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mvd;
  r.handler = !!h;
  if (h) {
    try { r.answer = await h.postMessage({ cmd: "app:version", args: {}, origin: "mvd://localhost", top: true }); }
    catch (e) { r.answer = String(e); }
  }
  r.eventReply = await new Promise((resolve) => {
    document.addEventListener("mvd-bridge-reply", (e) => resolve(e.detail));
    document.dispatchEvent(new CustomEvent("mvd-bridge-call", { detail: JSON.stringify({ id: 1, cmd: "app:version", args: {} }) }));
    setTimeout(() => resolve(null), 1000);
  });
  r.bridgeMark = document.documentElement.hasAttribute("data-mvd-bridge");
  parent.postMessage(JSON.stringify(r), "*");
})();
</script></body></html>)html";

// An X server of each run's own, on a display it chose itself.
constexpr const char* kWithXvfb = MVD_SOURCE_DIR "/tests/support/with-xvfb";

// Calls through the same DOM events as the page's invokeCommand.
constexpr const char* kCallHelper = R"js(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let nextId = 1000;
const call = (cmd, args, waitMs = 5000) => new Promise((resolve) => {
  const id = nextId++;
  const onReply = (e) => {
    const r = JSON.parse(e.detail);
    if (r.id !== id) return;
    document.removeEventListener("mvd-bridge-reply", onReply);
    resolve(r);
  };
  document.addEventListener("mvd-bridge-reply", onReply);
  document.dispatchEvent(new CustomEvent("mvd-bridge-call", { detail: JSON.stringify({ id, cmd, args }) }));
  setTimeout(() => resolve({ timeout: true }), waitMs);
});
// Waits until check() gives a value that holds, and gives it; false after
// the bound, which only guards against a hang.
const until = async (check, ms = 60000) => {
  for (const end = Date.now() + ms; ; await sleep(25)) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) return false;
  }
};
// The test host's word on a load of the view (test_check.cc): "decided"
// once the window answered its navigation, "answered" once it answered the
// response, "failed" once a load it let start failed, "downloaded" once a
// download is over.
const loadTold = (what, uri, ms = 60000) => new Promise((resolve) => {
  const on = (e) => {
    if (e.detail.what !== what || e.detail.uri !== uri) return;
    document.removeEventListener("mvd-test-load", on);
    resolve(true);
  };
  document.addEventListener("mvd-test-load", on);
  setTimeout(() => resolve(false), ms);
});
)js";

constexpr const char* kMainCheck = R"js(
const out = {};
out.uri = location.href;
out.bridge = document.documentElement.hasAttribute("data-mvd-bridge");
out.mainWorldHandler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mvd);
// The page asks for the version itself and shows it.
out.showsVersion = await until(() => document.body.textContent.includes("0.3.10"));
out.version = await call("app:version", {});
out.own = await call("privacy_status", {});
out.refused = await call("window:set_title", { title: "x" });
out.updater = await call("updater:check", {});
out.badArgs = await call("dialog:message", { message: 5 });

const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
// An inline script allowed would have run as it was inserted.
const s = document.createElement("script");
s.textContent = "window.__inlineRan = true;";
document.head.appendChild(s);
out.inlineRan = window.__inlineRan === true;
const box = document.createElement("div");
box.setAttribute("style", "width: 123px; height: 5px");
document.body.appendChild(box);
out.inlineStyleWidth = box.getBoundingClientRect().width;
try { await fetch("/index.html"); out.fetchOwn = "allowed"; } catch { out.fetchOwn = "refused"; }
out.popupRefused = window.open(PROBE) === null;

out.frame = await new Promise((resolve) => {
  addEventListener("message", (e) => { if (e.origin === new URL(PROBE).origin) resolve(JSON.parse(e.data)); });
  const f = document.createElement("iframe");
  f.src = PROBE;
  document.body.appendChild(f);
  setTimeout(() => resolve({ timeout: true }), 60000);
});
// The refusals are reported as they come (an inline script's under
// script-src-elem); both are in by now or never.
await until(() => ["script-src", "connect-src"].every((d) => violations.some((v) => v.startsWith(d))));
out.violations = violations;

// A navigation the window lets go unloads the page first; one it refuses
// leaves it as it is.
let unloads = 0;
addEventListener("pagehide", () => { unloads += 1; });
const otherHost = loadTold("decided", OTHER_HOST);
location.href = OTHER_HOST;
out.otherHostDecided = await otherHost;
out.unloadsForOtherHost = unloads;
out.uriAfterOtherHost = location.href;
// The view takes the loopback page's load up to its answer, which the
// window refuses: the load fails, the page stays.
const loopback = loadTold("failed", PROBE);
location.href = PROBE;
out.loopbackFailed = await loopback;
out.uriAfterLoopback = location.href;
return out;
)js";

struct WindowRun {
  ChildResult process;
  std::optional<json::Value> check;
  std::string check_error;
  int close_requests = -1;
  int width = 0, height = 0, shrunk_width = 0, shrunk_height = 0;
  std::string title;
  std::string icon;  // "WxH" of the window's icon, "none" without one
  std::vector<std::string> dialogs;  // "title|text" of each answered dialog
};

std::string line_after(const std::string& out, const std::string& tag) {
  const std::regex re("(^|\n)" + tag + " ([^\n]*)");
  std::smatch m;
  return std::regex_search(out, m, re) ? m[2].str() : std::string();
}

WindowRun run_window(const TempDir& dir, const std::string& script, const fs::path& data_dir,
                     const std::string& screenshot = "", const std::string& dialog_answer = "",
                     const std::string& close_clock = "", const std::string& screen = "1600x1000") {
  const fs::path script_path = dir.path() / "check.js";
  write_file(script_path, std::string(kCallHelper) + script);
  EnvChanges env = {
      {"MVD_DATA_DIR", data_dir.string()},
      {"MVD_TEST_SHELL_CHECK", script_path.string()},
      {"MVD_TEST_SHELL_SCREENSHOT", screenshot},
      {"MVD_TEST_SHELL_DIALOG_ANSWER", dialog_answer},
      {"MVD_TEST_SHELL_CLOSE_CLOCK", close_clock},
      {"MVD_TEST_BREAK_CONTEXT", std::nullopt},
      // Xvfb has no GPU; without compositing the view paints into the X
      // window, where the screenshot reads it.
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"HOME", dir.path().string()},
      {"XDG_RUNTIME_DIR", dir.path().string()},
  };
  WindowRun run;
  // Only against a hang: on a loaded machine a large history's start and
  // close take minutes.
  run.process = run_child({kWithXvfb, screen + "x24", MVD_TEST_HOST}, env, 300s);
  const std::string& out = run.process.out;
  if (auto text = line_after(out, "MVD_SHELL_CHECK"); !text.empty()) {
    auto parsed = json::parse(text);
    if (parsed) run.check = std::move(parsed).value();
  }
  run.check_error = line_after(out, "MVD_SHELL_CHECK_ERROR");
  if (auto n = line_after(out, "MVD_SHELL_CLOSE_REQUESTS"); !n.empty()) run.close_requests = std::stoi(n);
  std::istringstream window(line_after(out, "MVD_SHELL_WINDOW"));
  window >> run.width >> run.height;
  std::getline(window >> std::ws, run.title);
  run.icon = line_after(out, "MVD_SHELL_ICON");
  const std::regex dialog("(^|\n)MVD_SHELL_DIALOG ([^\n]*)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), dialog); it != std::sregex_iterator(); ++it)
    run.dialogs.push_back((*it)[2].str());
  std::istringstream shrunk(line_after(out, "MVD_SHELL_WINDOW_SHRUNK"));
  shrunk >> run.shrunk_width >> run.shrunk_height;
  return run;
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.get(key);
  return f ? json::to_compact(*f) : "<missing>";
}

class ProbeServer {
 public:
  ProbeServer() {
    server_.Get("/probe.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kProbePage, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ProbeServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The answer the command driver gives to the same call.
json::Value driver_answer(const TempDir& dir, const std::string& cmd, const std::string& args_json = "{}") {
  const fs::path in = dir.path() / "driver-in.jsonl";
  write_file(in, "{\"id\":1,\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}\n");
  auto r = run_child({"/bin/sh", "-c", std::string("exec \"") + MVD_IPC_TOOL + "\" < \"" + in.string() + "\""},
                     {{"MVD_DATA_DIR", (dir.path() / "data").string()}}, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto parsed = json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_TRUE(parsed.ok()) << r.out;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// MVD_DATA_DIR for a child started in this scope.
class ScopedServeEnv {
 public:
  explicit ScopedServeEnv(const fs::path& data) {
    if (const char* v = std::getenv("MVD_DATA_DIR")) saved_ = v;
    ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  }
  ~ScopedServeEnv() {
    if (saved_) ::setenv("MVD_DATA_DIR", saved_->c_str(), 1);
    else ::unsetenv("MVD_DATA_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

// The texts mvd-ipc --serve answers, one call each, with the call id header
// when one is given.
std::vector<std::string> served_texts(const TempDir& dir,
                                      const std::vector<std::pair<std::string, std::optional<std::string>>>& calls) {
  std::vector<std::string> out;
  ScopedServeEnv env(dir.path() / "served-data");
  LineProcess server({MVD_IPC_TOOL, "--serve"});
  const auto address = server.ask("", 20000);
  const std::regex re("^http://127\\.0\\.0\\.1:([0-9]+)/#mvd-bridge=([0-9a-f]+)$");
  std::smatch m;
  if (!address || !std::regex_match(*address, m, re)) {
    ADD_FAILURE() << "no address from mvd-ipc --serve: " << address.value_or("<none>");
    return out;
  }
  httplib::Client client("127.0.0.1", std::stoi(m[1].str()));
  client.set_read_timeout(30, 0);
  for (const auto& [body, id] : calls) {
    httplib::Headers headers{{"X-Mvd-Token", m[2].str()}};
    if (id) headers.emplace("X-Mvd-Call-Id", *id);
    auto res = client.Post("/ipc", headers, body, "application/json");
    out.push_back(res ? res->body : "<no answer>");
  }
  return out;
}

// The answers mvd-ipc --serve gives over its bridge, one call each.
std::vector<json::Value> served_answers(const TempDir& dir, const std::vector<std::string>& bodies) {
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  for (const auto& body : bodies) calls.emplace_back(body, std::nullopt);
  std::vector<json::Value> out;
  const auto texts = served_texts(dir, calls);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto parsed = json::parse(texts[i]);
    EXPECT_TRUE(parsed.ok()) << bodies[i] << ": " << texts[i];
    out.push_back(parsed.ok() ? std::move(parsed).value() : json::Value());
  }
  return out;
}

bool png_of_size(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  const auto be32 = [&](size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return be32(16) == width && be32(20) == height;
}

TEST(Window, ThePageRunsFromTheSchemeAndOnlyItReachesTheNativeSide) {
  TempDir dir;
  ProbeServer probe;
  const std::string port = std::to_string(probe.port());
  const std::string script = replace_all(
      replace_all(std::string("const PROBE = \"http://127.0.0.1:%PORT%/probe.html\";\n"
                              "const OTHER_HOST = \"http://localhost:%PORT%/probe.html\";\n") +
                      kMainCheck,
                  "%PORT%", port),
      "%PORT%", port);
  const fs::path artifacts = fs::path(MVD_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "shell-window.png";
  fs::remove(shot);
  const fs::path data = dir.path() / "data";

  WindowRun run = run_window(dir, script, data, shot.string());
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << "\n" << run.process.out << run.process.err;
  const json::Value& c = *run.check;

  // The window and the page from the scheme, with the bridge in place.
  EXPECT_EQ(run.title, "Mirvalde 0.3.10");
  EXPECT_EQ(run.width, 1360);
  EXPECT_EQ(run.height, 840);
  EXPECT_EQ(run.shrunk_width, 940);
  EXPECT_EQ(run.shrunk_height, 620);
  EXPECT_EQ(field(c, "uri"), "\"mvd://localhost/\"");
  EXPECT_EQ(field(c, "bridge"), "true");
  EXPECT_EQ(field(c, "mainWorldHandler"), "false");
  EXPECT_EQ(field(c, "showsVersion"), "true");

  // Round trips: a shell operation, and an own command answered exactly as
  // the command driver answers it.
  EXPECT_EQ(field(c, "version"), "{\"id\":1000,\"ok\":true,\"value\":\"0.3.10\"}");
  const json::Value expected = driver_answer(dir, "privacy_status");
  const json::Value* own = c.get("own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(field(*own, "ok"), field(expected, "ok"));
  if (field(expected, "ok") == "true") EXPECT_EQ(field(*own, "value"), field(expected, "value"));
  else EXPECT_EQ(field(*own, "error"), field(expected, "error"));

  EXPECT_EQ(field(*c.get("refused"), "error"), "\"Command window:set_title not allowed by ACL\"");
  EXPECT_EQ(field(*c.get("updater"), "error"), "\"Command updater:check not allowed by ACL\"");
  EXPECT_EQ(field(*c.get("badArgs"), "error"),
            "\"invalid args `message` for command `dialog:message`: expected a string\"");

  // The policy: no inline script, no connection, inline styles honoured,
  // no second window.
  EXPECT_EQ(field(c, "inlineRan"), "false");
  EXPECT_EQ(field(c, "inlineStyleWidth"), "123");
  EXPECT_EQ(field(c, "fetchOwn"), "\"refused\"");
  EXPECT_EQ(field(c, "popupRefused"), "true");
  const std::string violations = field(c, "violations");
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;

  // A frame of another origin has no way to the native side.
  const json::Value* frame = c.get("frame");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(field(*frame, "timeout"), "<missing>") << json::to_compact(*frame);
  EXPECT_EQ(field(*frame, "handler"), "false");
  EXPECT_EQ(field(*frame, "eventReply"), "null");
  EXPECT_EQ(field(*frame, "bridgeMark"), "false");

  // The view stays on the app origin: another host is refused before the
  // page is left, a loopback page when its answer comes.
  EXPECT_EQ(field(c, "otherHostDecided"), "true");
  EXPECT_EQ(field(c, "unloadsForOtherHost"), "0");
  EXPECT_EQ(field(c, "uriAfterOtherHost"), "\"mvd://localhost/\"");
  EXPECT_EQ(field(c, "loopbackFailed"), "true");
  EXPECT_EQ(field(c, "uriAfterLoopback"), "\"mvd://localhost/\"");

  // Without a close handler in the page the first request closes.
  EXPECT_EQ(run.close_requests, 1);
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_TRUE(png_of_size(shot, 1360, 840)) << shot;
  // The web view keeps its data in the data folder.
  EXPECT_TRUE(fs::is_directory(data / "local.mirvalde.app")) << data;
}

// A call whose text begins with its id goes to the shell as that text; any
// other goes parsed by the bridge. Both must be answered alike, also where
// our reader refuses the text (a lone surrogate, a number out of range) and
// the JavaScript engine's parse is taken instead.
TEST(Window, ACallSentAsItsTextIsAnsweredAsTheParsedCall) {
  TempDir dir;
  const std::string script = R"js(
const send = (text, id) => new Promise((resolve) => {
  const onReply = (e) => {
    const m = /^\{"id":(\d+),/.exec(e.detail);
    if (m === null || Number(m[1]) !== id) return;
    document.removeEventListener("mvd-bridge-reply", onReply);
    resolve("{" + e.detail.slice(m[0].length));
  };
  document.addEventListener("mvd-bridge-reply", onReply);
  document.dispatchEvent(new CustomEvent("mvd-bridge-call", { detail: text }));
  setTimeout(() => resolve("no answer"), 5000);
});
const cases = [
  ['"app:version"', undefined],
  ['"privacy_status"', "null"],
  ['"privacy_status"', "{}"],
  ['"dialog:message"', '{"message":12}'],
  ['"close_trace_append"', '{"step":"pas une étape","elapsedMs":3}'],
  ['"close_trace_append"', '{"step":"close-received","elapsedMs":-1}'],
  ['"close_trace_append"', '{"step":"close-received","elapsedMs":1e400}'],
  ['"close_trace_append"', '{"step":"\\ud800","elapsedMs":1}'],
  ['"close_trace_append"', '{"step":"close-received","elapsedMs":2.5,"elapsedMs":4}'],
  ['"window:set_title"', '{"title":"x"}'],
  ['"no_such_command"', "[1,2]"],
  ["12", "{}"],
];
const out = [];
for (const [cmd, args] of cases) {
  const tail = args === undefined ? "" : `,"args":${args}`;
  const first = nextId++, second = nextId++;
  const asText = await send(`{"id":${first},"cmd":${cmd}${tail}}`, first);
  const parsed = await send(`{"cmd":${cmd}${tail},"id":${second}}`, second);
  out.push({ cmd, args: args ?? null, asText, parsed });
}
return { out };
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data");
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  const json::Value* out = run.check->get("out");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->is_array());
  ASSERT_EQ(out->as_array().size(), 12u);
  for (const json::Value& c : out->as_array()) {
    EXPECT_EQ(field(c, "asText"), field(c, "parsed")) << json::to_compact(c);
    EXPECT_NE(field(c, "asText"), "\"no answer\"") << json::to_compact(c);
  }
  // The texts the reader takes and the one it refuses both reach the command.
  EXPECT_EQ(field(out->as_array()[4], "asText"), "\"{\\\"ok\\\":false,\\\"error\\\":\\\"unknown close trace step\\\"}\"");
}

// A large answer reaches the page as ASCII text, every other character as
// its escape: the page reads the same values the command driver answers.
TEST(Window, ALargeAnswerWithCharactersPastAsciiReadsTheSame) {
  TempDir dir;
  std::string store = R"({"schema_version":1,"active_id":"c0","conversations":[)";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) store += ',';
    store += R"({"id":"c)" + std::to_string(i) + R"(","title":"Été ’ 😀 )" + std::to_string(i) +
             R"(","messages":[{"role":"user","content":"Déjà vu — “citation” \u00e9 \ud83d\ude00 \n\t\"q\" \\ )" +
             std::string(300, 'x') + R"("}],"open":true})";
  }
  store += "]}";
  ASSERT_GE(store.size(), 100'000u);
  write_file(dir.path() / "data" / "conversations.json", store);
  // The driver's answer, given to the check to compare with (the answer is
  // too long for a line of the check's report).
  const json::Value expected = driver_answer(dir, "conversations_load");
  const json::Value* want = expected.get("value");
  ASSERT_NE(want, nullptr);
  const std::string script = "const expected = " + json::to_compact(*want) + ";\n" + R"js(
const same = (a, b) => {
  if (typeof a !== typeof b || Array.isArray(a) !== Array.isArray(b)) return false;
  if (typeof a !== "object" || a === null || b === null) return a === b;
  const ka = Object.keys(a), kb = Object.keys(b);
  return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && same(a[k], b[k]));
};
const r = await call("conversations_load", {}, 30000);
const titles = r.ok ? r.value.conversations.map((c) => c.title) : [];
return { ok: r.ok, error: r.error ?? null, same: r.ok && same(r.value, expected), count: titles.length, last: titles.at(-1) ?? null };
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data");
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.err;
  const json::Value& c = *run.check;
  EXPECT_EQ(field(c, "ok"), "true") << field(c, "error");
  EXPECT_EQ(field(c, "same"), "true");
  EXPECT_EQ(field(c, "count"), "300");
  EXPECT_EQ(field(c, "last"), "\"Été ’ 😀 299\"");
}

// Both ends put the call's id in front of the answer themselves when it
// reads back as the bridge reads it, which the bridge then hands on as it
// came: the page gets the same texts as when the bridge joined the id to
// the answer (ids with leading zeros or past a number's exact digits are
// still joined by the bridge).
TEST(Window, TheAnswerBeginsWithTheCallsIdAsTheBridgeReadsIt) {
  TempDir dir;
  const std::string script = R"js(
// Ids far past the page's own, and the id each reply is told by.
const texts = [
  ['{"id":700001,"cmd":"app:version","args":{}}', 700001],
  ['{"id":0700002,"cmd":"app:version","args":{}}', 700002],
  ['{"id":12345678901234567,"cmd":"app:version","args":{}}', 12345678901234568],
  ['{"id":700003,"cmd":"privacy_status"}', 700003],
];
const out = [];
for (const [detail, id] of texts) {
  out.push(await new Promise((resolve) => {
    const onReply = (e) => {
      if (typeof e.detail !== "string" || !e.detail.startsWith(`{"id":${id},`)) return;
      document.removeEventListener("mvd-bridge-reply", onReply);
      resolve(e.detail);
    };
    document.addEventListener("mvd-bridge-reply", onReply);
    document.dispatchEvent(new CustomEvent("mvd-bridge-call", { detail }));
    setTimeout(() => resolve("no answer"), 10000);
  }));
}
return out;
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data");
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  ASSERT_TRUE(run.check->is_array());
  const auto& got = run.check->as_array();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].as_string(), R"({"id":700001,"ok":true,"value":"0.3.10"})");
  EXPECT_EQ(got[1].as_string(), R"({"id":700002,"ok":false,"error":"invalid call: the command name is missing"})");
  EXPECT_EQ(got[2].as_string(), R"({"id":12345678901234568,"ok":true,"value":"0.3.10"})");
  // An own command's answer, as the command driver gives it.
  EXPECT_TRUE(got[3].as_string().starts_with(R"({"id":700003,"ok":)")) << got[3].as_string();
  const auto own = json::parse(got[3].as_string());
  ASSERT_TRUE(own.ok()) << got[3].as_string();
  const json::Value driver = driver_answer(dir, "privacy_status");
  for (const char* key : {"ok", "value", "error"}) EXPECT_EQ(field(*own, key), field(driver, key)) << key;

  const std::string version = R"({"cmd":"app:version","args":{}})";
  const std::string status = R"({"cmd":"privacy_status","args":{}})";
  const auto served = served_texts(dir, {{version, "7"},
                                         {version, std::nullopt},
                                         {version, "007"},
                                         {version, "1234567890123456"},
                                         {version, "7x"},
                                         {status, std::nullopt},
                                         {status, "9"},
                                         {R"({"cmd":"nope"})", std::nullopt},
                                         {R"({"cmd":"nope"})", "10"}});
  ASSERT_EQ(served.size(), 9u);
  EXPECT_EQ(served[0], R"({"id":7,"ok":true,"value":"0.3.10"})");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(served[i], R"({"ok":true,"value":"0.3.10"})") << i;
  // The same answer, with the id first.
  ASSERT_TRUE(served[5].starts_with("{\"ok\":")) << served[5];
  EXPECT_EQ(served[6], "{\"id\":9," + served[5].substr(1));
  ASSERT_TRUE(served[7].starts_with("{\"ok\":false,")) << served[7];
  EXPECT_EQ(served[8], "{\"id\":10," + served[7].substr(1));
}

// On a screen lower than the opening size the window opens within it, so
// that the bottom of the page (status bar, composer) is on screen; the page
// itself is then as tall as the window. It carries the brand's icon.
TEST(Window, TheWindowOpensWithinASmallerScreen) {
  TempDir dir;
  // The check may run before the page has mounted its shell: it waits for it.
  const std::string script = R"js(
for (let i = 0; i < 1200 && document.querySelector(".app-shell") === null; i++) await new Promise((r) => setTimeout(r, 50));
const shell = document.querySelector(".app-shell").getBoundingClientRect();
return { innerHeight: window.innerHeight, shellBottom: Math.round(shell.bottom) };
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data", "", "", "", "1366x768");
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  EXPECT_EQ(run.width, 1360);
  EXPECT_EQ(run.height, 768);
  EXPECT_EQ(field(*run.check, "innerHeight"), "768");
  EXPECT_EQ(field(*run.check, "shellBottom"), "768");
  // The brand emblem is the window's icon (the task bar and switcher show it).
  EXPECT_EQ(run.icon, "64x64");
}

TEST(Window, ThePageDecidesOnCloseRequests) {
  TempDir dir;
  const std::string script = R"js(
let seen = 0;
// Taken before the page's own close flow sees it, so this script alone
// decides when the window goes.
window.addEventListener("mvd-bridge-event", (e) => {
  const m = JSON.parse(e.detail);
  if (m.event !== "close-requested") return;
  e.preventDefault();
  e.stopImmediatePropagation();
  seen += 1;
  if (seen === 3) call("window:destroy", {});
}, { capture: true });
return { ready: true };
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data");
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out;
  EXPECT_EQ(run.close_requests, 3);
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
}

TEST(Window, AHungPageStillLetsTheUserCloseAfterTenSeconds) {
  TempDir dir;
  const std::string script = R"js(
document.addEventListener("mvd-bridge-event", (e) => e.preventDefault());
setTimeout(() => { const end = Date.now() + 90000; while (Date.now() < end) {} }, 0);
return { ready: true };
)js";
  // The manual close clock moves one second per request.
  WindowRun run = run_window(dir, script, dir.path() / "data", "", "", "manual");
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out;
  // One request a second; those inside the ten seconds after the first that
  // the page never took are held, the one ten seconds after it closes.
  EXPECT_EQ(run.close_requests, 11);
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
}

// "args": null means the same to every front end: the window, the command
// driver and mvd-ipc --serve give the same answer, with and without a
// required argument.
TEST(Window, NullArgumentsGetTheSameAnswerFromEveryFrontEnd) {
  TempDir dir;
  const std::string script = R"js(
return { status: await call("privacy_status", null), set: await call("privacy_set", null) };
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data");
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  const auto served = served_answers(dir, {R"({"cmd":"privacy_status","args":null})",
                                           R"({"cmd":"privacy_set","args":null})"});
  ASSERT_EQ(served.size(), 2u);
  const std::pair<const char*, const json::Value*> calls[] = {{"privacy_status", &served[0]},
                                                              {"privacy_set", &served[1]}};
  for (const auto& [cmd, server] : calls) {
    SCOPED_TRACE(cmd);
    const json::Value* window = run.check->get(std::string(cmd) == "privacy_set" ? "set" : "status");
    ASSERT_NE(window, nullptr);
    const json::Value driver = driver_answer(dir, cmd, "null");
    for (const char* key : {"ok", "value", "error"}) {
      EXPECT_EQ(field(*window, key), field(driver, key)) << key;
      EXPECT_EQ(field(*server, key), field(driver, key)) << key;
    }
  }
  // A command without arguments answers; one with arguments names its key.
  EXPECT_EQ(field(served[0], "ok"), "true");
  EXPECT_NE(field(served[1], "error").find("enabled"), std::string::npos) << field(served[1], "error");
}

// A PNG and a JPEG pasted into the composer of the real window: the page
// stages each through vision_stage_image, and the staged files in the data
// folder hold the pasted bytes.
constexpr const char* kPasteCheck = R"js(
const out = {};
for (let i = 0; i < 400 && !document.getElementById("prompt"); i++) await sleep(25);
const paste = (bytes, type, name) => {
  const data = new DataTransfer();
  data.items.add(new File([new Uint8Array(bytes)], name, { type }));
  const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
  document.getElementById("prompt").dispatchEvent(event);
  return event.defaultPrevented;
};
const text = (s) => [...s].map((c) => c.charCodeAt(0));
// The composer's attachment chip names the staged file once the program
// has written it.
const staged = (ending) => until(() => (document.querySelector("#attachmentStrip .attachment-chip")?.title ?? "").endsWith(ending));
out.pngTaken = paste([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...text("window")], "image/png", "a.png");
out.pngStaged = await staged(".png");
out.jpegTaken = paste([0xff, 0xd8, 0xff, 0xe0, ...text("photo")], "image/jpeg", "b.jpg");
out.jpegStaged = await staged(".jpg");
return out;
)js";

TEST(Window, APastedImageIsStagedInTheDataFolder) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  WindowRun run = run_window(dir, kPasteCheck, data);
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  EXPECT_EQ(field(*run.check, "pngTaken"), "true");
  EXPECT_EQ(field(*run.check, "jpegTaken"), "true");
  EXPECT_EQ(field(*run.check, "pngStaged"), "true");
  EXPECT_EQ(field(*run.check, "jpegStaged"), "true");
  std::map<std::string, std::string> staged;  // extension → content
  if (fs::is_directory(data / "vision-stage"))
    for (const auto& e : fs::directory_iterator(data / "vision-stage"))
      if (std::regex_match(e.path().filename().string(), std::regex(R"(paste-[0-9]+\.(png|jpg))")))
        staged[e.path().extension().string()] = read_file(e.path());
  EXPECT_EQ(staged[".png"], std::string("\x89PNG\r\n\x1a\n", 8) + "window");
  EXPECT_EQ(staged[".jpg"], std::string("\xFF\xD8\xFF\xE0", 4) + "photo");
}

constexpr const char* kDialogCheck = R"js(
const out = {};
const W = 30000;
out.ask = await call("dialog:message", { message: "Supprimer ce fichier ?", title: "Confirmation", buttons: "yes_no", kind: "warning" }, W);
out.info = await call("dialog:message", { message: "Fait." }, W);
out.confirm = window.confirm("Continuer ?");
window.alert("Alerte");
out.save = await call("dialog:save", { title: "Enregistrer", defaultPath: DIR + "/export.json" }, W);
out.open = await call("dialog:open", { title: "Ouvrir", defaultPath: DIR + "/existing.txt" }, W);
return out;
)js";

TEST(Window, NativeDialogsAnswerThePage) {
  for (const std::string answer : {"yes", "no"}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    write_file(dir.path() / "existing.txt", "x");
    const std::string script = "const DIR = \"" + dir.path().string() + "\";\n" + kDialogCheck;
    WindowRun run = run_window(dir, script, dir.path() / "data", "", answer);
    ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
    const json::Value& c = *run.check;
    const bool yes = answer == "yes";
    EXPECT_EQ(field(*c.get("ask"), "value"), yes ? "true" : "false");
    EXPECT_EQ(field(*c.get("info"), "value"), "null");
    EXPECT_EQ(field(c, "confirm"), yes ? "true" : "false");
    const std::string dir_json = "\"" + dir.path().string();
    EXPECT_EQ(field(*c.get("save"), "value"), yes ? dir_json + "/export.json\"" : "null");
    EXPECT_EQ(field(*c.get("open"), "value"), yes ? dir_json + "/existing.txt\"" : "null");
    ASSERT_EQ(run.dialogs.size(), 6u) << run.process.out;
    EXPECT_EQ(run.dialogs[0], "Confirmation|Supprimer ce fichier ?");
    EXPECT_EQ(run.dialogs[1], "|Fait.");
    EXPECT_EQ(run.dialogs[2], "Mirvalde|Continuer ?");
    EXPECT_EQ(run.dialogs[3], "Mirvalde|Alerte");
    EXPECT_TRUE(run.dialogs[4].starts_with("Enregistrer|")) << run.dialogs[4];
    // The chooser shows the default file (a refusal may come before it does).
    if (yes) EXPECT_EQ(run.dialogs[5], "Ouvrir|" + dir.path().string() + "/existing.txt");
    else EXPECT_TRUE(run.dialogs[5].starts_with("Ouvrir|")) << run.dialogs[5];
    EXPECT_EQ(run.process.exit_code, 0);
  }
}

// The recovery export over a file that exists: refused while the page alone
// names it, done once the user chose that file in the save dialog (which
// asked before replacing it), refused again when the user cancelled.
TEST(Window, TheRecoveryExportReplacesOnlyAFileChosenInTheSaveDialog) {
  for (const std::string answer : {"yes", "no"}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    write_file(dir.path() / "data" / "conversations.unsaved.json", "{\"copy\":1}");
    write_file(dir.path() / "existing.json", "mine");
    const std::string script = "const DEST = \"" + (dir.path() / "existing.json").string() + "\";\n" + R"js(
const W = 30000;
const out = {};
out.before = await call("conversations_export_recovery", { destination: DEST }, W);
out.save = await call("dialog:save", { title: "Exporter", defaultPath: DEST }, W);
out.after = await call("conversations_export_recovery", { destination: DEST }, W);
return out;
)js";
    WindowRun run = run_window(dir, script, dir.path() / "data", "", answer);
    ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
    const json::Value& c = *run.check;
    const std::string refused = "\"L'export n'écrit que dans un fichier choisi dans la fenêtre d'enregistrement.\"";
    EXPECT_EQ(field(*c.get("before"), "error"), refused);
    if (answer == "yes") {
      EXPECT_EQ(field(*c.get("save"), "value"), "\"" + (dir.path() / "existing.json").string() + "\"")
          << json::to_compact(c) << run.process.out;
      EXPECT_EQ(field(*c.get("after"), "ok"), "true") << field(*c.get("after"), "error");
      EXPECT_EQ(read_file(dir.path() / "existing.json"), "{\"copy\":1}");
    } else {
      EXPECT_EQ(field(*c.get("save"), "value"), "null");
      EXPECT_EQ(field(*c.get("after"), "error"), refused);
      EXPECT_EQ(read_file(dir.path() / "existing.json"), "mine");
    }
  }
}

// 1,000 conversations, 20 MB, as the browser test seeds them: the page's
// times (since its navigation) to the history being ready and to the
// interactive mark that follows it, reported, not asserted.
TEST(Window, ALargeHistoryStartIsReported) {
  TempDir dir;
  std::string filler;
  for (int i = 0; i < 440; ++i) filler += "Texte de conversation assez long pour peser. ";
  std::string store = R"({"schema_version":1,"active_id":"c0","conversations":[)";
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) store += ',';
    store += R"({"id":"c)" + n + R"(","title":"Chat )" + n + R"(","title_custom":false,"messages":[)" +
             R"({"id":"u-c)" + n + R"(","role":"user","content":"Question )" + n + " " + filler + R"("},)" +
             R"({"id":"a-c)" + n + R"(","role":"assistant","content":"Réponse à Chat )" + n + R"("}],)" +
             R"("composer_draft":"","created_at_ms":1,"updated_at_ms":1,"open":)" + (i < 40 ? "true" : "false") +
             R"(,"unread":false,"workspace":""})";
  }
  store += "]}";
  ASSERT_GE(store.size(), 20'000'000u);
  write_file(dir.path() / "data" / "conversations.json", store);
  const std::string script = R"js(
const root = document.documentElement;
// The check starts once the page has loaded: the marks after that are
// timed as they change (a history already in when it starts is told).
const out = { checkStartMs: performance.now(), readyWhenChecked: root.dataset.conversationsReady === "true" };
await new Promise((resolve) => {
  new MutationObserver((records) => {
    const now = performance.now();
    for (const r of records) {
      const value = root.getAttribute(r.attributeName);
      if (r.attributeName === "data-conversations-ready" && value === "true") out.conversationsReadyMs ??= now;
      if (r.attributeName === "data-interactive" && out.conversationsReadyMs !== undefined) out.interactiveWithStoreMs ??= now;
    }
    if (root.dataset.background === "complete") resolve();
  }).observe(root, { attributes: true });
  if (root.dataset.background === "complete") resolve();
});
out.tabs = document.querySelectorAll("#chatTabs [data-conversation-id]").length;
// Should the close's save and stash outlast their limits on a loaded
// machine, the page asks the user: the user leaves. How the close went is
// reported from its trace, not asserted.
new MutationObserver(() => document.getElementById("conversationLeave")?.click())
  .observe(document.body, { childList: true, subtree: true });
return out;
)js";
  WindowRun run = run_window(dir, script, dir.path() / "data");
  // The page's close saves the large history (or the user leaves after its
  // banner), then the window goes: its steps, from the close trace.
  const fs::path trace_path = dir.path() / "data" / "close-trace.log";
  const std::string trace = fs::exists(trace_path) ? read_file(trace_path) : "";
  std::printf("window close with a large store, its trace:\n%s", trace.c_str());
  ASSERT_FALSE(run.process.timed_out) << run.process.out << run.process.err;
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  const json::Value& c = *run.check;
  EXPECT_EQ(field(c, "tabs"), "40");
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_NE(trace.find("destroy-requested"), std::string::npos) << trace;
  const std::string report = json::to_compact(c);
  std::printf("window start with a large store: %s\n", report.c_str());
  const fs::path artifacts = fs::path(MVD_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  write_file(artifacts / "window-start-timing.json", report);
}

TEST(Window, APreparedInstallationKeepsTheWebViewDataUnderItsCache) {
  TempDir dir;
  const fs::path data = dir.path() / "install";
  fs::create_directories(data);
  write_file(data / "stockage.mvd.json", "{\"schema\":1}");
  write_file(data / "stockage.mvd.ready.json", "{\"schema\":1}");
  fs::path cache;
  {
    ScopedDataDirOverride here(data);
    auto item = app_data_path("cache");
    ASSERT_TRUE(item.has_value());
    cache = *item;
  }
  WindowRun run = run_window(dir, "return { ready: true };", data);
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  EXPECT_EQ(run.process.exit_code, 0);
  EXPECT_TRUE(fs::is_directory(cache / "Interface" / "caches")) << cache;
  EXPECT_FALSE(fs::exists(data / "local.mirvalde.app"));
}

// The microphone button in the real window on a machine without a sound
// server (as under CI): the dictation resources are there, and the click
// ends in the text that matches what the engine offers, never its own
// English message.
constexpr const char* kVoiceCheck = R"js(
const root = document.documentElement;
for (let i = 0; i < 200 && root.dataset.conversationsReady !== "true"; i++) await sleep(100);
const out = { mediaDevices: !!navigator.mediaDevices, getUserMedia: !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia) };
const button = document.getElementById("voiceBtn");
const status = document.getElementById("voiceStatus");
out.before = button.getAttribute("aria-label");
button.click();
for (let i = 0; i < 150; i++) {
  const t = status.textContent;
  if (t !== "" && t !== "Préparation du micro…") break;
  await sleep(100);
}
out.status = status.textContent;
out.idle = !button.disabled && button.getAttribute("aria-pressed") === "false";
out.composerFree = !document.getElementById("prompt").readOnly;
return out;
)js";

TEST(Window, DictationWithoutAMicrophoneSaysSoPlainly) {
  TempDir dir;
  const fs::path bin = dir.path() / "Dictée" / "runtime" / "bin";
  fs::create_directories(bin);
  fs::copy_file(MVD_FAKE_WHISPER, bin / "whisper-cli");
  fs::permissions(bin / "whisper-cli", fs::perms::owner_all);
  write_file(dir.path() / "Dictée" / "ggml-base.bin", "");
  fs::resize_file(dir.path() / "Dictée" / "ggml-base.bin", 147'951'465);
  ScopedEnv env;
  env.set("MVD_VOICE_DIR", (dir.path() / "Dictée").string()).unset("PULSE_SERVER").unset("PIPEWIRE_REMOTE");
  const fs::path artifacts = fs::path(MVD_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  WindowRun run = run_window(dir, kVoiceCheck, dir.path() / "data", (artifacts / "window-voice.png").string());
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  const json::Value& c = *run.check;
  EXPECT_EQ(field(c, "before"), "\"Dicter un message\"");
  const bool capture = field(c, "getUserMedia") == "true";
  EXPECT_EQ(field(c, "status"), capture ? "\"Aucun micro disponible sur cet ordinateur.\""
                                        : "\"Le micro n’est pas disponible dans cette version du système.\"")
      << json::to_compact(c);
  EXPECT_EQ(field(c, "idle"), "true");
  EXPECT_EQ(field(c, "composerFree"), "true");
}

// Every folder below `root` is 0700 and every file readable by its owner
// alone (each one that is not is a failure); how many files there are.
std::size_t private_files_below(const fs::path& root) {
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      ADD_FAILURE() << it->path() << " vanished";
      continue;
    }
    if (S_ISDIR(st.st_mode)) EXPECT_EQ(st.st_mode & 0777, 0700u) << it->path();
    if (S_ISREG(st.st_mode)) {
      ++files;
      EXPECT_EQ(st.st_mode & 077, 0u) << it->path();
    }
  }
  return files;
}

// What the web view's own processes write for the page (its local storage,
// its databases, its caches) is the user's alone: folders 0700, files 0600,
// whatever the umask the program runs under.
TEST(Window, TheWebViewsStorageIsTheUsersAlone) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const mode_t was = ::umask(022);
  WindowRun run = run_window(dir, R"js(
localStorage.setItem("mvd.test.private", "x".repeat(4096));
// The database's commit is on disk once its transaction completes.
const stored = await new Promise((resolve) => {
  const open = indexedDB.open("mvd-test", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("s");
  open.onsuccess = () => {
    const tx = open.result.transaction("s", "readwrite");
    tx.objectStore("s").put("y".repeat(4096), "k");
    tx.oncomplete = () => resolve("complete");
    tx.onerror = () => resolve(`refused: ${tx.error}`);
  };
  open.onerror = () => resolve(`not opened: ${open.error}`);
});
return { stored };
)js", data);
  ::umask(was);
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  EXPECT_EQ(field(*run.check, "stored"), "\"complete\"");
  const fs::path web = data / "local.mirvalde.app";
  ASSERT_TRUE(fs::is_directory(web));
  ASSERT_TRUE(fs::is_directory(web / "databases" / "indexeddb")) << "the page's database is on disk";
  EXPECT_GT(private_files_below(web), 0u);
}

// The window drawn with compositing (as a user's is, its GL through Mesa):
// Mesa's shader cache goes to a private folder of the program's, never to
// a folder of the user's cache home that others may read.
TEST(Window, MesasShaderCacheIsTheUsersAlone) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  write_file(dir.path() / "check.js", std::string(kCallHelper) + "return true;");
  const mode_t was = ::umask(022);
  const EnvChanges env = {
      {"MVD_DATA_DIR", data.string()},
      {"MVD_TEST_SHELL_CHECK", (dir.path() / "check.js").string()},
      {"MVD_TEST_SHELL_SCREENSHOT", ""},
      {"MVD_TEST_SHELL_DIALOG_ANSWER", ""},
      {"MVD_TEST_SHELL_CLOSE_CLOCK", ""},
      {"MVD_TEST_BREAK_CONTEXT", std::nullopt},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt},
      {"MESA_SHADER_CACHE_DIR", std::nullopt},
      {"HOME", dir.path().string()},
      {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
      {"XDG_RUNTIME_DIR", dir.path().string()},
  };
  const auto run = run_child({kWithXvfb, "1600x1000x24", MVD_TEST_HOST}, env, 300s);
  ::umask(was);
  ASSERT_EQ(line_after(run.out, "MVD_SHELL_CHECK"), "true") << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "mesa_shader_cache"));
  const fs::path mesa = data / "local.mirvalde.app" / "caches" / "mesa";
  ASSERT_TRUE(fs::is_directory(mesa / "mesa_shader_cache")) << "Mesa wrote no shader cache";
  EXPECT_GT(private_files_below(mesa), 0u);
}

// What the page kept in its web view's former folder is read by the page
// of the installation that took that folder in at its start.
TEST(Window, ThePageKeepsItsStorageInAnInstallationFolder) {
  TempDir dir, install;
  const fs::path program = install.path() / "mvd-test-host";
  std::error_code ec;
  fs::create_hard_link(MVD_TEST_HOST, program, ec);
  if (ec) fs::copy_file(MVD_TEST_HOST, program);
  auto run_page = [&](const fs::path& host, const std::string& script) {
    write_file(dir.path() / "check.js", std::string(kCallHelper) + script);
    const EnvChanges env = {
        {"MVD_DATA_DIR", std::nullopt},
        {"LOCALAPPDATA", (dir.path() / "local").string()},
        {"MVD_TEST_SHELL_CHECK", (dir.path() / "check.js").string()},
        {"MVD_TEST_SHELL_SCREENSHOT", ""},
        {"MVD_TEST_SHELL_DIALOG_ANSWER", ""},
        {"MVD_TEST_SHELL_CLOSE_CLOCK", ""},
        {"MVD_TEST_BREAK_CONTEXT", std::nullopt},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"HOME", dir.path().string()},
        {"XDG_RUNTIME_DIR", dir.path().string()},
    };
    return run_child({kWithXvfb, "1600x1000x24", host.string()}, env, 120s);
  };
  auto first = run_page(MVD_TEST_HOST, R"js(localStorage.setItem("mvd.test.carried", "d’avant"); return true;)js");
  ASSERT_EQ(line_after(first.out, "MVD_SHELL_CHECK"), "true") << first.out << first.err;
  ASSERT_TRUE(fs::is_directory(dir.path() / "local" / "Mirvalde" / "local.mirvalde.app"));

  write_file(install.path() / "stockage.mvd.json", R"({"schema":1})");
  auto second = run_page(program, R"js(return localStorage.getItem("mvd.test.carried");)js");
  EXPECT_EQ(line_after(second.out, "MVD_SHELL_CHECK"), "\"d’avant\"") << second.out << second.err;
  EXPECT_TRUE(fs::is_directory(install.path() / "Cache et téléchargements temporaires" / "Interface"));
  EXPECT_TRUE(fs::exists(install.path() / "stockage.mvd.ready.json"));
}

// The page offers a draft as a download of its own blob: the save dialog
// asks where (its default: the suggested name in the home folder here), and
// the text is written there. A download a loopback frame starts is refused
// without a dialog.
constexpr const char* kDraftCheck = R"js(
// The test host tells when the window answered the frame's response and
// when a download is over (test_check.cc).
const frameDone = loadTold("answered", LOOPBACK);
const frame = document.createElement("iframe");
frame.src = LOOPBACK;
document.body.append(frame);
const frameOver = await frameDone;
const link = document.createElement("a");
link.href = URL.createObjectURL(new Blob(["brouillon é\r\nligne\n"], { type: "text/plain;charset=utf-8" }));
link.download = "notes.txt.brouillon";
document.body.append(link);
const draftDone = loadTold("downloaded", link.href);
link.click();
return { href: link.href.startsWith("blob:"), frameOver, draftOver: await draftDone };
)js";

TEST(Window, OnlyThePagesOwnDraftIsSavedWhereTheSaveDialogSays) {
  for (const std::string answer : {"yes", "no"}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    httplib::Server server;
    server.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"loopback.bin\"");
      res.set_content("loopback", "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string script =
        "const LOOPBACK = \"http://127.0.0.1:" + std::to_string(port) + "/file.bin\";\n" + kDraftCheck;
    WindowRun run = run_window(dir, script, dir.path() / "data", "", answer);
    server.stop();
    serving.join();
    ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
    EXPECT_EQ(field(*run.check, "href"), "true");
    EXPECT_EQ(field(*run.check, "frameOver"), "true");
    EXPECT_EQ(field(*run.check, "draftOver"), "true");
    const fs::path draft = dir.path() / "notes.txt.brouillon";
    ASSERT_EQ(run.dialogs.size(), 1u) << run.process.out;
    if (answer == "yes") {
      EXPECT_EQ(run.dialogs[0], "Exporter le brouillon|" + draft.string());
      EXPECT_EQ(read_file(draft), "brouillon \xc3\xa9\r\nligne\n");
    } else {
      EXPECT_TRUE(run.dialogs[0].starts_with("Exporter le brouillon|")) << run.dialogs[0];
      EXPECT_FALSE(fs::exists(draft));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "loopback.bin"));
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find("loopback"), std::string::npos) << entry.path();
  }
}

// The workbench's "Démo" in the window: the project is served from loopback
// and its page opens in a browser tab titled "Démo"; "Arrêter la démo" stops
// that server again.
constexpr const char* kDemoCheck = R"js(
const W = 30000;
const out = {};
// The check can start before the workbench is painted.
(await until(() => document.querySelector(".awb-workspace-btn"))).click();
const field = await until(() => document.querySelector(".awb-workspace-field"));
field.value = DIR;
field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
out.switched = !!(await until(() => localStorage.getItem("mvd.workspace") === DIR));
document.querySelector(".awb-demo-btn").click();
const entry = await until(() => document.querySelector(".awb-demo-entry"));
out.entry = entry.value;
entry.value = "site/page.html";
document.querySelector(".awb-demo-open").click();
const tab = await until(() => [...document.querySelectorAll(".awb-tab")].find((t) => t.dataset.docId && document.querySelector(".awb-browser-address")));
out.dialogClosed = (await until(() => document.querySelector(".awb-demo-dialog") === null)) === true;
const id = tab ? tab.dataset.docId : "";
let state = null;
for (let i = 0; i < 100; i += 1) {
  state = await call("browser_state", { tabId: "tab-" + id }, W);
  if (state.ok && state.value && state.value.title === "Page servie") break;
  await sleep(200);
}
out.state = state && state.value ? { url: state.value.url, title: state.value.title } : state;
out.tabs = [...document.querySelectorAll(".awb-tab .awb-tab-title")].map((t) => t.textContent);
out.tabCount = out.tabs.length;
out.stored = localStorage.getItem("mvd.ui.demoEntry:" + DIR);
out.before = await call("workspace_preview_list", {}, W);
document.querySelector(".awb-demo-btn").click();
await until(() => document.querySelector(".awb-demo-stop"));
document.querySelector(".awb-demo-stop").click();
out.status = await until(() => {
  const s = document.querySelector(".awb-status")?.textContent;
  return s === "Serveur de démo arrêté. Les autres services sont conservés." ? s : null;
});
out.after = await call("workspace_preview_list", {}, W);
return out;
)js";

TEST(Window, TheDemoServesTheProjectInABrowserTabAndStops) {
  TempDir dir;
  const fs::path project = dir.path() / "Projet";
  write_file(project / "site" / "page.html", "<!doctype html><title>Page servie</title><p>Bonjour</p>");
  const fs::path artifacts = fs::path(MVD_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const std::string script = "const DIR = \"" + project.string() + "\";\n" + kDemoCheck;
  WindowRun run = run_window(dir, script, dir.path() / "data", (artifacts / "window-demo.png").string());
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  const json::Value& c = *run.check;
  EXPECT_EQ(field(c, "switched"), "true");
  EXPECT_EQ(field(c, "entry"), "\"index.html\"");
  EXPECT_EQ(field(c, "dialogClosed"), "true");
  const std::string url = field(*c.get("state"), "url");
  EXPECT_TRUE(std::regex_match(url, std::regex(R"re("http://127\.0\.0\.1:\d+/site/page\.html")re"))) << json::to_compact(c);
  EXPECT_EQ(field(*c.get("state"), "title"), "\"Page servie\"");
  EXPECT_EQ(field(c, "tabCount"), "1") << field(c, "tabs");
  EXPECT_EQ(field(c, "stored"), "\"\\\"site/page.html\\\"\"");
  EXPECT_NE(field(c, "before").find(project.string()), std::string::npos) << field(c, "before");
  EXPECT_EQ(field(c, "status"), "\"Serveur de démo arrêté. Les autres services sont conservés.\"");
  EXPECT_EQ(field(c, "after").find(project.string()), std::string::npos) << field(c, "after");
}

TEST(Window, TheHardwarePanelPaintsFromTheFirstSnapshotAndItsSwitchIsHidden) {
  TempDir dir;
  const std::string script = R"js(
const CHECK_START = performance.now();
const out = {};
const cards = () => [...document.querySelectorAll(".awb-cards .awb-card")].map((c) => c.dataset.cardKey);
for (let i = 0; i < 800 && !cards().includes("cpu"); i++) await sleep(25);
out.paintedMs = performance.now();
out.checkStartMs = CHECK_START;
out.cards = cards();
out.footnote = document.getElementById("composerHardware")?.textContent ?? null;
// The switch sits in the settings view, which is in the document only while shown.
document.querySelector('.nav-btn[data-view="settings"]')?.click();
for (let i = 0; i < 200 && document.getElementById("hardwareLiveToggle") === null; i++) await sleep(25);
const toggle = document.getElementById("hardwareLiveToggle");
out.switchRowHidden = toggle?.closest(".setting-row")?.hidden ?? null;
out.enabled = localStorage.getItem("mvd.ui.hardwareEnabled");
out.visible = localStorage.getItem("mvd.ui.hardwareVisible");
return out;
)js";
  const fs::path artifacts = fs::path(MVD_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  WindowRun run = run_window(dir, script, dir.path() / "data", (artifacts / "window-hardware.png").string());
  ASSERT_TRUE(run.check.has_value()) << run.check_error << run.process.out << run.process.err;
  const json::Value& c = *run.check;
  const std::string cards = field(c, "cards");
  EXPECT_EQ(cards.rfind(R"(["cpu","memory")", 0), 0u) << cards;
  EXPECT_NE(field(c, "footnote").find("CPU "), std::string::npos) << json::to_compact(c);
  EXPECT_EQ(field(c, "switchRowHidden"), "true");
  EXPECT_EQ(field(c, "enabled"), "\"1\"");
  EXPECT_EQ(field(c, "visible"), "\"1\"");
  // How soon after the page's start the panel painted, for the report (a
  // loaded machine is no place for a timing assertion).
  std::printf("hardware panel painted %s ms after the page's start (the check began at %s ms)\n",
              field(c, "paintedMs").c_str(), field(c, "checkStartMs").c_str());
}

}  // namespace
}  // namespace mvd::test
