// The loopback exchange against a real llama-server with the tiny model:
// the bodies of POST /tokenize and GET /props are those the program's HTTP
// client reads, and a chat completion thread brings back the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "models/calibration/loopback_exchange.hpp"
#include "net/http.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Keeps the end of the log, where the reason for an exit stands: a log of 3500 bytes is cut to
// start at byte 500, and one of 3000 or fewer comes back whole.
std::string log_tail(const std::filesystem::path& log) {
  std::string text = test::read_file(log);
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

TEST(LoopbackExchangeLlamaServer, SameBodiesAsTheHttpClient) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !*server || !std::filesystem::exists(server))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
  test::TempDir dir;
  const auto model = test::write_tiny_llama_gguf(dir / "tiny.gguf");
  const auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.message();
  const auto log = dir / "server.log";
  // The context size 512 passed here is the number the /props check below looks for as
  // "n_ctx":512, so the two must change together.
  test::ServerGroup group({server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port), "-c",
                           "512", "-np", "1", "-t", "2", "-ngl", "0"},
                          log);
  ASSERT_TRUE(group.started());
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // Asserted on each turn, so that a server that dies while loading fails the test at once with
    // its log instead of using up the 90 seconds.
    ASSERT_TRUE(group.alive()) << "llama-server exited early:\n" << log_tail(log);
    // The bench variant serves as the readiness probe because it gives nothing for an error
    // status: an error answer from a server still loading its model counts as not ready, where the
    // plain variant would hand back the error body.
    ready = bench_loopback_exchange(*port, "GET", "/health", std::nullopt).has_value();
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "llama-server not ready in time:\n" << log_tail(log);

  // Sends the same request through the program's own client. The lambda returns a value, so gtest
  // allows EXPECT here but not ASSERT; on failure the marker text goes back, and the comparison in
  // the caller fails too.
  const auto client = [&](const char* method, const char* path, std::string body) {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(*port) + path;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    r.no_proxy = true;
    r.read_timeout = 30s;
    auto res = net::http_request(r);
    EXPECT_TRUE(res.ok()) << res.message();
    return res.ok() ? res->body : std::string("<failed>");
  };

  // The accented letters take two bytes each in UTF-8, so the comparison also covers a request
  // body whose byte length differs from its character count.
  const std::string tokenize = R"({"content":"Salut, comment vas-tu ? Très bien, merci.","add_special":false})";
  const auto ours = loopback_exchange(*port, "POST", "/tokenize", tokenize, 30);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, client("POST", "/tokenize", tokenize));
  auto doc = json::parse(*ours);
  ASSERT_TRUE(doc.ok()) << *ours;
  const auto* tokens = doc->get("tokens");
  ASSERT_TRUE(tokens && tokens->is_array()) << *ours;
  EXPECT_GT(tokens->as_array().size(), 3u);

  const auto props = loopback_exchange(*port, "GET", "/props", std::nullopt, 30);
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(*props, client("GET", "/props", ""));
  EXPECT_NE(props->find("\"n_ctx\":512"), std::string::npos) << *props;

  // A refused request comes back as its error body.
  const auto refused = loopback_exchange(*port, "POST", "/tokenize", std::string("{not json"), 30);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("error"), std::string::npos) << *refused;
  // The same malformed body through the bench variant gives no answer, since only the plain one
  // passes error bodies on.
  EXPECT_EQ(bench_loopback_exchange(*port, "POST", "/tokenize", std::string("{not json")), std::nullopt);

  auto chat = chat_completion_thread(
      R"({"messages":[{"role":"user","content":"Salut"}],"temperature":0,"max_tokens":4,"stream":false})", *port, 60);
  const auto answer = chat.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("\"choices\""), std::string::npos) << *answer;
  // Stopped last, because the exchanges above need the running server.
  EXPECT_TRUE(group.stop());
}

}  // namespace
}  // namespace mvd
