// The HTTP client against the scripted loopback peer: read time-outs that
// restart with every piece, the total time-out that does not, cancellation that closes the connection at once,
// redirects returned untouched, the body cap, the connect time-out of a
// listener that never accepts, TLS verification, environment proxies and
// the refusal of a key sent in clear.
#include "net/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "peers/scripted_http_peer.hpp"
#include "support/scoped_env.hpp"

namespace mvd::net {
namespace {

using namespace std::chrono_literals;
using test::PeerReply;
using test::ScriptedHttpPeer;

// No proxy from the machine running the tests leaks into these.
class HttpTest : public ::testing::Test {
 protected:
  // Both spellings are cleared, since either may be set on the machine. This runs before each test
  // body, so a test that wants a proxy sets it afterwards.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      env.unset(v);
  }
  // Builds a request with nothing but its URL, leaving method and time-outs at their defaults;
  // tests change the fields they are about.
  HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
  }
  test::ScopedEnv env;
  ScriptedHttpPeer peer;
};

TEST_F(HttpTest, PostSendsMethodHeadersAndBodyAndReadsTheAnswer) {
  peer.push(PeerReply::json(R"({"ok":true})", 201));
  HttpRequest r = get(peer.base_url() + "/v1/chat/completions?x=1");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
  r.body = std::string(2 * 1024 * 1024, 'a');  // big enough for curl to want "Expect: 100-continue"
  auto answer = http_request(r);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->status_text, "201 Created");
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].header("X-Trace"), "abc");
  // With an Expect header, curl would hold the body back while waiting for an interim answer. The
  // client must suppress the header even for this 2 MiB body.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body.size(), r.body.size());
}

TEST_F(HttpTest, ReasonPhrasesComeFromOneTable) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A code the table does not know keeps its number and gets a fixed phrase, so the text is never
  // empty. The answer below must carry the same text in status_text.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  peer.push(PeerReply::text("x", 299));
  auto answer = http_request(get(peer.base_url() + "/"));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->status_text, "299 <unknown status code>");
}

TEST_F(HttpTest, ATrickleUnderTheReadTimeOutPasses) {
  PeerReply slow = PeerReply::text("0123456789");
  slow.trickle = 300ms;  // ten bytes over three seconds
  peer.push(slow);
  HttpRequest r = get(peer.base_url() + "/slow");
  // Each gap of 300 ms is under this second, but the whole body takes about three. The request
  // passes only if the clock restarts with every piece.
  r.read_timeout = 1s;
  auto answer = http_request(r);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->body, "0123456789");
}

// The read time-out must cover the wait for the head as well as pauses inside the body. Each reply
// stays silent for at least 1.5 s against a limit of 1 s.
TEST_F(HttpTest, APauseLongerThanTheReadTimeOutTimesOut) {
  struct Case {
    const char* name;
    PeerReply reply;
  };
  PeerReply pause = PeerReply::text("ab");
  pause.trickle = 1500ms;
  PeerReply no_head = PeerReply::silence();
  PeerReply late_head = PeerReply::text("ab");
  late_head.delay = 1500ms;
  for (const auto& c : {Case{"pause in the body", pause}, Case{"no head", no_head}, Case{"late head", late_head}}) {
    SCOPED_TRACE(c.name);
    peer.push(c.reply);
    HttpRequest r = get(peer.base_url() + "/pause");
    r.read_timeout = 1s;
    auto answer = http_request(r);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpFailure::TimedOut) << answer.message();
  }
}

TEST_F(HttpTest, TheTotalTimeOutBoundsATrickleThatKeepsTheReadTimeOutAlive) {
  PeerReply slow = PeerReply::text("0123456789");
  slow.trickle = 300ms;  // ten bytes over three seconds, never a gap of 1 s
  peer.push(slow);
  // Two copies are queued because the cut request uses up the first; the second serves the repeat
  // with a longer limit.
  peer.push(slow);
  HttpRequest r = get(peer.base_url() + "/slow");
  r.read_timeout = 1s;
  // The limit falls after about four of the ten pieces. No gap reaches the read time-out of 1 s,
  // so only the total can end this request.
  r.total_timeout = 1200ms;
  auto answer = http_request(r);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpFailure::TimedOut) << answer.message();
  EXPECT_TRUE(peer.wait_for_client_closes(1, 5s));
  // The same reply passes once the total exceeds its three seconds, which shows that the first
  // failure came from the total time-out alone.
  r.total_timeout = 10s;
  auto whole = http_request(r);
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_EQ(whole->body, "0123456789");
}

