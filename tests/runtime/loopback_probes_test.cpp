// The probes against a raw loopback peer that answers canned bytes, so the
// status line, the first receive and the reply's shape are under the test's
// control; the waits with their early ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/run_time_jobs.hpp"
#include "platform/process.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and answers each with the pieces given
// (a pause between them), then holds the connection `hold` before closing.
class CannedPeer {
 public:
  // Binds to port 0, so the system picks a free port, and reads the number back with getsockname.
  // The socket listens before the constructor returns, so a probe can connect at once. The thread
  // starts last, when the descriptor and port it relies on are set.
  CannedPeer(std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms,
             std::chrono::milliseconds hold = 0ms)
      : pieces_(std::move(pieces)), pause_(pause), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a blocked accept, which then fails and ends serve. The join waits for a
  // connection still being served, its hold included, so the members outlive the thread.
  ~CannedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Read under the lock because the serving thread writes it. It is empty until a request has
  // arrived, which the tests use as proof that no probe was sent.
  std::string last_request() {
    std::lock_guard lock(m_);
    return request_;
  }

 private:
  // Serves one connection at a time, and ends when accept fails.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // A request may arrive in several parts, so reading goes on to the blank line that ends its
      // headers, or until the client closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Stored before the answer goes out, so a client that has its reply finds its request
        // recorded.
        std::lock_guard lock(m_);
        request_ = req;
      }
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // No pause before the first piece: it leaves at once, and the pause splits it from the
        // next so that they arrive as separate receives.
        if (i) std::this_thread::sleep_for(pause_);
        (void)!::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
      }
      // The client has the whole answer but sees no end of the connection until this is over.
      std::this_thread::sleep_for(hold_);
      ::close(c);
    }
  }
  std::vector<std::string> pieces_;
  std::chrono::milliseconds pause_, hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string request_;
  std::thread thread_;
};

// A complete reply with the right Content-Length, for the rows where the body is what matters.
std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(FreeLoopbackPort, GivesABindablePort) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.ok()) << port.message();
  EXPECT_GT(*port, 0);
  // Below the ephemeral range, where no outgoing connection can take it
  // before the server binds it.
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  const std::string range((std::istreambuf_iterator<char>(range_file)), std::istreambuf_iterator<char>());
  const auto [low, high] = ephemeral_port_range(range);
  // Checked where the ephemeral range leaves some room above 10000. With a low end of 32768, for
  // instance, the port must lie from 10000 to 32767.
  if (low > 10100) {
    EXPECT_GE(*port, 10000);
    EXPECT_LT(*port, low);
  }
  // Nothing holds it after the return: it can be bound at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(FreeLoopbackPort, ReadsTheEphemeralRange) {
  struct Case {
    const char* text;
    std::uint16_t low, high;
  };
  // Two rising numbers are taken as they are, with a tab or a space between them. No text, a
  // single number, a reversed pair or words give 32768 to 60999 instead.
  for (const Case& c : {Case{"32768\t60999\n", 32768, 60999}, Case{"1024 65535", 1024, 65535},
                        Case{"", 32768, 60999}, Case{"40000", 32768, 60999}, Case{"50000 40000", 32768, 60999},
                        Case{"x y", 32768, 60999}}) {
    const auto [low, high] = ephemeral_port_range(c.text);
    EXPECT_EQ(low, c.low) << c.text;
    EXPECT_EQ(high, c.high) << c.text;
  }
}

