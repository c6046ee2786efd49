// The two web commands through mvd-ipc, the real dispatcher, with the
// program's own address policy: loopback pages are refused before any
// request, and a local SearXNG stand-in reads as available.
#include <gtest/gtest.h>

#include <string>

#include "peers/scripted_http_peer.hpp"
#include "peers/searxng_peer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::browser {
namespace {

TEST(WebCommands, AnswerThroughTheDispatcher) {
  test::TempDir data;
  test::ScopedEnv env;
  // The environment must be complete before the tool starts, because a child process receives its
  // variables at launch. An inherited MVD_PRIVACY_FILE could point away from the privacy.json that
  // this test writes later.
  env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_PRIVACY_FILE");
  test::ScriptedHttpPeer local_page;
  test::SearxngPeer searxng;
  data.write("web-search.json", R"({"provider_id":"searxng","endpoint":")" + searxng.base_url() + R"(/"})");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // A missing answer becomes a plain text that no expected JSON equals, so a timeout shows up as
  // an ordinary comparison failure with the request's line.
  auto ask = [&](const std::string& line) { return tool.ask(line, 20000).value_or("<no answer>"); };

  EXPECT_EQ(ask(R"({"id":1,"cmd":"web_fetch_page","args":{"url":")" + local_page.base_url() + R"(/"}})"),
            R"({"id":1,"ok":false,"error":"resolved address is not public"})");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"web_fetch_page","args":{"url":"http://user@example.org/"}})"),
            R"({"id":2,"ok":false,"error":"credentials in url are rejected"})");
  EXPECT_EQ(local_page.request_count(), 0u);
  EXPECT_NE(ask(R"({"id":3,"cmd":"web_fetch_page","args":{}})").find(R"("ok":false,"error":"invalid args `url`)"),
            std::string::npos);
  EXPECT_EQ(ask(R"({"id":4,"cmd":"web_access_status"})"),
            R"({"id":4,"ok":true,"value":{"search":"AVAILABLE","search_reason":"searxng","provider_id":"searxng",)"
            R"("fetch_page":"AVAILABLE","upload_allowed":false,"post_allowed":false}})");
  // The single request comes from web_access_status checking the search instance; the page
  // commands before it contributed none.
  EXPECT_EQ(searxng.http().request_count(), 1u);

  // The tool is already running here, so the switch to local-only mode has to be noticed from the
  // file between two commands, without a restart.
  data.write("privacy.json", R"({"local_only": true})");
  EXPECT_EQ(ask(R"({"id":5,"cmd":"web_fetch_page","args":{"url":"https://example.org/"}})"),
            R"({"id":5,"ok":false,"error":"Mode local uniquement : Web est interdit."})");
  EXPECT_EQ(ask(R"({"id":6,"cmd":"web_access_status"})"),
            R"({"id":6,"ok":true,"value":{"search":"UNAVAILABLE","search_reason":"local_only","provider_id":"searxng",)"
            R"("fetch_page":"UNAVAILABLE","upload_allowed":false,"post_allowed":false}})");
  // The count is still 1: in local-only mode the status is answered without contacting the
  // instance again, even though that instance is on this machine.
  EXPECT_EQ(searxng.http().request_count(), 1u);
}

}  // namespace
}  // namespace mvd::browser