TEST_F(HttpTest, ACancelEndsTheWaitAtOnceAndClosesTheConnection) {
  peer.push(PeerReply::silence());
  std::stop_source stop;
  HttpRequest r = get(peer.base_url() + "/never");
  // Far above the 20 s checked below, so a request that ends in time was ended by the cancel and
  // not by this time-out.
  r.read_timeout = 60s;
  r.cancel = stop.get_token();
  std::thread canceller([&] {
    // The stop is asked for only once the peer holds the request, so it arrives while the client
    // is waiting for an answer. A stop sent earlier would test the case of the next test instead.
    if (peer.wait_for_requests(1, 10s)) stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = http_request(r);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpFailure::Cancelled);
  EXPECT_EQ(answer.message(), "cancelled");
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(peer.wait_for_client_closes(1, 10s));
}

TEST_F(HttpTest, AStopRequestedBeforeTheStartConnectsNowhere) {
  std::stop_source stop;
  stop.request_stop();
  HttpRequest r = get(peer.base_url() + "/");
  r.cancel = stop.get_token();
  auto answer = http_request(r);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpFailure::Cancelled);
  // An absence can only be watched for a while: the request has already returned, and 200 ms leave
  // room for a late arrival at the peer.
  EXPECT_FALSE(peer.wait_for_requests(1, 200ms));
}

TEST_F(HttpTest, ARedirectIsTheAnswer) {
  PeerReply moved = PeerReply::text("moved", 302);
  // A relative target with an escape: the client must hand it back as it stands, neither resolved
  // against the request's URL nor decoded.
  moved.headers.emplace_back("Location", "/elsewhere?a=%20b");
  peer.push(moved);
  auto answer = http_request(get(peer.base_url() + "/start"));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->status_text, "302 Found");
  EXPECT_EQ(answer->header("Location"), "/elsewhere?a=%20b");
  EXPECT_EQ(answer->body, "moved");
  // The peer has seen one request; a second within 200 ms would mean that the redirect had been
  // followed.
  EXPECT_FALSE(peer.wait_for_requests(2, 200ms));
}

TEST_F(HttpTest, TheBodyCapRefusesBiggerAnswers) {
  constexpr std::uint64_t cap = 1024 * 1024;
  const std::string limit_text = "Réponse du serveur trop volumineuse (limite : 1 Mio).";
  EXPECT_EQ(http_too_large_text(cap), limit_text);
  // This body really is one byte over the cap, 1048577 bytes against 1048576.
  PeerReply over_by_one = PeerReply::text(std::string(cap + 1, 'x'));
  PeerReply announced = PeerReply::text("short");
  // Only five bytes are sent, but the header announces 50 GiB. Those five can never cross the cap,
  // so the refusal has to come from the announced length.
  announced.content_length = 50ull * 1024 * 1024 * 1024;
  for (const auto& reply : {over_by_one, announced}) {
    peer.push(reply);
    HttpRequest r = get(peer.base_url() + "/big");
    r.body_cap = cap;
    r.read_timeout = 10s;
    auto answer = http_request(r);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpFailure::TooLarge);
    EXPECT_EQ(answer.message(), limit_text);
  }
  // Exactly the cap is still accepted, so the limit is inclusive.
  peer.push(PeerReply::text(std::string(cap, 'x')));
  HttpRequest r = get(peer.base_url() + "/exact");
  r.body_cap = cap;
  auto answer = http_request(r);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->body.size(), cap);
}

// A socket bound to a free loopback port; its address, port 0 on failure.
sockaddr_in bind_loopback(int fd) {
  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // then writes the choice back into addr. The port stays in network byte order, so callers use
  // ntohs before printing it. The caller keeps ownership of fd.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    addr.sin_port = 0;
  return addr;
}

