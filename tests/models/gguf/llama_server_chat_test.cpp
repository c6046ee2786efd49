// A real llama-server loads the generated tiny model and, under greedy
// decoding, answers its favoured word again and again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "models/gguf/gguf_metadata.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace mvd::models {
namespace {

using namespace std::chrono_literals;

// Keeps the end of the log, where a server that gave up has written last. A log of 4000 bytes
// stays whole; with 4001 the first byte gives way to the dots.
std::string log_text(const std::filesystem::path& log) {
  std::string text = test::read_file(log);
  if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
  return text;
}

// Splits on any run of white space, so leading blanks or line breaks in the answer do not affect
// the comparison.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(LlamaServerChat, GreedyAnswerRepeatsTheFavouredWord) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  // The order matters: a null pointer must be ruled out before it is dereferenced or made into a
  // path.
  if (!server || !*server || !std::filesystem::exists(server))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";

  test::TempDir dir;
  const auto model = test::write_tiny_llama_gguf(dir / "tiny.gguf");
  // Our own reader agrees with what the server will load.
  ASSERT_EQ(gguf_declared_context(model), 2048u);

  const auto free_port = free_loopback_port();
  ASSERT_TRUE(free_port) << free_port.message();
  const std::uint16_t port = *free_port;
  const auto log = dir / "server.log";
  // The context of 512 stays below the model's 2048. One slot, two threads and no GPU layers keep
  // the run small and independent of a graphics card.
  test::ServerGroup group({server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-c",
                     "512", "-np", "1", "-t", "2", "-ngl", "0"},
                    log);
  ASSERT_TRUE(group.started()) << "could not start " << server;

  httplib::Client client("127.0.0.1", port);
  // Short limits for the health polls, so that one stalled request cannot use up the 90 seconds.
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(5, 0);
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before each poll, so an early exit fails at once and with the log.
    ASSERT_TRUE(group.alive()) << "llama-server exited early:\n" << log_text(log);
    // No connection yet and any status other than 200 both mean "try again".
    if (auto res = client.Get("/health"); res && res->status == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "llama-server not ready in time:\n" << log_text(log);

  // The answer is not streamed, so the read limit has to cover the whole generation.
  client.set_read_timeout(60, 0);
  const std::string request =
      R"({"messages":[{"role":"user","content":"Salut, comment vas-tu ?"}],)"
      R"("temperature":0,"max_tokens":4,"stream":false})";
  auto res = client.Post("/v1/chat/completions", request, "application/json");
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error()) << "\n" << log_text(log);
  ASSERT_EQ(res->status, 200) << res->body;

  auto body = json::parse(res->body);
  ASSERT_TRUE(body.ok()) << body.message() << "\n" << res->body;
  const json::Value* choices = body->get("choices");
  // Each condition guards the next, and front() below needs an array that is not empty.
  ASSERT_TRUE(choices && choices->is_array() && !choices->as_array().empty()) << res->body;
  const json::Value& choice = choices->as_array().front();
  const json::Value* message = choice.get("message");
  ASSERT_TRUE(message) << res->body;
  const std::string* content = message->get_string("content");
  ASSERT_TRUE(content) << res->body;
  // max_tokens is 4 and four words are expected, so each generated token has to be one whole
  // "bonjour".
  EXPECT_EQ(words_of(*content), std::vector<std::string>(4, "bonjour")) << "content: \"" << *content << "\"";
  const std::string* finish = choice.get_string("finish_reason");
  ASSERT_TRUE(finish) << res->body;
  // "length" means that the token limit ended the answer, not a stop token.
  EXPECT_EQ(*finish, "length");

  // Called here as well so that a surviving process fails the test.
  EXPECT_TRUE(group.stop()) << "a process of the server group survived the kill";
}

}  // namespace
}  // namespace mvd::models