TEST(ProbeReady, LooksOnlyAtTheFirstReceive) {
  {
    CannedPeer ok({"HTTP/1.1 200 OK\r\n\r\n{}"});
    EXPECT_TRUE(probe_ready(ok.port()));
    // The request is fixed to the byte: 25 for the request line, 17 for Host, 19 for Connection
    // and 2 for the blank line make the 63 checked next.
    EXPECT_EQ(ok.last_request(), "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.last_request().size(), 63u);
  }
  // HTTP/1.0 counts as well as 1.1, but the HTTP/2 status line below does not.
  CannedPeer old({"HTTP/1.0 200 OK\r\n\r\n"});
  EXPECT_TRUE(probe_ready(old.port()));
  CannedPeer busy({"HTTP/1.1 503 Service Unavailable\r\n\r\n"});
  EXPECT_FALSE(probe_ready(busy.port()));
  CannedPeer h2({"HTTP/2 200\r\n\r\n"});
  EXPECT_FALSE(probe_ready(h2.port()));
  // The first piece has 10 bytes, while "HTTP/1.1 200" needs 12. The rest comes 100 ms later and
  // is not waited for.
  CannedPeer split({"HTTP/1.1 2", "00 OK\r\n\r\n"}, 100ms);
  EXPECT_FALSE(probe_ready(split.port())) << "a first segment shorter than 12 bytes fails";
  auto closed = free_loopback_port();
  EXPECT_FALSE(probe_ready(*closed));
}

TEST(ProbeProps, TheFirstNCtxOfAValidReplyDecides) {
  struct Case {
    std::string body;
    std::optional<std::uint32_t> expect;
  };
  // The number is read from the text, not from parsed JSON: "4096abc" gives 4096 although the body
  // is malformed. A negative, zero, quoted or too large number gives nothing, and neither does
  // 256. A byte that is not UTF-8 spoils the whole reply, even after a good number.
  const Case cases[] = {
      {R"({"default_generation_settings":{"n_ctx": 4096}})", 4096u},
      {R"({"n_ctx":256})", std::nullopt},
      {R"({"n_ctx":4096abc})", 4096u},
      {R"({"n_ctx":-1})", std::nullopt},
      {R"({"n_ctx":12345678901})", std::nullopt},
      {R"({"n_ctx":0})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"({"n_ctx":"4096"})", std::nullopt},
      {"{\"n_ctx\":4096,\"x\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    CannedPeer peer({reply(c.body)});
    EXPECT_EQ(probe_props_n_ctx(peer.port()), c.expect) << c.body;
  }
  // The reply is complete by its Content-Length, but the connection stays open for 1.5 seconds,
  // and the probe counts a reply when it is closed in time.
  CannedPeer slow({reply(R"({"n_ctx":4096})")}, 0ms, 1500ms);
  EXPECT_EQ(probe_props_n_ctx(slow.port()), std::nullopt) << "a reply never closed does not count";
}

TEST(ProbeSlots, ReadsBothShapesOfNextToken) {
  struct Case {
    std::string body;
    SlotsState state;
    std::uint64_t prompt, processed, decoded;
  };
  // An empty list is idle, but an object or no body is unread. A slot is busy when is_processing
  // is the literal true, not "true" or 1. Counts of the wrong type or below zero read as 0 and
  // leave the slot busy. Of the two busy slots with prompts of 100 and 300 the second is reported,
  // with the 7 from the first entry of its next_token list.
  const Case cases[] = {
      {"[]", SlotsState::Idle, 0, 0, 0},
      {"{}", SlotsState::Unread, 0, 0, 0},
      {"", SlotsState::Unread, 0, 0, 0},
      {R"([{"is_processing":false,"n_prompt_tokens":9}])", SlotsState::Idle, 0, 0, 0},
      {R"([{"is_processing":true,"n_prompt_tokens":100},{"is_processing":true,"n_prompt_tokens":300,)"
       R"("n_prompt_tokens_processed":250,"next_token":[{"n_decoded":7},{"n_decoded":"x"}]}])",
       SlotsState::Busy, 300, 250, 7},
      {R"([{"is_processing":true,"next_token":{"n_decoded":12,"has_next_token":true}}])", SlotsState::Busy, 0, 0, 12},
      {R"([{"is_processing":true,"n_prompt_tokens":1.5}])", SlotsState::Busy, 0, 0, 0},
      {R"([{"is_processing":"true"},{"is_processing":1},7])", SlotsState::Idle, 0, 0, 0},
      {R"([{"is_processing":true,"n_prompt_tokens":-4,"next_token":[{"n_decoded":-1}]}])", SlotsState::Busy, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CannedPeer peer({reply(c.body)});
    const auto s = probe_slots(peer.port());
    EXPECT_EQ(s.state, c.state) << c.body;
    EXPECT_EQ(s.prompt, c.prompt) << c.body;
    EXPECT_EQ(s.processed, c.processed) << c.body;
    EXPECT_EQ(s.decoded, c.decoded) << c.body;
  }
  // The body counts whatever the status line says, up to a second blank line.
  CannedPeer odd({"HTTP/1.1 500 Oops\r\n\r\n[]\r\n\r\ntrailing"});
  EXPECT_EQ(probe_slots(odd.port()).state, SlotsState::Idle);
  // Nothing listens on this port, and a failed connection is unread, not idle.
  EXPECT_EQ(probe_slots(*free_loopback_port()).state, SlotsState::Unread);
}

TEST(WaitReady, ADeadlineOfZeroTimesOutBeforeAnyProbe) {
  // This peer would answer ready at the first probe, so the timeout and the empty request show
  // that the deadline is looked at before probing.
  CannedPeer peer({"HTTP/1.1 200 OK\r\n\r\n"});
  EXPECT_EQ(wait_ready(peer.port(), 0), ReadyWait::TimedOut);
  EXPECT_EQ(peer.last_request(), "");
  EXPECT_EQ(wait_ready(peer.port(), 5), ReadyWait::Ready);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_ready(*free_loopback_port(), 1), ReadyWait::TimedOut);
  // A loose bound for a wait of one second: it catches a wait that does not end, not a slow one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the deadline was not kept";
}

TEST_F(RuntimeTest, WaitWhileRunningEndsWhenTheServerExitsOrAStopIsRaised) {
  // Nobody listens on this port, so the wait cannot end by becoming ready.
  const auto port = *free_loopback_port();
  const auto i = add_instance((data / "w.gguf").string(), InstanceState::starting, "inst-w", port);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The delay lets the wait begin first, so the exit is noticed in the middle of it.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    kill_entry(i);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_ready_while_running(port, 30, cancel, port), ReadyWait::Ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s) << "not ended by the exit";
  killer.join();

  // A fresh instance, since the first one is dead and would end the following waits by itself.
  const auto port2 = *free_loopback_port();
  add_instance((data / "w2.gguf").string(), InstanceState::starting, "inst-w2", port2);
  // The last argument is the port by which the instance is looked up. None has port 1, so the wait
  // ends although the instance on port2 is alive.
  EXPECT_EQ(wait_ready_while_running(port2, 30, cancel, 1), ReadyWait::Ended) << "no instance on that port";
  cancel->store(true);
  EXPECT_EQ(wait_ready_while_running(port2, 30, cancel, port2), ReadyWait::Ended);
  // Lowered again so that the next result can come from the runtime-wide stop alone, which gives
  // Stopped where the instance's own flag gave Ended.
  cancel->store(false);
  raise_runtime_stop_requested();
  EXPECT_EQ(wait_ready_while_running(port2, 30, cancel, port2), ReadyWait::Stopped);
  // The request holds for the whole process and would stop the waits that follow.
  clear_runtime_stop_requested();
  // The probed port and the looked-up port differ here: readiness comes from this peer, the
  // running instance from port2.
  CannedPeer ready({"HTTP/1.1 200 OK\r\n\r\n"});
  EXPECT_EQ(wait_ready_while_running(ready.port(), 30, cancel, port2), ReadyWait::Ready);
}

}  // namespace
}  // namespace mvd

