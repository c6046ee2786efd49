// The plain loopback exchanges against a raw server that writes canned
// bytes and then closes or stalls, both variants over one table; the chat
// completion thread joined, and left behind on a peer that never answers.
#include "models/calibration/loopback_exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/scripted_http_peer.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/raw_tcp_server.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawTcpServer;

// A port on which nothing listens: bound once, then closed.
std::uint16_t closed_port() {
  auto port = free_loopback_port();
  EXPECT_TRUE(port.ok()) << port.message();
  // The failure is already recorded above; port 1 only lets the caller go on with a usable number.
  return port.ok() ? *port : 1;
}

// Gives no Content-Length, so the body of such a reply ends where the server closes the
// connection.
std::string ok_head(std::string_view status = "HTTP/1.1 200 OK") { return std::string(status) + "\r\nServer: raw\r\n\r\n"; }

// One canned reply and what the two variants must make of it. An answer of nullopt means no answer
// at all, while an empty string is an answer whose body is empty; the row with Content-Length 0
// depends on that difference.
struct Row {
  const char* name;
  std::string reply;  // empty: nothing listens
  RawTcpServer::After after;
  std::optional<std::string> exchange;  // loopback_exchange's answer
  std::optional<std::string> bench;     // bench_loopback_exchange's answer
};

std::vector<Row> rows() {
  const std::string error_body = R"({"error":{"code":400,"message":"the request exceeds the context"}})";
  // These 15 bytes go out under a head that declares 40, so the reader still waits for 25 more
  // when the peer falls silent.
  const std::string half = R"({"tokens":[1,2,)";
  // 65 MiB is 68157440 bytes after the head. Both variants must then give nothing rather than a
  // shortened body.
  std::string big = ok_head() + std::string((std::size_t{65} << 20), 'x');
  // The two variants differ in one row only, the 400: its body is an answer for the plain exchange
  // and nothing for the bench one. In the UTF-8 row the bytes FF and C3 are each replaced by
  // U+FFFD (EF BF BD), and the bracket after C3 is kept, since it is not a continuation byte. A
  // body cut short by silence is still returned, but a head without its blank line is not.
  return {
      {"nothing listens", "", RawTcpServer::After::Close, std::nullopt, std::nullopt},
      {"400 with a JSON error body",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(error_body.size()) + "\r\n\r\n" + error_body,
       RawTcpServer::After::Close, error_body, std::nullopt},
      {"200 head without a body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", RawTcpServer::After::Close, "", ""},
      {"no blank line before the close", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", RawTcpServer::After::Close,
       std::nullopt, std::nullopt},
      {"invalid UTF-8 in the body", ok_head() + "ab\xff\xc3(cd", RawTcpServer::After::Close, "ab\xEF\xBF\xBD\xEF\xBF\xBD(cd",
       "ab\xEF\xBF\xBD\xEF\xBF\xBD(cd"},
      {"HTTP/1.0 200", ok_head("HTTP/1.0 200 OK") + R"({"n_ctx":4096})", RawTcpServer::After::Close,
       R"({"n_ctx":4096})", R"({"n_ctx":4096})"},
      {"half a body, then silence", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + half, RawTcpServer::After::Stall,
       half, half},
      {"a 65 MiB answer", std::move(big), RawTcpServer::After::Close, std::nullopt, std::nullopt},
  };
}

TEST(LoopbackExchange, AnswersOfBothVariants) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    for (const bool bench : {false, true}) {
      SCOPED_TRACE(bench ? "bench_loopback_exchange" : "loopback_exchange");
      // A new server for each variant, so that no connection or recorded request carries over;
      // with an empty reply none is started and the port is a closed one.
      std::optional<RawTcpServer> server;
      if (!row.reply.empty()) server.emplace(row.reply, row.after);
      const std::uint16_t port = server ? server->port() : closed_port();
      // The bench variant waits 180 s for data: the stalled server lets go
      // after the silence instead, and what came is still the answer.
      std::thread release;
      if (server && bench && row.after == RawTcpServer::After::Stall)
        release = std::thread([&] {
          std::this_thread::sleep_for(1200ms);
          server->let_go();
        });
      const auto started = Clock::now();
      // The last argument of the plain variant is its time-out of 1 second, which the stalled row
      // runs into. The bench variant takes no such argument.
      const auto got = bench ? bench_loopback_exchange(port, "POST", "/tokenize", std::string(R"({"content":"x"})"))
                             : loopback_exchange(port, "POST", "/tokenize", std::string(R"({"content":"x"})"), 1);
      const auto took = Clock::now() - started;
      // The thread uses the server by reference and must end before the server is destroyed at the
      // end of this turn. A std::thread destroyed while still joinable would also terminate the
      // program.
      if (release.joinable()) release.join();
      EXPECT_EQ(got, bench ? row.bench : row.exchange);
      if (!server && !bench) {
        // Refused at once, not after the wait a long bound would allow.
        const auto asked = Clock::now();
        EXPECT_EQ(loopback_exchange(port, "POST", "/tokenize", std::string(R"({"content":"x"})"), 120), std::nullopt);
        // Half of the 120 second bound: a connect that waited for its time-out would overshoot
        // this limit, while a refusal stays far below it.
        EXPECT_LT(Clock::now() - asked, 60s) << "a refused connect answers at once";
      }
      if (server && row.after == RawTcpServer::After::Stall && !bench) {
        // The time-out is 1 second, with 100 ms left for clock differences. A shorter wait would
        // mean that the silence was taken for the end of the body. The bench run is left out
        // because the release thread ends its wait.
        EXPECT_GE(took, 900ms) << "the read time-out ended the wait";
      }
    }
  }
}

