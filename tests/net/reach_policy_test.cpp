// The tabs' reach policy and their request gate, without sockets: names
// resolve through the test policy (127.0.0.2 and 127.0.0.3 public), and each
// row is one connection's judgement after the own origins and answers so far.
#include "net/reach_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/test_address_policy.hpp"

namespace mvd::net {
namespace {

TabOrigin origin(const std::string& address) {
  auto o = tab_origin(address);
  EXPECT_TRUE(o.has_value()) << address;
  return o.value_or(TabOrigin{});
}

std::string addresses_of(const ReachVerdict& v) {
  std::string out;
  for (const auto& a : v.addresses) out += (out.empty() ? "" : " ") + a.text();
  return out;
}

std::string failure_of(const ReachVerdict& v) {
  switch (v.failure) {
    case RelayFailure::None: return v.local ? std::string("local") + (v.plain ? "+plain" : "") + (v.tls ? "+tls" : "") : "public";
    case RelayFailure::NameNotFound: return "not found";
    case RelayFailure::Refused: return "refused";
  }
  return "?";
}

TEST(TabOrigins, AreSchemeHostAndPort) {
  EXPECT_EQ(origin("http://Dev.Example./x"), (TabOrigin{"dev.example", 80, false}));
  EXPECT_EQ(origin("https://dev.example/"), (TabOrigin{"dev.example", 443, true}));
  EXPECT_EQ(origin("http://127.0.0.1:8080/"), (TabOrigin{"127.0.0.1", 8080, false}));
  EXPECT_EQ(origin("http://[::FFFF:7f00:1]:9/"), (TabOrigin{"::ffff:127.0.0.1", 9, false}));
  EXPECT_FALSE(tab_origin("about:blank"));
  EXPECT_FALSE(tab_origin("ws://dev.example/"));
  EXPECT_FALSE(tab_origin(""));
}

// One connection's judgement, after what the rows before it set.
struct Row {
  const char* note;
  std::optional<OwnOrigins> own;                        // set for tabs-1 before the row
  std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> answers;  // set before the row
  std::string account;
  std::string host;
  std::uint16_t port;
  std::string verdict;    // "public", "local+plain", "refused", "not found"
  std::string addresses;  // those the connection may use
};

OwnOrigins opened(std::initializer_list<const char*> addresses) {
  OwnOrigins o;
  for (const char* a : addresses) o.opened.insert(origin(a));
  return o;
}
OwnOrigins shown(std::initializer_list<const char*> addresses) {
  OwnOrigins o;
  for (const char* a : addresses) o.shown.insert(origin(a));
  return o;
}

TEST(ReachPolicy, JudgesEachConnectionByTheAddressItWillReach) {
  test::TestAddressPolicy names;
  ReachPolicy policy(names.policy());
  const std::vector<Row> rows = {
      {"a public name", std::nullopt, {{"site.example", {{"127.0.0.2"}}}}, "tabs-1", "site.example", 443, "public", "127.0.0.2"},
      {"a name that resolves here", std::nullopt, {{"svc.example", {{"127.0.0.1"}}}}, "tabs-1", "svc.example", 80, "refused", ""},
      {"a public address", std::nullopt, {}, "tabs-1", "127.0.0.3", 80, "public", "127.0.0.3"},
      {"this machine by its address", std::nullopt, {}, "tabs-1", "127.0.0.1", 80, "refused", ""},
      {"a mapped address", std::nullopt, {}, "tabs-1", "[::ffff:127.0.0.1]", 80, "refused", ""},
      {"localhost by its name, unresolved", std::nullopt, {}, "tabs-1", "localhost.", 80, "refused", ""},
      {"a name with no address", std::nullopt, {}, "tabs-1", "nowhere.example", 80, "not found", ""},

      // The exact origin of a tab's own page, and only that one.
      {"an origin the user opens", opened({"http://127.0.0.1:8080/"}), {}, "tabs-1", "127.0.0.1", 8080, "local+plain", "127.0.0.1"},
      {"another port of the same host", std::nullopt, {}, "tabs-1", "127.0.0.1", 11434, "refused", ""},
      {"another set of tabs", std::nullopt, {}, "tabs-2", "127.0.0.1", 8080, "refused", ""},
      {"an https origin carries TLS only", opened({"https://dev.example:8443/"}), {{"dev.example", {{"127.0.0.1"}}}},
       "tabs-1", "dev.example", 8443, "local+tls", "127.0.0.1"},
      {"localhost opened", opened({"http://localhost:3000/"}), {{"localhost", {{"127.0.0.1"}}}}, "tabs-1", "localhost", 3000,
       "local+plain", "127.0.0.1"},

      // Never a fall-through from a public address to a local one.
      {"an own host whose answer mixes both", opened({"http://evil.example/"}), {{"evil.example", {{"127.0.0.2", "127.0.0.1"}}}},
       "tabs-1", "evil.example", 80, "refused", ""},
      {"and its next answer, all local", std::nullopt, {{"evil.example", {{"127.0.0.1"}}}}, "tabs-1", "evil.example", 80,
       "refused", ""},

      // A host's first answer holds, whoever reached it first.
      {"a page sends the tab to a public host", shown({"http://site.example/"}), {{"rebind.example", {{"127.0.0.2"}, {"127.0.0.1"}}}},
       "tabs-1", "rebind.example", 80, "public", "127.0.0.2"},
      {"its page loaded, then the name turns local", shown({"http://rebind.example/"}), {}, "tabs-1", "rebind.example", 80,
       "public", "127.0.0.2"},
      {"a host the user opened, then rebound", opened({"http://opened.example/"}), {{"opened.example", {{"127.0.0.3"}, {"127.0.0.1"}}}},
       "tabs-1", "opened.example", 80, "public", "127.0.0.3"},
      {"and again", std::nullopt, {}, "tabs-1", "opened.example", 80, "public", "127.0.0.3"},

      // A page shown is local only when its host was so for an address opened.
      {"shown only, first answered local", shown({"http://fresh.example/"}), {{"fresh.example", {{"127.0.0.1"}}}}, "tabs-1",
       "fresh.example", 80, "refused", ""},
      {"and once more", std::nullopt, {}, "tabs-1", "fresh.example", 80, "refused", ""},
      {"opened, first answered local", opened({"http://dev.example/"}), {{"dev.example", {{"127.0.0.1"}}}}, "tabs-1",
       "dev.example", 80, "local+plain", "127.0.0.1"},
      {"then shown: its answer holds", shown({"http://dev.example/"}), {}, "tabs-1", "dev.example", 80, "local+plain", "127.0.0.1"},
      {"a name with no address is not remembered", std::nullopt, {{"nowhere.example", {{"127.0.0.2"}}}}, "tabs-1",
       "nowhere.example", 80, "public", "127.0.0.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    if (row.own) policy.set_own_origins("tabs-1", *row.own);
    for (const auto& [name, answers] : row.answers) names.answer(name, answers);
    const ReachVerdict v = policy.judge(row.account, row.host, row.port);
    EXPECT_EQ(failure_of(v), row.verdict);
    EXPECT_EQ(addresses_of(v), row.addresses);
  }
}

// A site moves between public addresses in a long session; it never turns
// local, and the answers of a while are one answer.
TEST(ReachPolicy, APublicHostMovesOnlyToPublicAddresses) {
  test::TestAddressPolicy names;
  names.answer("cdn.example", {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.1"}, {"127.0.0.2", "127.0.0.1"}, {}});
  auto now = std::chrono::steady_clock::time_point{};
  ReachPolicy policy(names.policy(), [&] { return now; });
  policy.set_own_origins("tabs-1", opened({"http://cdn.example/"}));
  const auto at = [&](int minutes) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::minutes(minutes);
    const ReachVerdict v = policy.judge("tabs-1", "cdn.example", 80);
    return failure_of(v) + " " + addresses_of(v);
  };
  EXPECT_EQ(at(0), "public 127.0.0.2");
  EXPECT_EQ(at(9), "public 127.0.0.2");
  EXPECT_EQ(names.lookups(), 1);
  EXPECT_EQ(at(10), "public 127.0.0.3");   // moved
  EXPECT_EQ(at(20), "public 127.0.0.3");   // this machine: not taken
  EXPECT_EQ(at(30), "public 127.0.0.3");   // a mixed answer: not taken
  EXPECT_EQ(at(40), "public 127.0.0.3");   // no answer: the last one holds
  EXPECT_EQ(names.lookups(), 5);
}

// A captive portal (a hotel's or a train's network) answers every name
// with a private address before its login: such an answer, which let no
// connection through, is asked again after a minute, for the tab's page as
// for the page's own requests; a local answer that a tab was let through on
// is held, so nothing can rebind it.
TEST(ReachPolicy, AnAnswerRefusedAndUnusedIsAskedAgainAfterAMinute) {
  test::TestAddressPolicy names;
  names.answer("news.example", {{"10.0.0.1"}, {"127.0.0.2"}});
  names.answer("img.example", {{"10.0.0.1"}, {"10.0.0.1", "127.0.0.2"}, {"127.0.0.3"}});
  names.answer("nas.example", {{"10.0.0.9"}, {"127.0.0.2"}});
  auto now = std::chrono::steady_clock::time_point{};
  ReachPolicy policy(names.policy(), [&] { return now; });
  policy.set_own_origins("tabs-1", opened({"http://news.example/", "http://nas.example/"}));
  const auto at = [&](int seconds, const char* host) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    const ReachVerdict v = policy.judge("tabs-1", host, 80);
    return failure_of(v) + " " + addresses_of(v);
  };
  // Before the login: the tab's page is refused (the portal's private
  // answer is not the user's own local service), and so is a page's request.
  EXPECT_EQ(at(0, "img.example"), "refused ");
  EXPECT_EQ(at(59, "img.example"), "refused ");
  EXPECT_EQ(names.lookups(), 1);
  EXPECT_EQ(at(60, "img.example"), "refused ");  // asked again: still mixed
  EXPECT_EQ(at(120, "img.example"), "public 127.0.0.3");
  EXPECT_EQ(names.lookups(), 3);
  // The user opened a name of the local network and reached it: held.
  EXPECT_EQ(at(0, "nas.example"), "local+plain 10.0.0.9");
  EXPECT_EQ(at(600, "nas.example"), "local+plain 10.0.0.9");
  EXPECT_EQ(names.lookups(), 4);
  // After the login the user's page is asked again too.
  policy.set_own_origins("tabs-1", shown({"http://news.example/"}));
  EXPECT_EQ(at(0, "news.example"), "refused ");
  EXPECT_EQ(at(61, "news.example"), "public 127.0.0.2");
}

// The addresses held for a name are judged again at every connection: one
// that has become this machine's since (added to an interface) is refused,
// never reached as a local origin, while the same answer went through
// before.
TEST(ReachPolicy, AHeldAnswerIsJudgedAgainstThisMachineAsItIsNow) {
  test::TestAddressPolicy names;
  names.answer("late.example", {{"127.0.0.3"}});
  AddressPolicy changing = names.policy();
  bool own = false;
  const auto late = *IpAddress::parse("127.0.0.3");
  changing.is_public = [base = changing.is_public, late, &own](const IpAddress& a) {
    return !(own && a == late) && base(a);
  };
  ReachPolicy policy(changing);
  policy.set_own_origins("tabs-1", opened({"http://late.example:8111/"}));
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "late.example", 8111)), "public");
  own = true;
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "late.example", 8111)), "refused");
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "127.0.0.3", 8111)), "refused");
  own = false;
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "late.example", 8111)), "public");
  EXPECT_EQ(names.lookups(), 1);
}

