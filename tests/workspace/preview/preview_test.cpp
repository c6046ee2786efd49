/*
 * Opens validation previews on loopback, compares their raw HTTP answers byte for byte and checks
 * which browser actions are allowed. The preview is state of the whole process: preview_open
 * replaces the current one, and browser_authorize judges against it without being handed any
 * reference. Accepted actions are recorded under the request id given at opening, and the tests
 * read them back through task_activity. The clock and the task records are shared as well, so the
 * fixture closes the preview around each test and the tests that record actions use request ids of
 * their own.
 */
#include "workspace/preview/preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_registry.hpp"
#include "support/temp_dir.hpp"
#include "workspace/files/workspace_tree.hpp"
#include "workspace/preview/raw_http.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sent with pages and with the refusals built by page below. What it does not list is blocked by
// default-src 'none', and connect-src 'none' keeps a page's scripts from making requests.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'self'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'none'";

// Builds a complete answer. The length is taken from the body passed in, so for HTML it must
// include the inserted script. No reason phrase follows the status.
std::string page(int status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Security-Policy: " + std::string(kPolicy) + "\r\n\r\n" + std::string(body);
}
const std::string kHtml = "text/html; charset=utf-8";
// Refused methods and hosts get these bare answers, with no body, type or policy header. A refused
// path is also a 403 but comes in the full form built by page, so the two can be told apart.
const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// host_line must bring its own line end and may hold several headers or none. With an empty one
// the result is "GET / HTTP/1.1", a line end and the blank line that closes the head.
std::string req(std::string_view method, std::string_view path, std::string_view host_line) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + std::string(host_line) + "\r\n";
}

class ValidationPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends a preview that earlier code in this process may have left open, so the test starts from
    // the closed state.
    preview_close();
    tree.file("index.html", "<html><head><title>t</title></head><body>notes</body></html>");
    // The head tag is in capitals, which the insertion does not recognise: the script then goes in
    // front of the document.
    tree.file("upper.html", "<HTML><HEAD></HEAD>x</HTML>");
    tree.file("a b.html", "<p>ab</p>");
    // The name really contains "%zz", which is not a valid escape, so the file can be served only
    // if such a sequence is left as it stands.
    tree.file("a%zz.html", "<p>literal</p>");
    tree.file("sub/page.html", "<p>sub</p>");
    tree.file("photo.jpg", "JPEG");
    tree.file("style.css", "p{}");
  }
  void TearDown() override {
    preview_close();
    // A test may install a clock that refers to one of its local variables, so it must not stay in
    // place for the next test.
    set_preview_clock({});
  }
  // The task id is passed only along with a request id. A failed opening is reported and gives 0,
  // but does not stop the calling test.
  unsigned short open(std::string_view relative = "", std::string_view request = "") {
    auto opened = preview_open(tree.ws(), relative, "chat-1", request, request.empty() ? "" : "task-1");
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.message());
    return opened.ok() ? test::url_port(opened->origin + "/") : 0;
  }
  test::WorkspaceTree tree;
};

TEST_F(ValidationPreview, OpenChecksTheWorkspaceAndThePage) {
  const std::string root = fs::canonical(tree.root()).string();
  struct Row {
    std::string relative;
    // The first character decides the meaning: a slash starts the path of a successful opening,
    // anything else is the error text. It must therefore not be empty.
    std::string url_path_or_error;
  };
  // Blank input means index.html, a leading slash and a query are dropped, and %20 is decoded, so
  // the returned address holds a plain space. A backslash counts as a separator, which makes the
  // first ".." row a climb out of the workspace.
  const std::vector<Row> rows = {
      {"   ", "/index.html"},
      {"/index.html?x=1", "/index.html"},
      {"a%20b.html", "/a b.html"},
      {"sub/", "file is absent"},
      {"missing.html", "file is absent"},
      {"..\\x.html", "path escapes the workspace"},
      {"../outside/secret.html", "path escapes the workspace"},
  };
  // The outside page exists, so its row shows a refusal by location and not by absence.
  tree.write_outside("secret.html", "s");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    auto opened = preview_open(tree.ws(), row.relative, "chat-1", "", "");
    if (row.url_path_or_error.front() != '/') {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.message(), row.url_path_or_error);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_TRUE(opened->origin.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(opened->url, opened->origin + row.url_path_or_error);
    EXPECT_EQ(codec::to_compact(*opened), "{\"origin\":\"" + opened->origin + "\",\"url\":\"" + opened->url +
                                              "\",\"arbitrary_browser_js\":false}");
  }
  // The names sit one level above the workspace, which is itself called "site". The whole path is
  // therefore examined, for part of a name and without regard to case. The page exists, so nothing
  // else can cause the refusal.
  for (std::string name : {"Mirvalde", "guardrail", "my-MIRVALDE-site"}) {
    test::TempDir dir;
    const fs::path ws = dir.path() / name / "site";
    fs::create_directories(ws);
    std::ofstream(ws / "index.html") << "x";
    EXPECT_EQ(preview_open(ws.string(), "", "c", "", "").message(), "preview workspace is closed") << name;
  }
  EXPECT_EQ(preview_open("   ", "", "c", "", "").message(), "workspace is required");
}

