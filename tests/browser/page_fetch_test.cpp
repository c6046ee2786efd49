#include "browser/page_fetch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser/web_test_env.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/codec/codec.hpp"
#include "support/test_address_policy.hpp"

namespace mvd::browser {
namespace {

using test::PeerListen;
using test::PeerReply;
using test::PeerRequest;
using test::ScriptedHttpPeer;

// An empty type leaves the Content-Type header out altogether instead of sending it blank; the "no
// type" case relies on this.
PeerReply typed(std::string type, std::string body, int status = 200) {
  PeerReply r;
  r.status = status;
  if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

PeerReply redirect_to(std::string location, int status = 302) {
  PeerReply r = typed("text/html", "", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// site-a and the trap share one port: the trap on 127.0.0.1, where a rebound
// name would land. Another test may already hold site-a's ephemeral port on
// 127.0.0.1, so the pair is drawn again until both addresses take it.
struct SamePortPeers {
  std::unique_ptr<ScriptedHttpPeer> site, trap;
};

// Port 0 lets the system pick site's port, and the trap then asks for the same number. If that
// throws, site is destroyed at the end of the pass, which frees its port before the next draw.
SamePortPeers same_port_peers() {
  for (int attempt = 0;; ++attempt) {
    auto site = std::make_unique<ScriptedHttpPeer>(PeerListen{"127.0.0.2", 0, {}, {}});
    try {
      auto trap = std::make_unique<ScriptedHttpPeer>(PeerListen{"127.0.0.1", site->port(), {}, {}});
      return {std::move(site), std::move(trap)};
    } catch (const std::exception&) {
      // attempt starts at 0, so the 51st failure is the one passed on to the caller.
      if (attempt == 50) throw;
    }
  }
}

// site-a on 127.0.0.2 and site-b on 127.0.0.3 count as public.
class PageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    names.answer("site-a.test", {{"127.0.0.2"}});
    names.answer("site-b.test", {{"127.0.0.3"}});
    // One answer with two addresses, unlike rebind.test below, whose two answers are given one
    // after the other.
    names.answer("mixed.test", {{"127.0.0.2", "127.0.0.1"}});
    names.answer("rebind.test", {{"127.0.0.2"}, {"127.0.0.1"}});
    trap.set_handler([](const PeerRequest&) { return PeerReply::text("trap"); });
  }
  std::string a(const std::string& path) const { return "http://site-a.test:" + std::to_string(site_a.port()) + path; }
  std::string b(const std::string& path) const { return "http://site-b.test:" + std::to_string(site_b.port()) + path; }
  Result<FetchedPage> fetch(const std::string& url) { return fetch_public_page(url, names.policy()); }

  test::WebTestData data;
  test::TestAddressPolicy names;
  // Must stay above site_a and trap: members are initialised in order of declaration, and both
  // references bind to objects it owns.
  SamePortPeers shared = same_port_peers();
  ScriptedHttpPeer& site_a = *shared.site;
  ScriptedHttpPeer site_b{PeerListen{"127.0.0.3", 0, {}, {}}};
  ScriptedHttpPeer& trap = *shared.trap;
};

TEST_F(PageFetch, FollowsTwoPublicRedirectsAndRefusesTheThird) {
  site_a.push(redirect_to(b("/two")));
  site_b.push(redirect_to(a("/three"), 307));
  site_a.push(typed("text/html", "<p>Arrived</p>"));
  auto page = fetch(a("/one"));
  ASSERT_TRUE(page.ok()) << page.message();
  // The page reports the address that was asked for, not /three, where the redirects ended.
  EXPECT_EQ(page->url, a("/one"));
  EXPECT_EQ(page->text, std::string(kUntrustedPageBanner) + "Arrived");
  EXPECT_EQ(codec::to_compact(*page).substr(0, 8), R"({"url":")");

  site_a.push(redirect_to(b("/two")));
  site_b.push(redirect_to(a("/three")));
  site_a.push(redirect_to(b("/four"), 301));
  // site-b has already served /two once in the first half, so the second half is measured from
  // here.
  const std::size_t b_before = site_b.request_count();
  auto refused = fetch(a("/one"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "fetch failed: redirect limit reached");
  // The one extra request is /two. The third redirect points to /four on the same server, and a
  // request for it would make this b_before + 2.
  EXPECT_EQ(site_b.request_count(), b_before + 1);
}

TEST_F(PageFetch, RefusesRedirectsAndNamesThatLeadToPrivateAddresses) {
  site_a.push(redirect_to("http://127.0.0.1:" + std::to_string(trap.port()) + "/"));
  auto to_loopback = fetch(a("/"));
  ASSERT_FALSE(to_loopback.ok());
  // A refusal met on a redirect carries the "fetch failed:" prefix; the refusal of the first
  // address, below, does not.
  EXPECT_EQ(to_loopback.message(), "fetch failed: resolved address is not public");

  auto mixed = fetch("http://mixed.test:" + std::to_string(site_a.port()) + "/");
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.message(), "resolved address is not public");

  // Checked at 127.0.0.2, then the name moves to 127.0.0.1: the connection
  // still goes where the check looked.
  site_a.push(typed("text/plain", "checked address"));
  const std::string rebound = "http://rebind.test:" + std::to_string(site_a.port()) + "/";
  auto pinned = fetch(rebound);
  ASSERT_TRUE(pinned.ok()) << pinned.message();
  EXPECT_EQ(pinned->text, std::string(kUntrustedPageBanner) + "checked address");
  // The connection is tied to the checked address, yet the Host header still carries the name and
  // port from the URL.
  EXPECT_EQ(site_a.requests().back().header("Host").value_or(""), "rebind.test:" + std::to_string(site_a.port()));
  // Covers all three fetches above: neither the redirect, the mixed name nor the moved name
  // reached 127.0.0.1.
  EXPECT_EQ(trap.request_count(), 0u);
}

TEST_F(PageFetch, TurnsBodiesIntoBoundedText) {
  const std::string banner(kUntrustedPageBanner);
  struct Case {
    const char* name;
    PeerReply reply;
    const char* refusal;  // nullptr: a page
    std::string text;     // after the banner
  };
  // A 404 still yields a page, and a missing type is accepted as text. Tags are stripped but
  // entities stay as written. In "a < b and c > d" the part from < to > goes as if it were a tag,
  // and the spaces left around it shrink to one. The zero byte case passes an explicit length of
  // 3, since a plain literal would stop at the zero.
  const Case cases[] = {
      {"error page", typed("text/html", "<h1>Not found</h1>", 404), nullptr, "Not found"},
      {"png", typed("image/png", "\x89PNG"), "unsupported binary content", ""},
      {"zero byte", typed("text/plain", std::string("a\0b", 3)), "unsupported binary content", ""},
      {"no type", typed("", "A short plain sentence."), nullptr, "A short plain sentence."},
      {"xml as html", typed("application/xml", "  <doc><t>Hi</t></doc>"), nullptr, "Hi"},
      {"fixture",
       typed("text/html; charset=utf-8",
             "<html><head><style>p{color:red}</style><script>var x = '<b>';</script></head>"
             "<body><p>Hello&amp; <b>World</b></p></body></html>"),
       nullptr, "Hello&amp; World"},
      {"angle brackets", typed("text/html", "a < b and c > d"), nullptr, "a d"},
      {"json", typed("application/json", "{\"k\": 1}"), nullptr, "{\"k\": 1}"},
      {"octets", typed("application/octet-stream", "abc"), "unsupported binary content", ""},
  };
  for (const auto& c : cases) {
    site_a.push(c.reply);
    auto page = fetch(a("/page"));
    if (c.refusal) {
      ASSERT_FALSE(page.ok()) << c.name;
      EXPECT_EQ(page.message(), c.refusal) << c.name;
    } else {
      ASSERT_TRUE(page.ok()) << c.name << ": " << page.message();
      EXPECT_EQ(page->text, banner + c.text) << c.name;
      EXPECT_EQ(page->status, "ok");
      EXPECT_FALSE(page->truncated) << c.name;
    }
  }
}

TEST_F(PageFetch, CapsTheBodyAndTheText) {
  site_a.push(typed("text/plain", std::string(65536, 'x')));
  auto exact = fetch(a("/exact"));
  ASSERT_TRUE(exact.ok()) << exact.message();
  EXPECT_EQ(exact->bytes, 65536u);
  // A body of exactly 65,536 bytes is already reported as truncated, like the longer one below.
  EXPECT_TRUE(exact->truncated);

  PeerReply big = typed("text/plain", std::string(70000, 'y'));
  // Still sending when the client has its 65,536 bytes.
  big.trickle = std::chrono::milliseconds(20);
  // 70,000 bytes in pieces of 4,096 make 18 pieces, and 16 of them reach the cap. Two are still
  // unsent then, so the client has to hang up instead of reading to the end.
  big.piece = 4096;
  site_a.push(big);
  auto cut = fetch(a("/big"));
  ASSERT_TRUE(cut.ok()) << cut.message();
  EXPECT_EQ(cut->bytes, 65536u);
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE(site_a.wait_for_client_closes(1, std::chrono::seconds(5)));

  std::string long_text;
  while (long_text.size() < 40000) long_text += "é";  // 20,000 characters
  site_a.push(typed("text/plain; charset=utf-8", long_text));
  auto bounded = fetch(a("/long"));
  ASSERT_TRUE(bounded.ok()) << bounded.message();
  // bytes counts the body as received, while the text below is cut much shorter.
  EXPECT_EQ(bounded->bytes, 40000u);
  std::size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes, whose top bits are 10. In é (C3 A9),
  // C3 counts and A9 does not.
  for (const char ch : bounded->text) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  // The banner is inside the counted text, so it uses up part of the 8,000 characters.
  EXPECT_EQ(chars, 8000u);
  EXPECT_TRUE(bounded->text.starts_with(kUntrustedPageBanner));
}

TEST_F(PageFetch, LocalOnlyModeLooksNothingUpAndSendsNothing) {
  data.local_only(true);
  auto refused = fetch(a("/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Mode local uniquement : Web est interdit.");
  // The refusal comes before name resolution, so not even the host name leaves the process.
  EXPECT_EQ(names.lookups(), 0);
  EXPECT_EQ(site_a.request_count(), 0u);
  // The same fixture fetches again once the mode is off, which shows that the refusal is not
  // remembered.
  data.local_only(false);
  site_a.push(typed("text/plain", "back"));
  EXPECT_TRUE(fetch(a("/")).ok());
}

}  // namespace
}  // namespace mvd::browser