// This machine's network read through a seam: the addresses of its
// interfaces and every address of their on-link prefixes are its own, and
// while the interfaces cannot be read every address is, until a read
// succeeds.
TEST(OwnNetwork, HoldsTheOnLinkPrefixesAndFailsClosed) {
  const auto address = [](const char* text) { return *IpAddress::parse(text); };
  std::vector<Result<std::vector<InterfacePrefix>>> reads;
  reads.push_back(Error(std::string("getifaddrs: Too many open files")));
  reads.push_back(std::vector<InterfacePrefix>{
      {address("127.0.0.1"), 8}, {address("192.0.2.10"), 24}, {address("2a00:db9:5::1"), 64},
      {address("203.0.114.7"), 32}, {address("2a00:db9:7::1"), 0}});
  reads.push_back(Error(std::string("getifaddrs: Too many open files")));
  std::size_t next = 0;
  OwnNetwork own(
      [&]() -> Result<std::vector<InterfacePrefix>> {
        auto r = reads[std::min(next, reads.size() - 1)];
        ++next;
        return r;
      },
      false);
  struct Row {
    const char* address;
    bool own;
  };
  EXPECT_TRUE(own.contains(address("93.184.216.34"))) << "unknown interfaces: nothing is outside";
  const std::vector<Row> rows = {
      {"93.184.216.34", false},   {"203.0.114.7", true},       {"203.0.114.8", false},
      {"192.0.2.200", true},      {"2a00:db9:5::77", true},    {"2a00:db9:5:1::77", false},
      {"::ffff:203.0.114.7", true}, {"2a00:db9:7::1", true},   {"2a00:db9:7::2", false},
  };
  for (const Row& row : rows) {
    next = 1;  // the good read each time
    EXPECT_EQ(own.contains(address(row.address)), row.own) << row.address;
  }
  next = 2;
  EXPECT_TRUE(own.contains(address("93.184.216.34"))) << "a failed read again: nothing is outside";
}

