// The DNS and public HTTP checks against the scripted HTTP peer, with a
// resolver of the test's own that counts its calls and the peer's port in
// place of 80: each answer the peer gives and the report it yields, the one
// resolution the connection is pinned to, an answer that comes in pieces,
// and the refusal in local-only mode.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "peers/scripted_http_peer.hpp"
#include "remote/admin/proxy_checks.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using test::PeerReply;

// The spaces are deliberate input: the remote workspace has to be recognised with them.
constexpr const char* kWorkspace = " ssh:box ";

// The parse result is dereferenced unchecked, so `text` must be a valid address.
net::IpAddress ip(const char* text) { return *net::IpAddress::parse(text); }

// The fields not set here keep their defaults, which is enough for the checks in these tests.
ProxyBody body(std::string action, std::string hostname = "app.example.com") {
  ProxyBody b;
  b.action = std::move(action);
  b.hostname = std::move(hostname);
  return b;
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one. getsockname then tells
  // which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  // The kernel gives the port in network byte order, while callers pass it on as a plain number.
  return ntohs(a.sin_port);
}

class ProxyChecks : public ::testing::Test {
 protected:
  // Points the privacy setting at a file in the scratch folder, so the settings of the machine
  // that runs the tests play no part. The file doesn't exist until a test writes it.
  void SetUp() override { env.set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string()); }

  // Answers `answers` in turn (the last one again once they are used up).
  // The peer listens on loopback and stands for a public site: 127.0.0.0/8
  // counts as public here unless `loopback_is_local`.
  ProxyNetwork network(std::vector<std::vector<net::IpAddress>> answers, std::uint16_t port,
                       bool loopback_is_local = false) {
    ProxyNetwork n;
    n.port = port;
    if (!loopback_is_local)
      n.is_public = [](const net::IpAddress& a) {
        return a.text().starts_with("127.") || net::is_public_address(a);
      };
    // `answers` is captured by copy because the returned object outlives this call. The counters
    // are reached through `this`, so the network must not be used after the fixture is gone.
    n.resolve = [this, answers](const std::string& host, std::uint16_t asked) -> Result<std::vector<net::IpAddress>> {
      const std::size_t call = resolves++;
      names.push_back(host);
      ports.push_back(asked);
      // Has to come before the next line, where size() - 1 would wrap around for an empty list. An
      // empty list thus stands for a failed lookup.
      if (answers.empty()) return Error("dns failed: Name or service not known");
      // With two answers, calls 0, 1 and 2 give the first, the second and the second again.
      return answers[std::min(call, answers.size() - 1)];
    };
    return n;
  }
  ProxyNetwork peer_network() { return network({{ip("127.0.0.1")}}, peer.port()); }

  test::TempDir scratch;
  test::ScopedEnv env;
  test::ScriptedHttpPeer peer;
  // Counts lookups since the start of the test, as googletest builds a new fixture object for each
  // one.
  std::atomic<std::size_t> resolves{0};
  std::vector<std::string> names;
  std::vector<std::uint16_t> ports;
};

// The order is part of what is compared, and a test below replaces entry 5, the public_http layer,
// by its index. The os_firewall layer reads "blocked" here, not "unknown".
const std::vector<std::string> kLayersUnknown = {"application:unknown", "docker:unknown",      "proxy:unknown",
                                                 "os_firewall:blocked", "dns:unknown",         "public_http:unknown",
                                                 "provider_firewall:unknown"};

