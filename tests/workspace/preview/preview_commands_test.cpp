// The preview commands through the real mvd-ipc tool: their records and
// refusals as the page receives them, and the servers they start answering
// on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "workspace/files/workspace_tree.hpp"
#include "workspace/preview/raw_http.hpp"
#include "workspace/workspace_ipc.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

using test::quoted;

// The port of the first "http://127.0.0.1:" in an answer.
unsigned short port_in(const std::string& answer) {
  // Gives 0 when the answer holds no such address, for instance on an error. The tests stop on 0
  // and print the whole answer.
  const auto at = answer.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : test::url_port(answer.substr(at));
}

// Adds a workspace tree to the base fixture, which supplies the running tool and the call, ok and
// err helpers.
class PreviewCommands : public test::WorkspaceIpc {
 protected:
  test::WorkspaceTree tree;
};

TEST_F(PreviewCommands, DemoServersThroughTheDispatcher) {
  ASSERT_TRUE(tool.running());
  tree.file("index.html", "<p>demo</p>");
  const std::string ws = quoted(tree.ws());
  // Answers name the resolved folder while requests send the path as built, so the two are kept
  // apart. They differ when the temporary folder is reached through a link.
  const std::string root = quoted(fs::canonical(tree.root()).string());
  const std::string started = call(1, "workspace_preview_start", R"({"workspace":)" + ws + R"(,"entry":""})");
  const unsigned short port = port_in(started);
  ASSERT_NE(port, 0) << started;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // An empty entry picks index.html, and start returns the address of that page. The list below
  // gives only the server's base address.
  EXPECT_EQ(started, ok(1, R"({"workspace":)" + root + R"(,"url":")" + base + R"(index.html","running":true})"));
  EXPECT_EQ(call(2, "workspace_preview_list", "{}"),
            ok(2, R"([{"workspace":)" + root + R"(,"url":")" + base + R"(","running":true}])"));
  // This server accepts localhost as host name, unlike the validation preview, which answers it
  // with 403. The check covers the end of the headers and the body, not the headers themselves.
  EXPECT_TRUE(test::exchange(port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n")
                  .ends_with("\r\n\r\n<p>demo</p>"));
  EXPECT_EQ(call(3, "workspace_preview_start", R"({"workspace":)" + ws + R"(,"entry":"missing.html"})"),
            err(3, "La page HTML demandée n’est pas lisible dans ce projet."));
  EXPECT_EQ(call(4, "workspace_preview_stop", R"({"workspace":)" + ws + "}"), ok(4, "null"));
  // Two views of the same stop: the server is gone from the list, and its port must refuse
  // connections within 200 ms.
  EXPECT_EQ(call(5, "workspace_preview_list", "{}"), ok(5, "[]"));
  EXPECT_TRUE(test::refuses_within(port, std::chrono::milliseconds(200)));
  // An empty entry is accepted but a missing one is not. Only the start of the message is
  // compared, so the rest of its wording may change.
  EXPECT_TRUE(call(6, "workspace_preview_start", R"({"workspace":)" + ws + "}").starts_with(R"({"id":6,"ok":false,"error":"invalid args `)"));
}

TEST_F(PreviewCommands, ValidationPreviewThroughTheDispatcher) {
  ASSERT_TRUE(tool.running());
  tree.file("index.html", "<p>notes</p>");
  const std::string ws = quoted(tree.ws());
  // Empty request and task ids are valid here: the preview opens and is tied to the conversation
  // alone.
  const std::string opened = call(1, "preview_open",
                                  R"({"workspace":)" + ws +
                                      R"(,"relative":"","conversationId":"chat-1","requestId":"","taskId":""})");
  const unsigned short port = port_in(opened);
  ASSERT_NE(port, 0) << opened;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(opened, ok(1, R"({"origin":")" + origin + R"(","url":")" + origin +
                              R"(/index.html","arbitrary_browser_js":false})"));
  // Sent once while the preview is open and again after it is closed, so only the preview's state
  // can explain the different answers.
  const std::string authorize = R"({"action":"browser_find","elementRef":"","key":"","requestId":"","activity":""})";
  EXPECT_EQ(call(2, "browser_authorize", authorize), ok(2, R"({"ok":true,"reason":"","conversation_id":"chat-1"})"));
  // A refused action is still a successful command: the outer answer is ok, and the verdict inside
  // carries the refusal along with the conversation it belongs to.
  EXPECT_EQ(call(3, "browser_authorize", R"({"action":"eval","elementRef":"","key":"","requestId":"","activity":""})"),
            ok(3, R"({"ok":false,"reason":"arbitrary browser javascript is closed","conversation_id":"chat-1"})"));
  EXPECT_EQ(call(4, "preview_close", "{}"), ok(4, "true"));
  // Once closed, there is no conversation to name, and the verdict gains a code field that the
  // other two do not have.
  EXPECT_EQ(call(5, "browser_authorize", authorize), ok(5, R"({"ok":false,"reason":"preview is closed","conversation_id":"","code":"preview_closed"})"));
  EXPECT_TRUE(test::refuses_within(port, std::chrono::milliseconds(100)));
  // Closing again with nothing open is also answered with true, so a caller need not know whether
  // a preview exists.
  EXPECT_EQ(call(6, "preview_close", "{}"), ok(6, "true"));
}

}  // namespace
}  // namespace mvd