TEST(ReachPolicy, ALocalNameIsRefusedWithoutALookup) {
  test::TestAddressPolicy names;
  names.answer("localhost", {{"127.0.0.2"}});
  ReachPolicy policy(names.policy());
  for (const char* host : {"localhost", "sub.localhost.", "printer.local", "metadata.google.internal", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(failure_of(policy.judge("tabs-1", host, 80)), "refused");
  }
  EXPECT_EQ(names.lookups(), 0);
}

// This machine's own addresses are local whatever their range: the policy
// takes "public" from its address policy, which the program's own makes
// of is_public_address and the interfaces (tested in a namespace below).
TEST(ReachPolicy, AnAddressThePolicyCallsOwnIsLocal) {
  test::TestAddressPolicy names;
  AddressPolicy with_own = names.policy();
  const auto own = *IpAddress::parse("127.0.0.3");
  with_own.is_public = [base = with_own.is_public, own](const IpAddress& a) { return !(a == own) && base(a); };
  names.answer("mine.example", {{"127.0.0.3"}});
  ReachPolicy policy(with_own);
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "127.0.0.3", 8111)), "refused");
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "mine.example", 8111)), "refused");
  EXPECT_EQ(failure_of(policy.judge("tabs-1", "127.0.0.2", 8111)), "public");
}

