/*
 * Starts page servers on scratch project folders, talks to them over loopback sockets and compares
 * whole answers, head and body. The fixture fills one folder and a place outside it, and the tests
 * go through start, list and stop, then through the HTTP answers themselves. Expected answers are
 * built by the head and refusal helpers, so a changed header or length shows up in many rows at
 * once. Servers and seams belong to the process rather than to a fixture, which is why they are
 * cleared around each test. Seams have to be set before the server is started in the tests that
 * use them.
 */
#include "workspace/preview/workspace_preview.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "workspace/files/workspace_tree.hpp"
#include "workspace/preview/raw_http.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text ends with the blank line, so a test appends the body itself. The length is passed
// separately because a HEAD answer announces a body that does not follow.
std::string ok_head(std::string_view type, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
}
// Content-Length comes from the body in bytes, so the rows need to name just the status and the
// sentence.
std::string refusal(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
         std::string(body);
}
// The path goes out exactly as given, without escaping, so rows can send broken escapes or a
// target without its leading slash. The Host line carries the port, which the server insists on.
std::string get(std::string_view path, unsigned short port, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n\r\n";
}

// Inside the folder are pages, a script, a plain text file and a .git entry; outside it are two
// files containing SECRET, which no answer may show.
class WorkspacePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server left running by an earlier test would count towards the limit of four and appear in
    // the list.
    stop_all_previews();
    tree.file("index.html", "<p>root</p>");
    tree.file("sub/index.html", "<p>sub</p>");
    tree.file("docs/a b.html", "<p>docs</p>");
    tree.file("Index.HTML", "<p>upper</p>");
    tree.file("notes.txt", "plain");
    tree.file(".git/config", "[core]");
    tree.file("a/b.html", "<p>b</p>");
    tree.file("app.js", "let x = 1;");
    tree.write_outside("secret.txt", "SECRET");
    tree.write_outside("secret.html", "<p>SECRET</p>");
  }
  void TearDown() override {
    // An empty set of seams takes the place of the test's own, so the next test starts without
    // them.
    set_preview_server_seams({});
    stop_all_previews();
  }
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. A failed start gives port 0.
  unsigned short start_port() {
    auto started = workspace_preview_start(tree.ws(), "");
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.message());
    return started.ok() ? test::url_port(started->url) : 0;
  }
  test::WorkspaceTree tree;
};

TEST_F(WorkspacePreview, StartAnswersThePageOrItsRefusal) {
  const std::string canonical = fs::canonical(tree.root()).string();
  struct Row {
    std::string entry;
    std::string path_or_error;  // "/..." for a URL path
  };
  // A blank entry means the default page, but a space before a path is not trimmed away, so "
  // /index.html" is refused. A folder leads to its index.html. The escaped and the plain spelling
  // of "a b.html" end in the same URL. notes.txt gets the sentence for an unreadable page, while
  // app.js, which the server does serve, is told that it is not an HTML page.
  const std::vector<Row> rows = {
      {"", "/index.html"},
      {"   ", "/index.html"},
      {"///index.html", "/index.html"},
      {" /index.html", "La page HTML demandée n’est pas lisible dans ce projet."},
      {"sub", "/sub/index.html"},
      {"Index.HTML", "Choisis une page HTML."},
      {"notes.txt", "La page HTML demandée n’est pas lisible dans ce projet."},
      {"app.js", "Choisis une page HTML."},
      {"docs/a b.html", "/docs/a%20b.html"},
      {"docs/a%20b.html", "/docs/a%20b.html"},
      {"../outside/secret.html", "La page HTML demandée n’est pas lisible dans ce projet."},
  };
  unsigned short port = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    auto started = workspace_preview_start(tree.ws(), row.entry);
    // The first character selects the case: a slash starts the path expected in the URL, anything
    // else is a refusal sentence.
    if (row.path_or_error.front() != '/') {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.message(), row.path_or_error);
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.message();
    EXPECT_EQ(started->workspace, canonical);
    EXPECT_TRUE(started->running);
    // The first successful row fixes the port, and the later rows must answer with the same one.
    if (port == 0) port = test::url_port(started->url);
    // Every page of one root is served by the one server started first.
    EXPECT_EQ(started->url, "http://127.0.0.1:" + std::to_string(port) + row.path_or_error);
  }
  // Six rows started a page, yet one server is listed, and its URL is the root "/" rather than the
  // page asked for last.
  auto listed = workspace_preview_list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(codec::to_compact(listed->front()),
            "{\"workspace\":\"" + canonical + "\",\"url\":\"http://127.0.0.1:" + std::to_string(port) +
                "/\",\"running\":true}");

  EXPECT_EQ(workspace_preview_start((tree.root() / "missing").string(), "").message(), "Dossier de démo introuvable.");
  EXPECT_EQ(workspace_preview_start((tree.root() / "notes.txt").string(), "").message(), "Choisis un dossier.");
  EXPECT_EQ(workspace_preview_stop((tree.root() / "missing").string()).message(), "Dossier introuvable.");
}