TEST_F(ProxyChecks, PublicAnswersAndTheirReports) {
  auto redirect = [](int status, const char* name, const char* target) {
    PeerReply r = PeerReply::text("", status);
    r.headers = {{name, target}};
    return r;
  };
  PeerReply trickled = redirect(301, "Location", "https://app.example.com/");
  // The pause splits the answer's head, so the client must go on reading until the headers have
  // arrived.
  trickled.head_pause = 200ms;
  struct Case {
    const char* name;
    PeerReply reply;
    RemoteActionStatus status;
    const char* summary;
    bool reachable;
  };
  // Status and reachability are separate: a redirect to https is a success, yet the site doesn't
  // count as reachable over HTTP. A 301 to http does count, but 204, 303 and 404 don't. The header
  // name and the scheme are matched in any case, as the row in capitals shows.
  const Case cases[] = {
      {"200", PeerReply::text("<h1>app</h1>"), RemoteActionStatus::success, "Le site répond en HTTP depuis ce poste", true},
      {"301 to https", redirect(301, "Location", "https://app.example.com/"), RemoteActionStatus::success,
       "Une redirection TLS a été rencontrée. HTTPS n'est pas suivi.", false},
      {"302 to https in capitals", redirect(302, "LOCATION", "HTTPS://APP.EXAMPLE.COM/"), RemoteActionStatus::success,
       "Une redirection TLS a été rencontrée. HTTPS n'est pas suivi.", false},
      {"301 to http", redirect(301, "Location", "http://www.example.com/"), RemoteActionStatus::success,
       "Le site répond en HTTP depuis ce poste", true},
      {"404", PeerReply::text("absent", 404), RemoteActionStatus::failed, "Le site est inaccessible en HTTP public", false},
      {"204", PeerReply::text("", 204), RemoteActionStatus::failed, "Le site est inaccessible en HTTP public", false},
      {"303", redirect(303, "Location", "http://www.example.com/"), RemoteActionStatus::failed,
       "Le site est inaccessible en HTTP public", false},
      {"an empty answer", PeerReply::close(), RemoteActionStatus::failed, "Le site est inaccessible en HTTP public",
       false},
      // The status line alone first: a single read would miss the Location.
      {"the head in two pieces", trickled, RemoteActionStatus::success,
       "Une redirection TLS a été rencontrée. HTTPS n'est pas suivi.", false},
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push(c.reply);
    // The name carries spaces and capitals on purpose: the Host header checked below must be
    // trimmed and in lower case.
    auto report = remote_proxy_apply(kWorkspace, body("public_http", " App.Example.com "), peer_network());
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(report->status, c.status);
    EXPECT_EQ(report->summary, c.summary);
    EXPECT_EQ(report->public_http, c.reachable);
    std::vector<std::string> layers = kLayersUnknown;
    // Only a reachable site changes a layer. The https redirects leave the list as it was,
    // although their status is success.
    if (c.reachable) layers[5] = "public_http:ok";
    EXPECT_EQ(report->layers, layers);
    EXPECT_EQ(report->dns, "unknown");
    EXPECT_FALSE(report->local_http || report->public_claim || report->ufw_changed || report->port_80_recommendation);
    // The peer serves on its own, so its record is waited for before back() is used, which is
    // undefined on an empty list. `asked` grows by one per case because the requests of all cases
    // pile up in the same peer.
    ASSERT_TRUE(peer.wait_for_requests(++asked, 10s));
    const test::PeerRequest request = peer.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/");
    EXPECT_EQ(request.header("Host"), "app.example.com");
    EXPECT_EQ(request.header("Connection"), "close");
  }
  // One lookup per case, so the targets in the Location headers were never resolved or followed.
  EXPECT_EQ(resolves, std::size(cases));
  // The resolver is asked for port 80 even though the connection goes to the peer's own port.
  for (std::uint16_t p : ports) EXPECT_EQ(p, 80);
}

TEST_F(ProxyChecks, ASilentServerFailsAfterTheReadTimeout) {
  peer.push(PeerReply::silence());
  const auto start = std::chrono::steady_clock::now();
  auto report = remote_proxy_apply(kWorkspace, body("public_http"), peer_network());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->status, RemoteActionStatus::failed);
  EXPECT_EQ(report->summary, "Le site est inaccessible en HTTP public");
  // The lower bound shows that the failure came from waiting for an answer and not from an early
  // refusal.
  EXPECT_GE(took, 9s);
}

TEST_F(ProxyChecks, NoConnectionNoAddressNoName) {
  // A refused connection has a summary of its own, unlike a failed lookup, which gets the general
  // text for an unreachable site.
  auto refused = remote_proxy_apply(kWorkspace, body("public_http"), network({{ip("127.0.0.1")}}, closed_port()));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, RemoteActionStatus::failed);
  EXPECT_EQ(refused->summary, "Connexion refusée");
  EXPECT_EQ(refused->layers, kLayersUnknown);

  auto unresolved = remote_proxy_apply(kWorkspace, body("public_http"), network({}, peer.port()));
  ASSERT_TRUE(unresolved.ok());
  EXPECT_EQ(unresolved->status, RemoteActionStatus::failed);
  EXPECT_EQ(unresolved->summary, "Le site est inaccessible en HTTP public");

  // The refused connection and the failed lookup above have already used the resolver, so the
  // check compares with this count and not with zero.
  const std::size_t before = resolves;
  auto invalid = remote_proxy_apply(kWorkspace, body("public_http", "localhost"), peer_network());
  ASSERT_TRUE(invalid.ok()) << invalid.message();
  // For public_http a bad hostname is a report with status failed, whereas dns_check returns an
  // error for one.
  EXPECT_EQ(invalid->status, RemoteActionStatus::failed);
  EXPECT_EQ(invalid->summary, "Nom d'hôte refusé");
  EXPECT_EQ(resolves, before);
  EXPECT_EQ(peer.request_count(), 0u);
}

