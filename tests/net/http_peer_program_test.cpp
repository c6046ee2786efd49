// The scripted peer as a program: it answers its script in order, 404 once
// the script is used up, and records every request as a JSON line.
#include <gtest/gtest.h>

#include "net/http.hpp"
#include "records/json/parse.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::net {
namespace {

TEST(HttpPeerProgram, AnswersItsScriptAndRecordsTheRequests) {
  test::ScopedEnv env;
  env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
  test::TempDir dir;
  dir.write("script.json",
            R"([{"status": 201, "body": "{\"id\":1}", "headers": [["Content-Type", "application/json"]]},)"
            R"( {"action": "close"}])");
  // The script must be on disk before the program starts with its path. The two entries serve the
  // first two requests, whatever their method or path.
  test::LineProcess peer({MVD_HTTP_PEER, "--script", (dir / "script.json").string(), "--record",
                          (dir / "requests.jsonl").string()});
  ASSERT_TRUE(peer.running());
  // The port is not fixed in advance, so the base URL for all the requests below comes from the
  // program's own output.
  const auto base = peer.ask("", 10000);
  ASSERT_TRUE(base && base->starts_with("http://127.0.0.1:")) << base.value_or("<nothing>");

  HttpRequest post;
  post.method = "POST";
  post.url = *base + "/v1/chat/completions";
  post.headers = {{"Authorization", "Bearer sk-loopback"}};
  post.body = R"({"model":"m"})";
  auto first = http_request(post);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, R"({"id":1})");
  HttpRequest get;
  get.url = *base + "/v1/models?x=1";
  // The second entry closes the connection without an answer, which the client reports as a
  // Transport failure, not as a status.
  auto closed = http_request(get);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, HttpFailure::Transport);
  // The same request again finds the script used up and gets the 404.
  auto missing = http_request(get);
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_EQ(missing->status, 404);

  std::string records;
  // Another process writes the record file, so the test polls for its three lines, at most 100
  // times 50 ms, or five seconds. The request that was closed unanswered counts as well.
  for (int i = 0; i < 100; ++i) {
    records = dir.read("requests.jsonl");
    if (std::count(records.begin(), records.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto line_end = records.find('\n');
  ASSERT_NE(line_end, std::string::npos) << records;
  auto line = json::parse(records.substr(0, line_end));
  ASSERT_TRUE(line.ok()) << line.message();
  EXPECT_EQ(*line->get_string("method"), "POST");
  EXPECT_EQ(*line->get_string("path"), "/v1/chat/completions");
  EXPECT_EQ(*line->get_string("body"), R"({"model":"m"})");
  // These two checks search the raw text, so they also fix the record's form: headers as name and
  // value pairs, no spaces, target before path. The target keeps the query and the path drops it.
  EXPECT_NE(records.find(R"(["Authorization","Bearer sk-loopback"])"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("target":"/v1/models?x=1","path":"/v1/models")"), std::string::npos) << records;
}

}  // namespace
}  // namespace mvd::net
