#include "net/reach_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/another_user.hpp"
#include "support/child_run.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"
#include "support/test_address_policy.hpp"

namespace mvd::net {
namespace {

// Echoes what it reads on one loopback address until the client ends its
// sending, then ends its own, on each connection at once; counts the
// connections it took.
class EchoService {
 public:
  // On `port` when given, else on one of its own.
  explicit EchoService(const char* address, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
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
        served_.emplace_back([this, c] {
          char buf[4096];
          while (!stop_) {
            pollfd in{c, POLLIN, 0};
            const int ready = ::poll(&in, 1, 50);
            if (ready == 0) continue;
            if (ready < 0) break;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoService() {
    stop_ = true;
    thread_.join();
    for (auto& t : served_) t.join();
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
  std::vector<std::thread> served_;  // the accepting thread's alone
};

// A SOCKS5 client of the relay, as the tabs' network process speaks it.
class Client {
 public:
  // `bound`: the longest wait for an answer, only against a hang.
  explicit Client(std::uint16_t port, int bound_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const timeval wait{bound_seconds, 0};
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
  int fd() const { return fd_; }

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

OwnOrigins opened(std::initializer_list<std::string> addresses) {
  OwnOrigins o;
  for (const auto& a : addresses) o.opened.insert(*tab_origin(a));
  return o;
}

std::string origin_of(const char* host, std::uint16_t port) { return "http://" + std::string(host) + ":" + std::to_string(port) + "/"; }

TEST_F(RelayFixture, ATabsOwnLocalHostIsReachedAndAnOwnPublicHostNeverTurnsLocal) {
  EchoService local("127.0.0.1");
  EchoService echo("127.0.0.2");
  names.answer("dev.example", {{"127.0.0.1"}});
  names.answer("localhost", {{"127.0.0.1"}});
  // Public when the tab opened it, this machine a moment later.
  names.answer("rebind.example", {{"127.0.0.2"}, {"127.0.0.1"}});
  relay->set_own_origins("tabs-1", opened({origin_of("dev.example", local.port()), origin_of("localhost", local.port()),
                                           origin_of("rebind.example", echo.port()),
                                           origin_of("rebind.example", local.port())}));
  const auto reach = [&](const std::string& account, const std::string& host, std::uint16_t port) {
    Client c(relay->port());
    if (c.login(account, secret) != 0) return -1;
    return c.connect_name(host, port);
  };
  EXPECT_EQ(reach("tabs-1", "dev.example", local.port()), 0);
  EXPECT_EQ(reach("tabs-1", "localhost", local.port()), 0);
  EXPECT_EQ(reach("tabs-1", "rebind.example", echo.port()), 0);
  // Its first answer holds: the public address, where nothing listens on that port.
  EXPECT_EQ(reach("tabs-1", "rebind.example", local.port()), 0x05);
  // Another set of tabs has pages of its own, not these.
  EXPECT_EQ(reach("tabs-2", "dev.example", local.port()), 0x02);
  // A host no tab shows any more is judged like any other.
  relay->set_own_origins("tabs-1", opened({origin_of("localhost", local.port())}));
  EXPECT_EQ(reach("tabs-1", "dev.example", local.port()), 0x02);
  for (int i = 0; i < 100 && local.connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(local.connections(), 2);
}

// Pages of other origins share a profile's relay with the tab that shows a
// local page: what they send there is not passed on, WebSockets included.
TEST_F(RelayFixture, ATabsOwnLocalHostTakesRequestsOfItsOwnOriginOnly) {
  EchoService local("127.0.0.1");
  names.answer("dev.example", {{"127.0.0.1"}});
  relay->set_own_origins("tabs-1", opened({origin_of("dev.example", local.port()), "http://site.example/"}));
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: dev.example\r\nUpgrade: websocket\r\n";
  struct Case {
    std::string head;
    bool passed;
  };
  const Case cases[] = {
      {upgrade + "Origin: http://site.example\r\n\r\n", false},
      {upgrade + "origin:   http://DEV.example:" + std::to_string(local.port()) + "\r\n\r\n", true},  // its own origin
      {upgrade + "Origin: http://dev.example:8080\r\n\r\n", false},  // its own host, another port
      {upgrade + "Origin: null\r\n\r\n", false},                       // a sandboxed frame
      {upgrade + "\r\n", true},                                           // a navigation names no origin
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
  // TLS shows no origin and goes, to an https origin only.
  const std::string hello("\x16\x03\x01\x00\x05hello", 10);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https origin" : "http origin");
    if (tls) relay->set_own_origins("tabs-1", opened({"https://dev.example:" + std::to_string(local.port()) + "/"}));
    Client c(relay->port());
    ASSERT_EQ(c.login("tabs-1", secret), 0);
    ASSERT_EQ(c.connect_name("dev.example", local.port()), 0);
    ASSERT_TRUE(c.send(hello));
    EXPECT_EQ(c.read(hello.size()), tls ? hello : "");
  }
}

// The reproductions of the tabs' reach, each through a real relay and a
// real service on this machine that must not hear a byte.
TEST_F(RelayFixture, AnOwnHostWithAMixedAnswerNeverFallsThroughToThisMachine) {
  EchoService local("127.0.0.1");
  // A public address where nothing listens on that port, then this machine.
  names.answer("evil.example", {{"127.0.0.3", "127.0.0.1"}});
  relay->set_own_origins("tabs-1", opened({origin_of("evil.example", local.port())}));
  Client c(relay->port());
  ASSERT_EQ(c.login("tabs-1", secret), 0);
  EXPECT_EQ(c.connect_name("evil.example", local.port()), 0x02);
  EXPECT_EQ(relay->last_failure("tabs-1", "evil.example"), RelayFailure::Refused);
  EXPECT_EQ(local.connections(), 0);
}

TEST_F(RelayFixture, AHostAPageSentTheTabToStaysPublicWhenItsNameTurnsLocal) {
  EchoService local("127.0.0.1");
  EchoService site("127.0.0.2", local.port());  // the same port, on a public address
  ASSERT_NE(site.port(), 0);
  names.answer("rebind.example", {{"127.0.0.2"}, {"127.0.0.1"}});
  // A public page sends its tab there (a link, location.href or a 302): the
  // navigation's connection is judged while the host is nobody's page yet.
  relay->set_own_origins("tabs-1", opened({"http://start.example/"}));
  {
    Client c(relay->port());
    ASSERT_EQ(c.login("tabs-1", secret), 0);
    ASSERT_EQ(c.connect_name("rebind.example", local.port()), 0);
  }
  // Its page loaded; the name now answers this machine.
  OwnOrigins shown;
  shown.shown.insert(*tab_origin(origin_of("rebind.example", local.port())));
  relay->set_own_origins("tabs-1", shown);
  Client c(relay->port());
  ASSERT_EQ(c.login("tabs-1", secret), 0);
  ASSERT_EQ(c.connect_name("rebind.example", local.port()), 0);
  ASSERT_TRUE(c.send("GET /secret HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read(24), "GET /secret HTTP/1.1\r\n\r\n");  // from the public site
  EXPECT_EQ(local.connections(), 0);
  EXPECT_EQ(site.connections(), 2);
  EXPECT_EQ(names.lookups(), 1);
}

TEST_F(RelayFixture, APageOnThisMachineReachesItsOwnPortOnly) {
  EchoService page("127.0.0.1");
  EchoService model("127.0.0.1");  // a local model server on another port
  relay->set_own_origins("tabs-1", opened({origin_of("127.0.0.1", page.port())}));
  Client own(relay->port());
  ASSERT_EQ(own.login("tabs-1", secret), 0);
  EXPECT_EQ(own.connect_v4("127.0.0.1", page.port()), 0);
  Client other(relay->port());
  ASSERT_EQ(other.login("tabs-1", secret), 0);
  EXPECT_EQ(other.connect_v4("127.0.0.1", model.port()), 0x02);
  EXPECT_EQ(model.connections(), 0);
}

// A kept connection to a tab's own local origin carries request after
// request: each is read whole before any of it goes on.
TEST_F(RelayFixture, EveryRequestHeadToAnOwnLocalOriginIsReadWholeAndChecked) {
  EchoService local("127.0.0.1");
  relay->set_own_origins("tabs-1", opened({origin_of("127.0.0.1", local.port())}));
  const std::string foreign = "Origin: http://site.example\r\n\r\n";
  {
    // A WebSocket upgrade whose path passes 16 KiB before its Origin.
    Client c(relay->port());
    ASSERT_EQ(c.login("tabs-1", secret), 0);
    ASSERT_EQ(c.connect_v4("127.0.0.1", local.port()), 0);
    const std::string head = "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\nUpgrade: websocket\r\n" + foreign;
    c.send(head);
    EXPECT_EQ(c.read(head.size()), "");
  }
  {
    // Its own request first, then another origin's on the same connection.
    Client c(relay->port());
    ASSERT_EQ(c.login("tabs-1", secret), 0);
    ASSERT_EQ(c.connect_v4("127.0.0.1", local.port()), 0);
    const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    ASSERT_TRUE(c.send(first));
    EXPECT_EQ(c.read(first.size()), first);
    c.send("GET /secret HTTP/1.1\r\n" + foreign);
    EXPECT_EQ(c.read(1), "");  // closed, and the service got none of it
  }
  EXPECT_EQ(relay->last_failure("tabs-1", "127.0.0.1"), RelayFailure::Refused);
}

// Connections of one client that logs in and asks for `host`, held open.
std::vector<std::unique_ptr<Client>> hold(std::uint16_t relay_port, const std::string& account, const std::string& secret,
                                          const std::string& host, std::uint16_t port, int count, std::vector<int>& codes) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Client>(relay_port);
    codes.push_back(c->login(account, secret) == 0 ? c->connect_name(host, port) : -1);
    held.push_back(std::move(c));
  }
  return held;
}

// The greeting, the login and the request must all come within the limit:
// a byte now and then does not hold a place.
TEST(RelayLimits, TheWholeHandshakeHasOneTimeLimit) {
  test::TestAddressPolicy names;
  RelayLimits limits;
  limits.handshake = std::chrono::milliseconds(600);
  auto relay = ReachRelay::start(names.policy(), limits);
  ASSERT_TRUE(relay.ok()) << relay.message();
  Client slow((*relay)->port());
  // A greeting offering 200 methods, one byte each 150 ms: 30 s if let be.
  ASSERT_TRUE(slow.send(std::string("\x05\xC8", 2)));
  int sent = 0;
  while (sent < 200 && slow.send(std::string(1, '\x02'))) {
    ++sent;
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 150) > 0) break;  // the relay closed
  }
  EXPECT_EQ(slow.read(1), "");
  EXPECT_LT(sent, 40) << "closed only after " << sent << " bytes";
}

// One page (in one tab or in three) opening connection after connection
// takes its own site's places, whatever its hosts and ports: past the cap
// a connection is closed, the profile's other sites and the other profiles
// still get theirs, and the places kept for the tabs' own pages stay theirs
// once the others are taken.
TEST(RelayLimits, ACapPerSiteAndPerProfileLeavesRoomForTheOthersAndTheTabsPages) {
  test::TestAddressPolicy names;
  for (const char* host : {"w1.site.example", "w2.site.example", "a.example", "b.example", "page.example"})
    names.answer(host, {{"127.0.0.2"}});
  EchoService echo("127.0.0.2");
  EchoService other_port("127.0.0.2");
  RelayLimits limits;
  limits.per_site = 4;
  limits.per_profile = 8;
  limits.kept_for_pages = 3;
  auto started = ReachRelay::start(names.policy(), limits);
  ASSERT_TRUE(started.ok()) << started.message();
  auto& relay = *started;
  const std::string secret = secret_of(relay->proxy_uri("tabs-1"));
  OwnOrigins page;
  page.shown.insert(TabOrigin{"page.example", echo.port(), false});
  relay->set_own_origins("tabs-1", page);
  struct Row {
    const char* note;
    const char* account;
    const char* host;
    bool other_port;
    int count;
    std::vector<int> codes;
  };
  const std::vector<Row> rows = {
      {"one site's subdomains count together", "tabs-1", "w1.site.example", false, 3, {0, 0, 0}},
      {"on another port too", "tabs-1", "w2.site.example", true, 2, {0, 0x01}},
      {"another site of the profile", "tabs-1", "a.example", false, 1, {0}},
      {"the places kept for pages are not another site's", "tabs-1", "b.example", false, 1, {0x01}},
      {"a page of the profile's tabs takes them", "tabs-1", "page.example", false, 4, {0, 0, 0, 0x01}},
      {"another profile has its own", "tabs-2", "w1.site.example", false, 1, {0}},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::vector<int> codes;
    auto some = hold(relay->port(), row.account, secret, row.host, row.other_port ? other_port.port() : echo.port(),
                     row.count, codes);
    EXPECT_EQ(codes, row.codes);
    for (auto& c : some) held.push_back(std::move(c));
  }
  // A place comes back when its connection ends: the page's first one.
  held.erase(held.begin() + 7);
  std::vector<int> codes;
  for (int i = 0; i < 200; ++i) {
    codes.clear();
    auto again = hold(relay->port(), "tabs-1", secret, "page.example", echo.port(), 1, codes);
    if (codes.front() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(codes, (std::vector<int>{0}));
}

// The relay's own process as the kernel counts it.
struct Held {
  int threads = 0;
  int descriptors = 0;
};
Held held_now() {
  Held h;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) h.threads = std::stoi(line.substr(8));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++h.descriptors;
  return h;
}

// Up, in a network namespace of the caller's own.
bool loopback_up() { return std::system("/usr/sbin/ip link set lo up 2>&1") == 0; }

using Say = std::function<void(const std::string&)>;
// `body` in a child with a network namespace of its own (its loopback up),
// where site.example answers from an echo service on 127.0.0.2: the lines
// it said.
std::string in_a_namespace_of_its_own(const std::function<void(const Say&, test::TestAddressPolicy&, EchoService&)>& body) {
  return test::run_in_child([&] {
    std::string out;
    const Say say = [&](const std::string& what) { out += what + "\n"; };
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) return std::string("no namespace");
    test::TestAddressPolicy names;
    names.answer("site.example", {{"127.0.0.2"}});
    EchoService echo("127.0.0.2");
    body(say, names, echo);
    return out;
  });
}

// Another user of this machine (a real second uid, in a network namespace
// of the test's own) gets no byte: each of its connections is closed
// before the relay reads or sends one, however many it opens and reopens,
// and meanwhile the tabs log in and are relayed while the relay's threads
// and descriptors stay where they were.
TEST(RelayStrangers, AnotherUsersConnectionsGetNoByteAndCostNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user and a network namespace";
  test::AnotherUser stranger(MVD_SOCKET_STRANGER);
  ASSERT_TRUE(stranger.ready());
  const std::string said = in_a_namespace_of_its_own([&](const Say& say, test::TestAddressPolicy& names, EchoService& echo) {
    auto relay = ReachRelay::start(names.policy());
    if (!relay.ok()) return say("no relay: " + relay.message());
    const std::string port = std::to_string((*relay)->port());
    const std::string secret = secret_of((*relay)->proxy_uri("tabs-1"));
    const Held before = held_now();
    {
      // A greeting, a login attempt and a request on each: none is answered.
      test::LineProcess greeter(stranger.argv({port, "300", "050102" "01057461627331" "00" "050100030473697465"}));
      say("greeter " + greeter.read_line(20000).value_or("no word"));
      say("greeter " + greeter.read_line(20000).value_or("no word"));
      greeter.close_input();
      say("greeter " + greeter.read_line(20000).value_or("no word"));
    }
    test::LineProcess flood(stranger.argv({port, "2000", "05", "--reopen"}));
    say("flood " + flood.read_line(20000).value_or("no word"));
    Held during{};
    int relayed = 0;
    for (int i = 0; i < 20; ++i) {
      Client tab((*relay)->port(), 120);
      if (tab.login("tabs-1", secret) == 0 && tab.connect_name("site.example", echo.port()) == 0 && tab.send("ping") &&
          tab.read(4) == "ping")
        ++relayed;
      const Held now = held_now();
      during.threads = std::max(during.threads, now.threads);
      during.descriptors = std::max(during.descriptors, now.descriptors);
    }
    say("tabs relayed " + std::to_string(relayed) + " of 20");
    flood.close_input();
    std::string ended = "no word";
    // Its counts as it goes, then its last word.
    while (auto line = flood.read_line(30000)) {
      ended = *line;
      if (ended.find(" closed ") != std::string::npos) break;
    }
    say(std::string("flood received ") + (ended.find(" received 0 ") != std::string::npos ? "nothing" : ended));
    say(ended.find("closed 0 ") == std::string::npos ? "the flood's connections were closed" : ended);
    // The tabs' relayed connections and the service's answering them (the
    // last ones may still be ending): a few, where the flood would cost thousands.
    say(during.threads <= before.threads + 8 ? "threads as before"
                                              : "threads " + std::to_string(before.threads) + " -> " + std::to_string(during.threads));
    // The flood's two pipes, the tabs' connections and their targets at both ends.
    say(during.descriptors <= before.descriptors + 24
            ? "descriptors as before"
            : "descriptors " + std::to_string(before.descriptors) + " -> " + std::to_string(during.descriptors));
  });
  EXPECT_EQ(said,
            "greeter holding 300\n"
            "greeter all closed\n"
            "greeter opened 300 closed 300 received 0 held 300\n"
            "flood holding 2000\n"
            "tabs relayed 20 of 20\n"
            "flood received nothing\n"
            "the flood's connections were closed\n"
            "threads as before\n"
            "descriptors as before\n");
}

// This user's own connections that never log in are served a few at a
// time on the relay's one loop: the rest wait their turn, so they cost no
// thread and few descriptors, and a tab's connection gets in once the
// handshake's limit has sent them away.
TEST(RelayStrangers, ThisUsersStrayConnectionsWaitTheirTurnWithinTheBudget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace";
  const std::string said = in_a_namespace_of_its_own([&](const Say& say, test::TestAddressPolicy& names, EchoService& echo) {
    RelayLimits limits;
    limits.greeting = 8;
    limits.handshake = std::chrono::milliseconds(400);
    auto relay = ReachRelay::start(names.policy(), limits);
    if (!relay.ok()) return say("no relay: " + relay.message());
    const std::string secret = secret_of((*relay)->proxy_uri("tabs-1"));
    const Held before = held_now();
    // Greetings left unfinished, from another program of this user.
    test::LineProcess strays({MVD_SOCKET_STRANGER, std::to_string((*relay)->port()), "40", "0501"});
    say("strays " + strays.read_line(20000).value_or("no word"));
    Held during = held_now();
    Client tab((*relay)->port());
    const bool relayed = tab.login("tabs-1", secret) == 0 && tab.connect_name("site.example", echo.port()) == 0 &&
                         tab.send("ping") && tab.read(4) == "ping";
    say(relayed ? "the tab was relayed" : "the tab was not relayed");
    say("strays " + strays.read_line(20000).value_or("no word"));
    strays.close_input();
    say(during.threads == before.threads ? "no thread" : "threads " + std::to_string(before.threads) + " -> " +
                                                              std::to_string(during.threads));
    // The strays' two pipes, and their greetings.
    say(during.descriptors <= before.descriptors + 2 + 8 ? "at most 8 descriptors"
                                                     : "descriptors " + std::to_string(before.descriptors) + " -> " +
                                                           std::to_string(during.descriptors));
  });
  EXPECT_EQ(said, "strays holding 40\nthe tab was relayed\nstrays all closed\nno thread\nat most 8 descriptors\n");
}

// The relay holds at most its own budget of descriptors: a connection past
// it waits, and gets in when a relayed one ends.
TEST(RelayLimits, TheRelayHoldsNoMoreDescriptorsThanItsBudget) {
  test::TestAddressPolicy names;
  names.answer("site.example", {{"127.0.0.2"}});
  EchoService echo("127.0.0.2");
  RelayLimits limits;
  limits.descriptors = 6;  // three connections and their targets
  auto started = ReachRelay::start(names.policy(), limits);
  ASSERT_TRUE(started.ok()) << started.message();
  auto& relay = *started;
  const std::string secret = secret_of(relay->proxy_uri("tabs-1"));
  std::vector<int> codes;
  auto three = hold(relay->port(), "tabs-1", secret, "site.example", echo.port(), 3, codes);
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
  Client fourth(relay->port());
  ASSERT_TRUE(fourth.send(std::string("\x05\x01\x02", 3)));
  pollfd p{fourth.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "taken past the budget";
  three.pop_back();
  EXPECT_EQ(fourth.read(2), std::string("\x05\x02", 2));  // taken once a place came back
}

// CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// With no descriptor left, a waiting connection cannot be taken: the relay
// waits before trying again instead of spinning, and takes it once it can.
TEST(RelayLimits, AcceptingWithoutDescriptorsBacksOff) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    test::TestAddressPolicy names;
    auto relay = ReachRelay::start(names.policy());
    if (!relay.ok()) ::_exit(2);
    const std::string uri = (*relay)->proxy_uri("tabs-1");
    // Every descriptor taken, under a low limit.
    rlimit low{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    const std::string ready = std::to_string((*relay)->port()) + " " + uri + "\n";
    if (::write(from_child[1], ready.data(), ready.size()) < 0) ::_exit(3);
    char go = 0;
    if (::read(to_child[0], &go, 1) != 1) ::_exit(4);
    for (const int fd : taken) ::close(fd);
    const bool more = ::read(to_child[0], &go, 1) > 0;  // the relay serves until the test is done
    ::_exit(more ? 5 : 0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the relay did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(0, space)));
  const std::string secret = secret_of(line.substr(space + 1));
  Client waiting(port);  // queued: the relay has no descriptor to take it with
  const long before = cpu_ticks(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long spent = cpu_ticks(child) - before;
  EXPECT_LT(spent, 40) << "the relay spun for " << spent << " ticks in 1.5 s";
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  EXPECT_EQ(waiting.login("tabs-1", secret), 0);  // taken once descriptors are back
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The program's own address policy in a network namespace of its own:
// addresses put on an interface there are this machine's, so a tab reaches
// no service through them, however public their range.
TEST(RelayOwnAddresses, ThisMachinesOwnAddressesAreLocalAsTheyComeAndGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace";
  const std::string said = test::run_in_child([] {
    std::string out;
    const auto say = [&](const std::string& what) { out += what + ";"; };
    if (::unshare(CLONE_NEWNET) != 0) say("no namespace");
    const auto ip = [&](const std::string& args) {
      if (std::system(("/usr/sbin/ip " + args + " 2>&1").c_str()) != 0) say("ip " + args + " failed");
    };
    const auto judged = [](const char* address) {
      return system_address_policy().is_public(*IpAddress::parse(address)) ? "public" : "local";
    };
    ip("link set lo up");
    say(std::string("before ") + judged("203.0.114.7") + " " + judged("2a00:db9::7"));
    ip("addr add 203.0.114.7/32 dev lo");
    ip("-6 addr add 2a00:db9::7/128 dev lo nodad");
    // The kernel finishes an IPv6 address (and tells of it) after the command returns.
    test::eventually([&] { return std::string(judged("2a00:db9::7")) == "local"; });
    say(std::string("added ") + judged("203.0.114.7") + " " + judged("2a00:db9::7") + " " + judged("::ffff:203.0.114.7"));
    auto relay = ReachRelay::start();
    if (!relay.ok()) return out + "no relay";
    EchoService service("203.0.114.7");  // a service listening on this machine's address
    const std::string secret = secret_of((*relay)->proxy_uri("tabs-1"));
    Client a((*relay)->port());
    say("v4 " + std::to_string(a.login("tabs-1", secret) == 0 ? a.connect_v4("203.0.114.7", service.port()) : -1));
    Client b((*relay)->port());
    say("v6 " + std::to_string(b.login("tabs-1", secret) == 0 ? b.connect_name("2a00:db9::7", service.port()) : -1));
    say("reached " + std::to_string(service.connections()));
    ip("addr del 203.0.114.7/32 dev lo");
    say(std::string("removed ") + judged("203.0.114.7"));
    return out;
  });
  EXPECT_EQ(said, "before public public;added local local local;v4 2;v6 2;reached 0;removed public;");
}

// A name judged public, reached once, whose address is then added to this
// machine (its lo): the answer held for it is judged again, so the next
// connection is refused and the service now listening there hears nothing,
// as the address itself is. Devices on an interface's own prefix are this
// machine's network too.
TEST(RelayOwnAddresses, ANameWhoseAddressBecameThisMachinesIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace";
  const std::string said = test::run_in_child([] {
    std::string out;
    const auto say = [&](const std::string& what) { out += what + ";"; };
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) return std::string("no namespace");
    const auto ip = [&](const std::string& args) {
      if (std::system(("/usr/sbin/ip " + args + " 2>&1").c_str()) != 0) say("ip " + args + " failed");
    };
    // The system's judgement of addresses, with a name of the test's.
    test::TestAddressPolicy names;
    names.answer("late.example", {{"203.0.114.41"}});
    AddressPolicy policy = system_address_policy();
    policy.resolve = names.policy().resolve;
    auto relay = ReachRelay::start(policy);
    if (!relay.ok()) return out + "no relay";
    const std::string secret = secret_of((*relay)->proxy_uri("tabs-1"));
    {
      // Reached once: public, though nothing answers there yet.
      Client c((*relay)->port());
      say("first " + std::to_string(c.login("tabs-1", secret) == 0 ? c.connect_name("late.example", 8111) : -1));
    }
    ip("addr add 203.0.114.41/32 dev lo");
    EchoService service("203.0.114.41", 8111);
    Client named((*relay)->port());
    say("named " + std::to_string(named.login("tabs-1", secret) == 0 ? named.connect_name("late.example", 8111) : -1));
    Client literal((*relay)->port());
    say("literal " + std::to_string(literal.login("tabs-1", secret) == 0 ? literal.connect_v4("203.0.114.41", 8111) : -1));
    say("reached " + std::to_string(service.connections()));
    say("lookups " + std::to_string(names.lookups()));
    ip("-6 addr add 2a00:db9:5::1/64 dev lo nodad");
    const auto judged = [](const char* address) {
      return system_address_policy().is_public(*IpAddress::parse(address)) ? "public" : "local";
    };
    // The kernel finishes an IPv6 address (and tells of it) after the command
    // returns: the device beside it turns local then, the bound only guards a hang.
    test::eventually([&] { return std::string(judged("2a00:db9:5::77")) == "local"; });
    say(std::string("on-link ") + judged("2a00:db9:5::77") + " off-link " + judged("2a00:db9:6::77"));
    return out;
  });
  // 0x03: no route to it from this namespace; 0x02: refused.
  EXPECT_EQ(said, "first 3;named 2;literal 2;reached 0;lookups 1;on-link local off-link public;");
}

}  // namespace
}  // namespace mvd::net