// What the gate lets through, fed at once and a byte at a time alike.
struct Feed {
  std::string passed;
  bool open = true;
};
Feed feed(RequestGate& gate, const std::string& bytes, bool bytewise) {
  Feed f;
  if (!bytewise) {
    f.open = gate.from_client(bytes, f.passed);
    return f;
  }
  for (const char c : bytes) {
    if (!gate.from_client(std::string_view(&c, 1), f.passed)) {
      f.open = false;
      break;
    }
  }
  return f;
}

TEST(RequestGate, EachHeadOfAKeptConnectionIsReadWholeAndChecked) {
  const std::string own = "Origin: http://dev.example:8080\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: dev.example:8080\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nHost: dev.example:8080\r\n";
  struct Case {
    const char* note;
    std::string bytes;
    std::size_t passed;  // the length of the bytes passed on
    bool open;
  };
  const std::string first = get + "\r\n";
  const std::string with_body = post + own + "Content-Length: 5\r\n\r\nhello";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n";
  const std::string foreign = get + "Origin: http://site.example\r\n\r\n";
  const std::vector<Case> cases = {
      {"no origin (a navigation)", first, first.size(), true},
      {"its own origin", get + own + "\r\n", get.size() + own.size() + 2, true},
      {"another host", foreign, 0, false},
      {"another port of its host", get + "Origin: http://dev.example:9090\r\n\r\n", 0, false},
      {"the same host over https", get + "Origin: https://dev.example:8080\r\n\r\n", 0, false},
      {"a sandboxed frame", get + "Origin: null\r\n\r\n", 0, false},
      {"two origins", get + own + own + "\r\n", 0, false},
      {"a name with a blank", get + "Origin : http://site.example\r\n\r\n", 0, false},
      {"a bare LF hides a header", get + "X-A: 1\nOrigin: http://site.example\r\n\r\n", 0, false},
      {"a folded line", get + "X-A: 1\r\n Origin: http://site.example\r\n\r\n", 0, false},
      {"both framings", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false},
      {"another framing", post + "Transfer-Encoding: gzip\r\n\r\n", 0, false},
      {"a head past 16 KiB", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n" + own + "\r\n", 0, false},
      {"a head not ended past 16 KiB", "GET /" + std::string(17000, 'a'), 0, false},
      {"a second request after a body", with_body + foreign, with_body.size(), false},
      {"a second request after chunks", chunked + foreign, chunked.size(), false},
      {"two requests of its own", with_body + first, with_body.size() + first.size(), true},
      {"not HTTP/1", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, false},
      {"TLS to an http origin", std::string("\x16\x03\x01\x00\x05hello", 10), 0, false},
  };
  for (const bool bytewise : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.note) + (bytewise ? ", a byte at a time" : ""));
      RequestGate gate("dev.example", 8080, true, false);
      const Feed f = feed(gate, k.bytes, bytewise);
      EXPECT_EQ(f.passed, k.bytes.substr(0, k.passed));
      EXPECT_EQ(f.open, k.open);
      EXPECT_EQ(gate.refused(), !k.open);
    }
  }
}