TEST_F(WorkspacePreview, FourServersAtMostAndStopClosesThePort) {
  // With the fixture's own folder this makes five roots, one more than may run together.
  std::vector<test::WorkspaceTree> others(4);
  std::vector<unsigned short> ports;
  for (int i = 0; i < 4; ++i) {
    others[i].file("index.html", "<p>" + std::to_string(i) + "</p>");
    // The fourth folder gets its page but no server yet; it is kept for the start that must be
    // refused.
    if (i == 3) break;
    auto started = workspace_preview_start(others[i].ws(), "");
    ASSERT_TRUE(started.ok()) << started.message();
    ports.push_back(test::url_port(started->url));
  }
  // Three servers are running, and this one takes the fourth and last place.
  const unsigned short own = start_port();
  EXPECT_EQ(workspace_preview_start(others[3].ws(), "").message(), "Arrête une démo avant d’en ouvrir une autre.");
  // A running root is reused, not counted again.
  auto again = workspace_preview_start(others[0].ws(), "index.html");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(test::url_port(again->url), ports[0]);
  EXPECT_EQ(workspace_preview_list()->size(), 4u);

  EXPECT_TRUE(workspace_preview_stop(others[3].ws()).ok());  // no server there: still a success
  ASSERT_TRUE(workspace_preview_stop(tree.ws()).ok());
  // A successful stop is not enough: the port itself has to stop taking connections.
  EXPECT_TRUE(test::refuses_within(own, 200ms));
  EXPECT_EQ(workspace_preview_list()->size(), 3u);
  // The place that stop gave back can be used by the folder refused above.
  EXPECT_TRUE(workspace_preview_start(others[3].ws(), "").ok());
  // Stopping one server leaves the others serving their own folder: "<p>1</p>" is 8 bytes and
  // comes from the second tree.
  EXPECT_EQ(test::exchange(ports[1], get("/", ports[1])), ok_head("text/html; charset=utf-8", 8) + "<p>1</p>");
}