TEST(LoopbackExchange, GetHeadIsWrittenByteForByte) {
  RawTcpServer server("HTTP/1.1 200 OK\r\n\r\nok");
  EXPECT_EQ(loopback_exchange(server.port(), "GET", "/health", std::nullopt, 5), "ok");
  // Asserted before the request is read, since at(0) needs a recorded one.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(server.requests().at(0),
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n"
            "Content-Type: application/json\r\n\r\n");
}

TEST(LoopbackExchange, PostBodyArrivesWholeAfterTheHead) {
  // Larger than the socket buffers, so that the body takes many writes.
  std::string body = R"({"content":")" + std::string(3 << 20, 'a') + R"("})";
  // Marks the run of equal letters every 4093 bytes, so that a lost, doubled or swapped piece
  // shows. The letter depends on the offset: offset 0 gets 'b', offset 4093 gets 'o' because 4093
  // % 20 is 13. The first mark overwrites the opening brace, so the body is no longer JSON; the
  // exchange must send it unchanged all the same.
  for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('b' + i % 20);
  for (const bool bench : {false, true}) {
    RawTcpServer server("HTTP/1.1 200 OK\r\n\r\n{}");
    const auto got = bench ? bench_loopback_exchange(server.port(), "POST", "/tokenize", body)
                           : loopback_exchange(server.port(), "POST", "/tokenize", body, 5);
    EXPECT_EQ(got, "{}");
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    const std::string head = "POST /tokenize HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n";
    const std::string got_request = server.requests().at(0);
    EXPECT_EQ(got_request.size(), head.size() + body.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 3 MiB; the size
    // check before it tells whether bytes are missing.
    EXPECT_TRUE(got_request == head + body) << "the request differs from the head and the body in order";
  }
}

TEST(LoopbackExchange, ConnectToAFullBacklogIsBoundedByTheReadTimeOut) {
  // A listener that never accepts: once its queue is full, the kernel drops
  // further handshakes and a connect would retry for minutes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port lets bind pick a free one. getsockname then writes it back into the same
  // structure, which the fillers and the measured call use as their target.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 Linux queues a single finished connection, so the four fillers below are
  // more than enough to fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when its handshake is dropped; a blocking
    // filler would hang here itself. The result is ignored because some of these connects are
    // meant not to finish.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to take up the queue before the measured connect starts.
  std::this_thread::sleep_for(100ms);
  const auto started = Clock::now();
  const auto got = loopback_exchange(ntohs(a.sin_port), "GET", "/health", std::nullopt, 1);
  const auto took = Clock::now() - started;
  EXPECT_EQ(got, std::nullopt);
  EXPECT_LT(took, 10s) << "the connect waited past its bound";
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(ChatCompletionThread, JoinedWithItsAnswer) {
  const std::string answer = R"({"choices":[{"message":{"content":"bonjour"}}]})";
  RawTcpServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + answer);
  const std::string request = R"({"messages":[{"role":"user","content":"Salut"}],"max_tokens":4})";
  // The request is on its way once this returns; the handle is then used to wait for the answer
  // and to take it.
  auto thread = chat_completion_thread(request, server.port(), 5);
  EXPECT_TRUE(thread.wait_for(5s));
  EXPECT_EQ(thread.join(), answer);
  ASSERT_TRUE(server.wait_for_requests(1, 1s));
  const std::string got = server.requests().at(0);
  EXPECT_TRUE(got.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << got;
  // The body must follow the blank line unchanged and be the last thing sent.
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + request)) << got;
}

TEST(ChatCompletionThread, CallerLeavesAPeerThatNeverAnswers) {
  // Held in an optional so that the test can destroy the peer, and with it the connection, at a
  // chosen moment further down.
  std::optional<test::ScriptedHttpPeer> peer(std::in_place);
  peer->push(test::PeerReply::silence());
  // Declared outside the block: the shared future keeps the result reachable after the thread
  // handle is gone.
  std::shared_future<std::optional<std::string>> result;
  {
    // The 60 second bound lies well beyond the waits of this test, so the thread ends because the
    // peer closes and not through its own time-out.
    auto thread = chat_completion_thread(R"({"messages":[]})", peer->port(), 60);
    result = thread.result();
    // Once the request has arrived, the thread is known to be waiting for an answer; leaving
    // earlier could test a thread that had not yet connected.
    ASSERT_TRUE(peer->wait_for_requests(1, 5s));
    EXPECT_FALSE(thread.wait_for(200ms)) << "the peer has not answered yet";
    const auto left_at = Clock::now();
    thread.leave();
    EXPECT_LT(Clock::now() - left_at, 30s) << "the caller waited for the silent peer";
  }  // the handle goes; the thread goes on alone
  // Still pending: leaving frees the caller but does not cancel the exchange.
  EXPECT_NE(result.wait_for(100ms), std::future_status::ready);
  peer.reset();  // closes the silent connection
  // Asserted first, because get() would block without limit on a result that never comes.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the thread did not end when the peer closed";
  EXPECT_EQ(result.get(), std::nullopt) << "no head came";
}

}  // namespace
}  // namespace mvd