TEST_F(HttpTest, AListenerWhoseBacklogIsFullGivesTheConnectTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = bind_loopback(listener);
  ASSERT_NE(addr.sin_port, 0);
  // A backlog of 0 keeps the queue as short as the system allows, so a few waiting connections
  // fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  // Never accepted: these fill the queue, so later handshakes get no answer.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connection that finds the queue full would otherwise hold the test
    // inside connect.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  // Gives the fillers time to take their places before the client under test tries to connect.
  std::this_thread::sleep_for(200ms);
  HttpRequest r = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  r.connect_timeout = 500ms;
  auto answer = http_request(r);
  // Closed before the assertions, since a failed ASSERT leaves the test at once and would leak the
  // sockets.
  for (int s : fillers) ::close(s);
  ::close(listener);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpFailure::TimedOut) << answer.message();
}

// A TLS listener with a freshly made self-signed certificate.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The certificate is valid from now for 3600 seconds, so its dates give no reason for a
    // refusal.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    // The name matches the host that the tests connect to, which leaves the unknown issuer as the
    // reason for the refusal.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same and the key signs its own certificate; this is what makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so the local ones can
    // be released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread serves a single connection and then ends. A test that needs a second TLS exchange
    // must make another server.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before any client came.
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);  // the client gives up on the certificate
      SSL_free(ssl);
      ::close(c);
    });
  }
  // The order matters. The shutdown wakes a thread still blocked in accept, the join waits until
  // it no longer uses the socket or the context, and only then are both released.
  ~SelfSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(HttpTest, ASelfSignedCertificateIsRefused) {
  SelfSignedServer server;
  HttpRequest r = get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  r.connect_timeout = 10s;
  r.read_timeout = 10s;
  auto answer = http_request(r);
  ASSERT_FALSE(answer.ok());
  // A failed verification counts as a Transport failure, the same kind as a lost connection; the
  // word in the message tells them apart here.
  EXPECT_EQ(answer.error().kind, HttpFailure::Transport);
  EXPECT_NE(answer.message().find("certificate"), std::string::npos) << answer.message();
}

// Each transport failure is handed to the installed texts with its class,
// the URL's host and the library's own description, which stays the
// error's detail; the text installed is the error's message.
TEST_F(HttpTest, EachTransportFailureIsNamedByItsClassAndHost) {
  // The callback receives string views, so the text is copied into strings that can be read after
  // the call.
  struct Seen {
    HttpFailureClass kind;
    std::string host, detail;
  };
  std::vector<Seen> seen;
  // The function refers to the local seen, so it must not stay installed after this test.
  install_http_failure_texts([&seen](HttpFailureClass kind, std::string_view host, std::string_view detail) {
    seen.push_back({kind, std::string(host), std::string(detail)});
    // The number grows with each call: the first failure is "texte 1", the second "texte 2".
    // Comparing it below ties each message to the call made for that very failure.
    return "texte " + std::to_string(seen.size());
  });
  // Binding and then closing a socket yields a port that was free a moment ago, so connecting to
  // it is refused at once and no time-out is involved.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = bind_loopback(probe);
  ASSERT_NE(addr.sin_port, 0);
  ::close(probe);  // nothing listens there now
  SelfSignedServer tls;
  // One row for each failure class. The first name ends in .invalid, a domain reserved so that it
  // never resolves; in_detail is only a part of the library's description, whose full wording is
  // not fixed here.
  const struct {
    std::string url;
    HttpFailureClass kind;
    std::string host;
    std::string in_detail;
  } cases[] = {
      {"http://mvd-test.invalid/", HttpFailureClass::Name, "mvd-test.invalid", "mvd-test.invalid"},
      {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", HttpFailureClass::Connection, "127.0.0.1",
       "Failed to connect"},
      {"https://127.0.0.1:" + std::to_string(tls.port()) + "/", HttpFailureClass::Tls, "127.0.0.1", "certificate"},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(c.url);
    r.connect_timeout = 10s;
    r.read_timeout = 10s;
    auto answer = http_request(r);
    ASSERT_FALSE(answer.ok()) << c.url;
    ASSERT_FALSE(seen.empty()) << c.url;
    EXPECT_EQ(seen.back().kind, c.kind) << c.url << ": " << seen.back().detail;
    EXPECT_EQ(seen.back().host, c.host) << c.url;
    EXPECT_NE(seen.back().detail.find(c.in_detail), std::string::npos) << seen.back().detail;
    EXPECT_EQ(answer.error().detail, seen.back().detail);
    EXPECT_EQ(answer.message(), "texte " + std::to_string(seen.size()));
  }
  // Three failures gave three calls, so no failure is reported twice.
  EXPECT_EQ(seen.size(), 3u);
  install_http_failure_texts({});
  // The closed port is used again because it fails the same way each time, while the TLS server
  // has already served its only connection.
  auto plain = http_request(get(cases[1].url));
  EXPECT_EQ(plain.message(), plain.error().detail) << "no texts installed: the library's own words";
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  // The kind is Refused and not Transport: the client itself turns these down. A string that is no
  // URL is treated like a scheme it does not speak.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/passwd", "not a url", "gopher://127.0.0.1:70/"}) {
    auto answer = http_request(get(url));
    ASSERT_FALSE(answer.ok()) << url;
    EXPECT_EQ(answer.error().kind, HttpFailure::Refused) << url;
  }
}