TEST(RequestGate, TlsGoesOnlyToAnHttpsOriginAndAsIs) {
  const std::string hello("\x16\x03\x01\x00\x05hello", 10);
  RequestGate tls("dev.example", 8443, false, true);
  std::string out;
  EXPECT_TRUE(tls.from_client(hello, out));
  EXPECT_TRUE(tls.from_client("GET / HTTP/1.1\r\nOrigin: http://x\r\n\r\n", out));  // inside TLS, not a head
  EXPECT_EQ(out, hello + "GET / HTTP/1.1\r\nOrigin: http://x\r\n\r\n");
  RequestGate plain_only("dev.example", 8443, false, true);
  out.clear();
  EXPECT_FALSE(plain_only.from_client("GET / HTTP/1.1\r\n\r\n", out));
  EXPECT_EQ(out, "");
}

TEST(RequestGate, AnUpgradeTheServerAcceptsCarriesItsFramesAndADeclinedOneNothingMore) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: dev.example\r\nUpgrade: websocket\r\nOrigin: http://dev.example\r\n\r\n";
  {
    RequestGate gate("dev.example", 80, true, false);
    std::string out;
    ASSERT_TRUE(gate.from_client(upgrade, out));
    EXPECT_EQ(out, upgrade);
    EXPECT_TRUE(gate.from_server("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    EXPECT_TRUE(gate.from_client("\x81\x05hello GET / HTTP/1.1\r\nOrigin: null\r\n\r\n", out));
    EXPECT_EQ(out, upgrade + "\x81\x05hello GET / HTTP/1.1\r\nOrigin: null\r\n\r\n");
  }
  {
    RequestGate gate("dev.example", 80, true, false);
    std::string out;
    ASSERT_TRUE(gate.from_client(upgrade, out));
    EXPECT_TRUE(gate.from_server("HTTP/1.1 4"));
    EXPECT_TRUE(gate.from_server("00 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_FALSE(gate.from_client("GET / HTTP/1.1\r\nOrigin: http://site.example\r\n\r\n", out));
    EXPECT_EQ(out, upgrade);
  }
  {
    RequestGate gate("dev.example", 80, true, false);
    std::string out;
    EXPECT_FALSE(gate.from_client(upgrade + "\x81\x05hello", out)) << "frames before the server's answer";
    EXPECT_EQ(out, upgrade);
  }
  {
    RequestGate gate("dev.example", 80, true, false);
    std::string out;
    const std::string foreign = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nOrigin: http://site.example\r\n\r\n";
    EXPECT_FALSE(gate.from_client(foreign, out));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace mvd::net