namespace mvd {
namespace {

// The application's exit cannot be undone inside one process, so a child
// run of this test binary raises it and reports what the waits gave.
TEST(WaitReady, TheApplicationsExitEndsTheWaitsWithoutAProbe) {
  // True in the child alone, which gets the variable from the parent part below. This branch
  // leaves the process and does not return to the test runner.
  if (std::getenv("MVD_PROBE_TEST_CLOSING")) {
    CannedPeer ready({"HTTP/1.1 200 OK\r\n\r\n"});
    raise_app_closing();
    const auto ended = wait_ready(ready.port(), 30);
    // Raised on top of the exit: the first wait reports 2 and the second 1, so a stop request
    // takes precedence over the closing application.
    raise_runtime_stop_requested();
    const auto stopped = wait_ready(ready.port(), 30);
    std::printf("waits=%d,%d probes=%zu\n", static_cast<int>(ended), static_cast<int>(stopped),
                ready.last_request().size());
    // _Exit does not flush stdio, so the line the parent looks for must be pushed out by hand. It
    // also skips destructors.
    std::fflush(stdout);
    std::_Exit(0);
  }
  platform::ProcessSpec child;
  child.program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter keeps the child to this one test.
  child.args = {"--gtest_filter=WaitReady.TheApplicationsExitEndsTheWaitsWithoutAProbe"};
  child.env_set = {{"MVD_PROBE_TEST_CLOSING", "1"}};
  // The child gets 20 seconds while each of its waits has a deadline of 30, so a wait that ran to
  // its deadline would fail the test.
  const auto run = platform::run_bounded(child, 20s);
  ASSERT_TRUE(run.started);
  EXPECT_NE(run.out.find("waits=2,1 probes=0\n"), std::string::npos) << run.out << run.err;
}

}  // namespace
}  // namespace mvd