// A name that points to a local or private address is said to, and nothing
// is reached: an answer from there proves nothing of the public site.
TEST_F(ProxyChecks, ANameThatPointsToALocalAddressIsNotReached) {
  const struct {
    std::vector<net::IpAddress> answer;
    const char* named;
  } rows[] = {
      {{ip("127.0.0.1")}, "127.0.0.1"},
      {{ip("10.1.2.3")}, "10.1.2.3"},
      {{ip("::ffff:127.0.0.1")}, "::ffff:127.0.0.1"},
      {{ip("203.0.113.9"), ip("192.168.1.4")}, "203.0.113.9"},  // a documentation range
      {{ip("8.8.8.8"), ip("::1")}, "::1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.named);
    // Each row queues a good page that must stay unused, so the count after the loop is zero for
    // all rows together.
    peer.push(PeerReply::text("<h1>app</h1>"));
    auto report = remote_proxy_apply(kWorkspace, body("public_http"), network({row.answer}, peer.port(), true));
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(report->status, RemoteActionStatus::failed);
    EXPECT_EQ(report->summary, std::string("Ce nom pointe vers une adresse locale (") + row.named +
                                   ") : la vérification HTTP publique ne peut rien prouver depuis ce poste.");
    EXPECT_FALSE(report->public_http);
    EXPECT_EQ(report->layers, kLayersUnknown);
  }
  EXPECT_EQ(peer.request_count(), 0u);
}

// The name is resolved once and the connection goes to that answer's
// first address, whatever a later lookup would say.
TEST_F(ProxyChecks, TheConnectionGoesToTheAddressResolved) {
  peer.push(PeerReply::text("ok"));
  auto report = remote_proxy_apply(
      kWorkspace, body("public_http"),
      network({{ip("127.0.0.1"), ip("127.0.0.2")}, {ip("127.0.0.3")}}, peer.port()));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->summary, "Le site répond en HTTP depuis ce poste");
  // A second lookup would have given 127.0.0.3. The count of one shows that the addresses that
  // were checked are also those used to connect.
  EXPECT_EQ(resolves, 1u);
  EXPECT_EQ(names, std::vector<std::string>{"app.example.com"});
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(ProxyChecks, DnsCheckListsTheAddressesOnce) {
  auto listed = remote_proxy_apply(
      kWorkspace, body("dns_check"),
      network({{ip("203.0.113.7"), ip("198.51.100.2"), ip("2001:db8::1"), ip("203.0.113.7")}}, peer.port()));
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(listed->status, RemoteActionStatus::success);
  EXPECT_EQ(listed->summary, "203.0.113.7, 198.51.100.2, 2001:db8::1");
  EXPECT_EQ(listed->dns, "unknown");
  EXPECT_TRUE(listed->layers.empty());

  auto none = remote_proxy_apply(kWorkspace, body("dns_check"), network({}, peer.port()));
  ASSERT_TRUE(none.ok());
  // The same failed lookup gives status failed under public_http. For dns_check only the summary
  // tells it.
  EXPECT_EQ(none->status, RemoteActionStatus::success);
  EXPECT_EQ(none->summary, "Le site est inaccessible en HTTP public");

  auto invalid = remote_proxy_apply(kWorkspace, body("dns_check", "https://app.example.com"), peer_network());
  // A URL isn't accepted as a hostname, and no scheme is stripped from it.
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.message(), "Nom d'hôte refusé");
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(ProxyChecks, LocalOnlyModeRefusesBothNetworkChecks) {
  // Written where SetUp pointed the privacy setting, and before the first call, so each call below
  // finds the mode on.
  test::write_file(scratch / "privacy.json", R"({"local_only":true})");
  for (const char* action : {"dns_check", "public_http"}) {
    // The invalid name gets the same refusal as the valid one, so the mode is judged before the
    // hostname.
    for (const char* hostname : {"app.example.com", "not a name"}) {
      auto refused = remote_proxy_apply(kWorkspace, body(action, hostname), peer_network());
      ASSERT_FALSE(refused.ok()) << action;
      EXPECT_EQ(refused.message(), "Mode local uniquement : Web est interdit.");
    }
  }
  // The workspace is judged first; the other actions do not reach out.
  EXPECT_EQ(remote_proxy_apply("/srv/app", body("dns_check"), peer_network()).message(),
            "Inspection distante non disponible pour un workspace local");
  // This action still answers while the mode is on, since it neither resolves a name nor connects.
  auto status = remote_proxy_apply(kWorkspace, body("integration_status"), peer_network());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->summary, "Inconnue");
  // Holds for the whole test: no call above, refused or answered, got as far as the resolver.
  EXPECT_EQ(resolves, 0u);
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace mvd
