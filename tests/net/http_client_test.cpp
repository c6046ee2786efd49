// The kept-connection client against cpp-httplib, which keeps connections
// alive: requests in a row share one connection (the plain request opens a
// new one each time), an exchange cut by its time-out is not reused, and a
// second peer gets a connection of its own.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "support/scoped_env.hpp"

namespace mvd::net {
namespace {

using namespace std::chrono_literals;

// An echo server on loopback that notes the source port of each request. Requests sent over one
// TCP connection show the same remote port, so comparing entries of ports_ tells a reused
// connection from a new one.
class KeptAlivePeer {
 public:
  KeptAlivePeer() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while ports() is called from the test's thread. The
        // inner block releases the lock before the sleep, so a slow request never holds up
        // ports().
        std::lock_guard lock(mutex_);
        ports_.push_back(req.remote_port);
      }
      // The port is recorded before this wait, so an exchange the client abandons is still
      // counted. 600 ms outlasts the 200 ms total time-out that the second test sets.
      if (req.body == "slow") std::this_thread::sleep_for(600ms);
      res.set_content(req.body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so url() is valid as soon as the constructor
    // returns. The loop below holds the constructor until the server is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~KeptAlivePeer() {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  std::vector<int> ports() {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> ports_;
};

HttpRequest post(const std::string& url, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.total_timeout = 2s;
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) env.unset(v);
  }
  test::ScopedEnv env;
};

TEST_F(HttpClientTest, RequestsInARowShareOneConnection) {
  KeptAlivePeer peer;
  HttpClient client;
  ASSERT_TRUE(client.ok());
  for (const char* body : {"un", "deux", "trois"}) {
    auto answer = client.request(post(peer.url(), body));
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http_request(post(peer.url(), "seul")).ok());
  const auto ports = peer.ports();
  // Three client requests give entries 0 to 2 and two plain ones give entries 3 and 4.
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_NE(ports[3], ports[0]) << "a plain request keeps nothing";
  EXPECT_NE(ports[4], ports[3]);
}

TEST_F(HttpClientTest, ACutExchangeIsNotReusedAndAnotherPeerGetsItsOwnConnection) {
  KeptAlivePeer peer, other;
  HttpClient client;
  ASSERT_TRUE(client.request(post(peer.url(), "un")).ok());
  HttpRequest slow = post(peer.url(), "slow");
  slow.total_timeout = 200ms;
  auto cut = client.request(slow);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, HttpFailure::TimedOut);
  auto after = client.request(post(peer.url(), "deux"));
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(after->body, "deux") << "the late answer of the cut exchange was read as this one's";
  auto elsewhere = client.request(post(other.url(), "trois"));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.message();
  EXPECT_EQ(elsewhere->body, "trois");
  const auto ports = peer.ports();
  // The entries are "un", "slow" and "deux"; "trois" went to the other peer. The slow request
  // reused the first connection, and its time-out forced a new one for "deux".
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_NE(ports[2], ports[1]);
  // The client's refusals come before any connection, as the plain request's.
  EXPECT_EQ(client.request(post("ftp://127.0.0.1/x", "")).error().kind, HttpFailure::Refused);
}

}  // namespace
}  // namespace mvd::net