TEST_F(ValidationPreview, PagesAreServedWithTheFrameScript) {
  {
    std::ofstream(tree.root() / "edge.png", std::ios::binary) << std::string(1'500'000, 'p');
    // One byte over the limit of 1,500,000; the file before it sits exactly on the limit and is
    // served.
    std::ofstream(tree.root() / "over.png", std::ios::binary) << std::string(1'500'001, 'p');
  }
  const unsigned short port = open();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string script(preview_frame_script());
  struct Row {
    std::string request;
    std::string answer;
  };
  // The script goes right after a lower-case head tag, otherwise before the document, and files
  // that are not HTML stay as they are. A missing Host or one without a port is accepted;
  // localhost is refused, and so is a second Host line even when the first is right. "/sub/" is a
  // folder holding only page.html, so it is refused like a missing file.
  const std::vector<Row> rows = {
      {req("GET", "/", host),
       page(200, kHtml, "<html><head>" + script + "<title>t</title></head><body>notes</body></html>")},
      {req("GET", "/upper.html", host), page(200, kHtml, script + "<HTML><HEAD></HEAD>x</HTML>")},
      {req("GET", "/a%20b.html", ""), page(200, kHtml, script + "<p>ab</p>")},
      {req("GET", "/a%zz.html", "Host: 127.0.0.1\r\n"), page(200, kHtml, script + "<p>literal</p>")},
      {req("GET", "/photo.jpg", host), page(200, "application/octet-stream", "JPEG")},
      {req("GET", "/style.css", host), page(200, "text/css; charset=utf-8", "p{}")},
      {req("GET", "/sub/", host), page(403, "text/plain", "preview path rejected")},
      {req("GET", "/missing.html", host), page(403, "text/plain", "preview path rejected")},
      {req("GET", "/over.png", host), page(403, "text/plain", "preview file is too large")},
      {req("HEAD", "/", host), k405},
      {req("POST", "/", host), k405},
      {"", k405},
      {req("GET", "/", "Host: localhost:" + std::to_string(port) + "\r\n"), k403},
      {req("GET", "/", host + "Host: evil\r\n"), k403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // Each request needs its own connection, because the server closes it after the answer and
    // that close marks the end of the reading.
    const int fd = test::connect_loopback(port);
    test::send_all(fd, row.request);
    // With nothing to send, closing the sending side lets the server see the end of the input; it
    // then answers 405 as for any other request that is not a GET.
    if (row.request.empty()) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::read_to_close(fd), row.answer);
    ::close(fd);
  }
  const std::string edge = test::exchange(port, req("GET", "/edge.png", host));
  EXPECT_EQ(edge, page(200, "image/png", std::string(1'500'000, 'p')));
  // A head in three pieces is read whole before the path is taken.
  const int fd = test::connect_loopback(port);
  // The cuts fall inside the path and inside the version. Acting on the first piece alone would
  // look up "/a", which does not exist; the pauses let the pieces arrive separately.
  for (std::string piece : {"GET /a", "%20b.html HT", "TP/1.1\r\n\r\n"}) {
    test::send_all(fd, piece);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(test::read_to_close(fd), page(200, kHtml, script + "<p>ab</p>"));
  ::close(fd);
}

TEST_F(ValidationPreview, ASecondOpenEndsTheFirst) {
  const unsigned short first = open();
  // Nothing closes the first preview here: opening the second must do it, and later actions must
  // belong to chat-2.
  auto second = preview_open(tree.ws(), "a b.html", "chat-2", "", "");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(test::refuses_within(first, 100ms));
  EXPECT_EQ(browser_authorize("browser_find", "", "", "", "").conversation_id, "chat-2");
  preview_close();
  const BrowserActionVerdict closed = browser_authorize("browser_find", "", "", "", "");
  EXPECT_EQ(codec::to_compact(closed),
            "{\"ok\":false,\"reason\":\"preview is closed\",\"conversation_id\":\"\",\"code\":\"preview_closed\"}");
}

TEST_F(ValidationPreview, ActionsAreAuthorisedByThePolicy) {
  open("", "req-auth");
  struct Row {
    std::string action, element_ref, key, request;
    std::string reason;  // empty: accepted
  };
  // Actions are trimmed. Script evaluation is refused in any case, while known names must match
  // exactly, so "Browser_find" is unknown. References are accepted as el_ and one to five digits
  // without a leading zero: el_99999 passes, el_0, el_01 and el_123456 do not. An empty request id
  // skips the ownership check, a different one fails it.
  const std::vector<Row> rows = {
      {"browser_find", "", "", "", ""},
      {" browser_click ", "el_99999", "", "req-auth", ""},
      {"browser_press_key", "el_1", "Enter", "", ""},
      {"EVAL", "", "", "", "arbitrary browser javascript is closed"},
      {" script ", "", "", "", "arbitrary browser javascript is closed"},
      {"console_eval", "", "", "", "arbitrary browser javascript is closed"},
      {"Browser_find", "", "", "", "unknown browser action"},
      {"browser_find", "el_0", "", "", "element reference is closed"},
      {"browser_find", "el_01", "", "", "element reference is closed"},
      {"browser_find", "el_123456", "", "", "element reference is closed"},
      {"browser_find", "el_", "", "", "element reference is closed"},
      {"browser_press_key", "el_1", "enter", "", "key is closed"},
      {"browser_find", "", "", "req-other", "browser action belongs to another task"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action + "|" + row.element_ref + "|" + row.key);
    const BrowserActionVerdict v = browser_authorize(row.action, row.element_ref, row.key, row.request, "");
    EXPECT_EQ(v.ok, row.reason.empty());
    EXPECT_EQ(v.reason, row.reason);
    // Refused actions name the conversation too, as long as the preview is open.
    EXPECT_EQ(v.conversation_id, "chat-1");
  }
  // Three were accepted; the 40th passes and the 41st is refused.
  for (int i = 4; i <= 40; ++i) ASSERT_TRUE(browser_authorize("browser_read_text", "", "", "", "").ok) << i;
  // The ten refused rows did not count: 3 accepted there and 37 in the loop make 40, and the next
  // action is over the limit.
  EXPECT_EQ(browser_authorize("browser_read_text", "", "", "", "").reason, "browser action limit reached");

  // Each accepted action was recorded under the preview's request.
  std::size_t inspect = 0, opened = 0;
  for (const auto& e : task_activity("req-auth")) {
    inspect += e.kind == "browser.inspect";
    opened += e.kind == "browser.preview_open";
  }
  EXPECT_EQ(opened, 1u);
  // Equal to the number of accepted actions, so the refused ones left no record. An empty activity
  // argument is recorded as browser.inspect.
  EXPECT_EQ(inspect, 40u);
}

TEST_F(ValidationPreview, TimeAndTaskStateEndTheActions) {
  // The clock reads this variable by reference, so adding to it moves the preview's time without
  // any waiting. It is installed before the opening, so that the start is measured on the same
  // clock.
  auto now = std::chrono::steady_clock::now();
  set_preview_clock([&] { return now; });
  (void)runtime_task_prepare("req-state", "task-1");
  open("", "req-state");
  // The activity given here replaces browser.inspect as the recorded kind, which the list at the
  // end confirms.
  EXPECT_TRUE(browser_authorize("preview_reload", "", "", "req-state", "browser.test_add").ok);
  (void)runtime_task_pause("req-state");
  EXPECT_EQ(browser_authorize("browser_find", "", "", "req-state", "").reason, "paused");
  EXPECT_TRUE(browser_authorize("browser_find", "", "", "", "").ok);  // no request id: state not consulted
  (void)runtime_task_resume("req-state");
  (void)runtime_task_cancel("req-state");
  EXPECT_EQ(browser_authorize("browser_find", "", "", "req-state", "").reason, "cancelled");
  (void)runtime_task_finish("req-state");
  // The limit works in whole seconds: 120.999 s still counts as 120 and passes, and one more
  // millisecond makes 121 and is refused.
  now += 120s + 999ms;
  EXPECT_TRUE(browser_authorize("browser_find", "", "", "", "").ok);
  now += 1ms;
  EXPECT_EQ(browser_authorize("browser_find", "", "", "", "").reason, "browser validation timed out");

  std::vector<std::string> kinds;
  for (const auto& e : task_activity("req-state"))
    if (e.kind.starts_with("browser.")) kinds.push_back(e.kind);
  // Both inspect entries come from calls without a request id, one during the pause and one at
  // 120.999 s. They are filed under the request that opened the preview, while the paused,
  // cancelled and late attempts leave nothing.
  EXPECT_EQ(kinds, (std::vector<std::string>{"browser.preview_open", "browser.test_add", "browser.inspect",
                                             "browser.inspect"}));
  // Without a request id nothing is recorded.
  preview_close();
  // With no request at opening there is no id to record under, so the accepted action must not
  // appear under the empty id either.
  open();
  EXPECT_TRUE(browser_authorize("browser_find", "", "", "", "").ok);
  EXPECT_TRUE(task_activity("").empty());
}

}  // namespace
}  // namespace mvd::workspace