TEST_F(WorkspacePreview, RequestsAreAnsweredByteForByte) {
  // The two links differ only in where they lead. The one ending outside the folder must be
  // refused, the one ending at a/b.html is served like the file itself.
  tree.link("outlink.html", tree.outside() / "secret.html");
  tree.link("inlink.html", tree.root() / "a" / "b.html");
  const unsigned short port = start_port();
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  const std::string html = "text/html; charset=utf-8";
  struct Row {
    std::string request;
    std::string answer;
  };
  // The host is compared without regard to case, but it must include the port. Escapes that do not
  // decode, such as %zz, a cut-off %4 or the lone byte %ff, answer "Bad URL"; those that decode to
  // something not allowed, such as "..", a backslash or a zero byte, answer "Forbidden". The query
  // is ignored when the file is looked up. In the last row the 9 bytes cut off are the body "Not
  // found", while its Content-Length stays.
  const std::vector<Row> rows = {
      {get("/", port), ok_head(html, 11) + "<p>root</p>"},
      {get("/sub/", port), ok_head(html, 10) + "<p>sub</p>"},
      {get("/sub", port), ok_head(html, 10) + "<p>sub</p>"},
      {get("/docs/a%20b.html?x=1", port), ok_head(html, 11) + "<p>docs</p>"},
      {get("/app.js", port), ok_head("text/javascript; charset=utf-8", 10) + "let x = 1;"},
      {get("/inlink.html", port), ok_head(html, 8) + "<p>b</p>"},
      {get("/index.html", port, "HEAD"), ok_head(html, 11)},
      {"GET / HTTP/1.1\r\nHOST: LOCALHOST:" + p + "\r\n\r\n", ok_head(html, 11) + "<p>root</p>"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", refusal("403 Forbidden", "Forbidden")},
      {"GET / HTTP/1.1\r\nX-Host: 127.0.0.1:" + p + "\r\n\r\n", refusal("403 Forbidden", "Forbidden")},
      {"GET / HTTP/1.1\r\n\r\n", refusal("403 Forbidden", "Forbidden")},
      {get("/", port, "POST"), refusal("403 Forbidden", "Forbidden")},
      {get("index.html", port), refusal("403 Forbidden", "Forbidden")},
      {get("/%2e%2e/outside/secret.txt", port), refusal("403 Forbidden", "Forbidden")},
      {get("/.git/config", port), refusal("403 Forbidden", "Forbidden")},
      {get("/a/./b.html", port), refusal("403 Forbidden", "Forbidden")},
      {get("/C%3A/x", port), refusal("403 Forbidden", "Forbidden")},
      {get("/a%5Cb", port), refusal("403 Forbidden", "Forbidden")},
      {get("/a%00b.html", port), refusal("403 Forbidden", "Forbidden")},
      {get("/a%zz", port), refusal("403 Forbidden", "Bad URL")},
      {get("/a%4", port), refusal("403 Forbidden", "Bad URL")},
      {get("/%ff.html", port), refusal("403 Forbidden", "Bad URL")},
      {get("/missing.html", port), refusal("404 Not Found", "Not found")},
      {get("/notes.txt", port), refusal("403 Forbidden", "Forbidden")},
      {get("/outlink.html", port), refusal("403 Forbidden", "Forbidden")},
      // A head request gets the head of the answer it would have had.
      {get("/missing.html", port, "HEAD"), refusal("404 Not Found", "Not found").substr(0, refusal("404 Not Found", "Not found").size() - 9)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // Every row uses its own connection, and reading goes on until the close, so extra bytes after
    // the expected answer would fail too.
    EXPECT_EQ(test::exchange(port, row.request), row.answer);
  }
}

TEST_F(WorkspacePreview, SizeAndHeadLimits) {
  {
    // The block closes the stream, which flushes the file to its full size before the server reads
    // it.
    std::ofstream big(tree.root() / "big.png", std::ios::binary);
    // 16777217 bytes, one more than the largest file that is served. edge.png has exactly 16777216
    // and must pass.
    big << std::string(16u * 1024 * 1024 + 1, 'x');
  }
  std::ofstream(tree.root() / "edge.png", std::ios::binary) << std::string(16u * 1024 * 1024, 'y');
  const unsigned short port = start_port();
  EXPECT_EQ(test::exchange(port, get("/big.png", port)), refusal("403 Forbidden", "Too large"));
  const std::string edge = test::exchange(port, get("/edge.png", port));
  // The length alone is compared: the head plus 16777216 bytes of body.
  EXPECT_EQ(edge.size(), ok_head("image/png", 16u * 1024 * 1024).size() + 16u * 1024 * 1024);

  const std::string too_large = refusal("431 Request Header Fields Too Large", "Headers too large");
  // This head never reaches its blank line, so the server has to refuse on the amount received
  // instead of waiting for the end. The next request is complete and must get the same answer.
  EXPECT_EQ(test::exchange(port, "GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a')), too_large);
  EXPECT_EQ(test::exchange(port, "GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n"), too_large);
  // A head that arrives in pieces is read to its blank line.
  const int fd = test::connect_loopback(port);
  test::send_all(fd, "GET /sub/ HT");
  // The pause lets the first piece arrive alone, with the cut in the middle of "HTTP/1.1".
  std::this_thread::sleep_for(50ms);
  test::send_all(fd, "TP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(test::read_to_close(fd), ok_head("text/html; charset=utf-8", 10) + "<p>sub</p>");
  ::close(fd);
}

TEST_F(WorkspacePreview, SilentAndSurplusClientsAreDroppedUnanswered) {
  // Counted in the accept seam while the test's thread polls it, hence the atomic.
  std::atomic<int> accepted{0};
  set_preview_server_seams({.accept = [&](int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ++accepted;
    return fd;
  }});
  const unsigned short port = start_port();
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(test::connect_loopback(port));
  // A finished connect shows only that the kernel has queued the client. The count shows that the
  // server has taken all 16, without which the next client might not be the surplus one.
  ASSERT_TRUE(test::eventually([&] { return accepted.load() == 16; }, 30s)) << "all 16 wait for a head";
  // The 17th is closed at once, even with a good request: before any of
  // the silent ones has reached its time-out.
  EXPECT_EQ(test::exchange(port, get("/", port)), "");
  for (int fd : silent) {
    char byte = 0;
    // MSG_PEEK takes nothing from the stream and MSG_DONTWAIT does not block. An error of EAGAIN
    // means the connection is open with nothing sent; a return of 0 would mean that the server had
    // closed it.
    const bool waiting = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_TRUE(waiting) << "a silent client was dropped first";
  }
  // The silent ones are dropped without an answer after their time-out.
  for (int fd : silent) {
    EXPECT_EQ(test::read_to_close(fd, 5s), "");
    ::close(fd);
  }
  // A place may come free a moment after the client sees its close, so the request is repeated
  // until it is answered.
  EXPECT_TRUE(test::eventually([&] { return test::exchange(port, get("/", port)).starts_with("HTTP/1.1 200 OK"); }));
}

TEST_F(WorkspacePreview, AFileSwappedForALinkAfterTheCheckIsNeverServed) {
  const fs::path page = tree.file("swap.html", "<p>inside</p>");
  const fs::path secret = tree.outside() / "secret.html";
  // The seam runs after the path has been checked and before the file is opened, so the swap falls
  // exactly between the two. Files with other names are left alone.
  set_preview_server_seams({.before_open = [&](const fs::path& file) {
    if (file.filename() != "swap.html") return;
    fs::remove(file);
    fs::create_symlink(secret, file);
  }});
  const unsigned short port = start_port();
  const std::string got = test::exchange(port, get("/swap.html", port));
  EXPECT_EQ(got, refusal("403 Forbidden", "Forbidden"));
  EXPECT_EQ(got.find("SECRET"), std::string::npos);
  // Proves that the swap took place. Without it, a seam that never ran could not be told from a
  // server that refused for another reason.
  EXPECT_TRUE(fs::is_symlink(page));
}

TEST_F(WorkspacePreview, AListenerThatCannotAcceptIsNotListed) {
  // The first two calls fail with EINTR and the third with EBADF, so a server that gave up on the
  // first error would leave the count below 3.
  std::atomic<int> calls{0};
  set_preview_server_seams({.accept = [&](int) {
    // Transient errors are waited out; a fatal one ends the server.
    errno = ++calls < 3 ? EINTR : EBADF;
    return -1;
  }});
  auto started = workspace_preview_start(tree.ws(), "");
  // Start still succeeds, because the accept errors come up in the server after the listener
  // exists.
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_TRUE(test::eventually([] { return workspace_preview_list()->empty(); }, 5s));
  EXPECT_GE(calls.load(), 3);
  EXPECT_TRUE(test::refuses_within(test::url_port(started->url), 1s));
  // The seam would fail the new server as well. The same folder must then get a working server,
  // not the URL of the dead one.
  set_preview_server_seams({});
  auto restarted = workspace_preview_start(tree.ws(), "");
  ASSERT_TRUE(restarted.ok());
  const unsigned short port = test::url_port(restarted->url);
  EXPECT_TRUE(test::exchange(port, get("/", port)).starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace mvd::workspace