TEST_F(HttpTest, EnvironmentProxiesCarryEverythingButThisMachine) {
  ScriptedHttpPeer proxy;
  // Set after SetUp has cleared the environment and before the first request, so the requests
  // below can see it.
  env.set("http_proxy", proxy.base_url());
  proxy.set_handler([](const test::PeerRequest&) { return PeerReply::text("via proxy"); });

  // NO_PROXY is unset, so these two hosts bypass the proxy by the client's own rule and not
  // through the environment.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    peer.push(PeerReply::text("direct"));
    auto direct = http_request(get("http://" + host + ":" + std::to_string(peer.port()) + "/here"));
    ASSERT_TRUE(direct.ok()) << host << ": " << direct.message();
    EXPECT_EQ(direct->body, "direct") << host;
  }
  EXPECT_EQ(proxy.request_count(), 0u);

  // This name cannot resolve, so an answer can only have come through the proxy.
  auto far = http_request(get("http://example.invalid/"));
  ASSERT_TRUE(far.ok()) << far.message();
  EXPECT_EQ(far->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A plain HTTP request sent to a proxy carries the whole URL as its target, where a direct one
  // carries only path and query.
  EXPECT_EQ(proxy.requests()[0].target, "http://example.invalid/");

  // The same kind of URL passed without a key just above; the Authorization header alone makes the
  // difference.
  HttpRequest keyed = get("http://example.invalid/v1/models");
  keyed.headers = {{"Authorization", "Bearer sk-test"}};
  auto refused = http_request(keyed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpFailure::Refused);
  EXPECT_EQ(refused.message(), kClearTextKeyRefused);
  // The refusal must not repeat the key, since error messages may end up in logs or on a screen.
  EXPECT_EQ(refused.message().find("sk-test"), std::string::npos);
  // Still the one request from before: the key was refused before anything reached the proxy.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST_F(HttpTest, AKeyMayTravelInClearOnlyToThisMachine) {
  peer.push(PeerReply::json("[]"));
  HttpRequest r = get(peer.base_url() + "/v1/models");
  r.headers = {{"authorization", "Bearer sk-local"}};
  auto answer = http_request(r);
  ASSERT_TRUE(answer.ok()) << answer.message();
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer sk-local");
  // Three near misses of this machine: an address on a private network, the IPv6 address next to
  // the loopback ::1, and a name that merely begins with localhost. A test of the host by prefix
  // would let the last one through.
  for (const char* url : {"http://192.168.1.10:8080/v1", "http://[::2]/", "http://localhost.example/"}) {
    HttpRequest far = get(url);
    far.headers = {{"Authorization", "Bearer sk-local"}};
    auto refused = http_request(far);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.message(), kClearTextKeyRefused) << url;
  }
}

}  // namespace
}  // namespace mvd::net
