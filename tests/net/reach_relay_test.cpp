#include "net/reach_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_address_policy.hpp"

namespace mvd::net {
namespace {

// Echoes what it reads on one loopback address until the client ends its
// sending, then ends its own; counts the connections it took.
class EchoService {
 public:
  explicit EchoService(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        char buf[4096];
        for (;;) {
          pollfd in{c, POLLIN, 0};
          if (::poll(&in, 1, 5000) <= 0) break;
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A SOCKS5 client of the relay, as the tabs' network process speaks it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Client() { ::close(fd_); }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly n bytes, or what came before the end.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Greeting and login; the login's status byte (0 accepted), or -1.
  int login(const std::string& user, const std::string& password) {
    if (!connected_ || !send(std::string("\x05\x02\x00\x02", 4))) return -1;
    if (read(2) != std::string("\x05\x02", 2)) return -1;
    std::string auth = "\x01";
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    if (!send(auth)) return -1;
    const std::string status = read(2);
    return status.size() == 2 ? static_cast<unsigned char>(status[1]) : -1;
  }
  // A CONNECT to a name; the reply code, or -1.
  int connect_name(const std::string& host, std::uint16_t port) {
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    if (!send(request)) return -1;
    const std::string answer = read(10);
    return answer.size() == 10 ? static_cast<unsigned char>(answer[1]) : -1;
  }
  // A CONNECT to an IPv4 address; the reply code, or -1.
  int connect_v4(const char* address, std::uint16_t port) {
    std::string request("\x05\x01\x00\x01", 4);
    in_addr a{};
    ::inet_pton(AF_INET, address, &a);
    request.append(reinterpret_cast<const char*>(&a), 4);
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    if (!send(request)) return -1;
    const std::string answer = read(10);
    return answer.size() == 10 ? static_cast<unsigned char>(answer[1]) : -1;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The secret of a proxy address "socks5://<account>:<secret>@127.0.0.1:<port>".
std::string secret_of(const std::string& uri) {
  const auto colon = uri.find(':', std::strlen("socks5://"));
  return uri.substr(colon + 1, uri.find('@') - colon - 1);
}

struct RelayFixture : ::testing::Test {
  test::TestAddressPolicy names;
  std::unique_ptr<ReachRelay> relay;
  std::string secret;
  void SetUp() override {
    auto started = ReachRelay::start(names.policy());
    ASSERT_TRUE(started.ok()) << started.message();
    relay = std::move(started).value();
    secret = secret_of(relay->proxy_uri("tabs-1"));
    ASSERT_EQ(secret.size(), 32u);
  }
};

TEST_F(RelayFixture, RelaysBothWaysToAPublicNameAtTheAddressItJudged) {
  EchoService echo("127.0.0.2");  // public for this policy
  names.answer("site.example", {{"127.0.0.2"}, {"127.0.0.1"}});
  Client c(relay->port());
  ASSERT_EQ(c.login("tabs-1", secret), 0);
  ASSERT_EQ(c.connect_name("Site.Example.", echo.port()), 0);
  // Larger than one buffer of the relay, both ways at once.
  const std::string sent(300 * 1024, 'x');
  std::thread writer([&] {
    c.send(sent);
    c.end_sending();
  });
  const std::string back = c.read(sent.size() + 1);
  writer.join();
  EXPECT_EQ(back.size(), sent.size());  // and then the end the service passed on
  EXPECT_EQ(back, sent);
  EXPECT_EQ(names.lookups(), 1);        // judged once, reached at what was judged
  EXPECT_EQ(relay->last_failure("tabs-1", "site.example"), RelayFailure::None);
}

TEST_F(RelayFixture, AnAddressThatRefusesIsPassedOverForTheNextOne) {
  EchoService echo("127.0.0.2");
  names.answer("two.example", {{"127.0.0.3", "127.0.0.2"}});  // nothing listens on the first
  names.answer("none.example", {{"127.0.0.3"}});
  Client c(relay->port());
  ASSERT_EQ(c.login("tabs-1", secret), 0);
  ASSERT_EQ(c.connect_name("two.example", echo.port()), 0);
  ASSERT_TRUE(c.send("ping"));
  EXPECT_EQ(c.read(4), "ping");
  Client d(relay->port());
  ASSERT_EQ(d.login("tabs-1", secret), 0);
  EXPECT_EQ(d.connect_name("none.example", echo.port()), 0x05);  // connection refused, said as such
}

TEST_F(RelayFixture, RefusesWhatReachesThisMachineOrALocalNetwork) {
  EchoService local("127.0.0.1");
  names.answer("svc.example", {{"127.0.0.1"}});
  names.answer("mixed.example", {{"127.0.0.2", "127.0.0.1"}});
  struct Case {
    const char* host;  // nullptr: the IPv4 address below
    const char* address;
    int code;
    RelayFailure failure;
  };
  const Case cases[] = {
      {"svc.example", nullptr, 0x02, RelayFailure::Refused},    // a name that resolves here
      {"mixed.example", nullptr, 0x02, RelayFailure::Refused},  // one of its addresses is local
      {"localhost", nullptr, 0x02, RelayFailure::Refused},
      {"sub.localhost.", nullptr, 0x02, RelayFailure::Refused},
      {"[::ffff:127.0.0.1]", nullptr, 0x02, RelayFailure::Refused},
      {nullptr, "127.0.0.1", 0x02, RelayFailure::Refused},
      {nullptr, "0.0.0.0", 0x02, RelayFailure::Refused},
      {"nowhere.example", nullptr, 0x04, RelayFailure::NameNotFound},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host ? k.host : k.address);
    Client c(relay->port());
    ASSERT_EQ(c.login("tabs-1", secret), 0);
    EXPECT_EQ(k.host ? c.connect_name(k.host, local.port()) : c.connect_v4(k.address, local.port()), k.code);
    EXPECT_EQ(relay->last_failure("tabs-1", k.host ? k.host : k.address), k.failure);
  }
  EXPECT_EQ(local.connections(), 0);
}

TEST_F(RelayFixture, OnlyTheTabsThatKnowTheSecretAreRelayed) {
  EchoService echo("127.0.0.2");
  names.answer("site.example", {{"127.0.0.2"}});
  {
    Client c(relay->port());
    EXPECT_EQ(c.login("tabs-1", std::string(32, '0')), 1);
    EXPECT_EQ(c.connect_name("site.example", echo.port()), -1);  // the relay has closed
  }
  {
    Client c(relay->port());  // no login offered
    ASSERT_TRUE(c.send(std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(c.read(2), std::string("\x05\xFF", 2));
  }
  EXPECT_EQ(echo.connections(), 0);
  EXPECT_EQ(names.lookups(), 0);
}

TEST_F(RelayFixture, ATabsOwnLocalHostIsReachedAndAnOwnPublicHostNeverTurnsLocal) {
  EchoService local("127.0.0.1");
  EchoService echo("127.0.0.2");
  names.answer("dev.example", {{"127.0.0.1"}});
  names.answer("localhost", {{"127.0.0.1"}});
  // Public when the tab opened it, this machine a moment later.
  names.answer("rebind.example", {{"127.0.0.2"}, {"127.0.0.1"}});
  relay->set_own_hosts("tabs-1", {"dev.example", "localhost", "rebind.example"});
  const auto reach = [&](const std::string& account, const std::string& host, std::uint16_t port) {
    Client c(relay->port());
    if (c.login(account, secret) != 0) return -1;
    return c.connect_name(host, port);
  };
  EXPECT_EQ(reach("tabs-1", "dev.example", local.port()), 0);
  EXPECT_EQ(reach("tabs-1", "localhost", local.port()), 0);
  EXPECT_EQ(reach("tabs-1", "rebind.example", echo.port()), 0);
  EXPECT_EQ(reach("tabs-1", "rebind.example", local.port()), 0x02);
  // Another set of tabs has pages of its own, not these.
  EXPECT_EQ(reach("tabs-2", "dev.example", local.port()), 0x02);
  // A host no tab shows any more is judged like any other.
  relay->set_own_hosts("tabs-1", {"localhost"});
  EXPECT_EQ(reach("tabs-1", "dev.example", local.port()), 0x02);
  for (int i = 0; i < 100 && local.connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(local.connections(), 2);
}

// Pages of other hosts share a profile's relay with the tab that shows a
// local page: what they send there is not passed on, WebSockets included.
TEST_F(RelayFixture, ATabsOwnLocalHostTakesRequestsOfItsOwnOriginOnly) {
  EchoService local("127.0.0.1");
  names.answer("dev.example", {{"127.0.0.1"}});
  relay->set_own_hosts("tabs-1", {"dev.example", "site.example"});
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: dev.example\r\nUpgrade: websocket\r\n";
  struct Case {
    std::string head;
    bool passed;
  };
  const Case cases[] = {
      {upgrade + "Origin: http://site.example\r\n\r\n", false},
      {upgrade + "origin:   http://DEV.example:8080\r\n\r\n", true},  // its own host, another port
      {upgrade + "Origin: null\r\n\r\n", false},                      // a sandboxed frame
      {upgrade + "\r\n", true},                                          // a navigation names no origin
      {std::string("\x16\x03\x01\x00\x05hello", 10), true},          // TLS shows none
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    Client c(relay->port());
    ASSERT_EQ(c.login("tabs-1", secret), 0);
    ASSERT_EQ(c.connect_name("dev.example", local.port()), 0);
    ASSERT_TRUE(c.send(k.head));
    EXPECT_EQ(c.read(k.head.size()), k.passed ? k.head : "");
    EXPECT_EQ(relay->last_failure("tabs-1", "dev.example"),
              k.passed ? RelayFailure::None : RelayFailure::Refused);
  }
}

}  // namespace
}  // namespace mvd::net
