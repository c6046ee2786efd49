#include "net/public_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http.hpp"
#include "net/url.hpp"
#include "peers/scripted_http_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/test_address_policy.hpp"

namespace mvd::net {
namespace {

using test::PeerReply;
using test::ScriptedHttpPeer;

// Text that does not parse fails the test here, so a typo in a row expecting false cannot pass as
// a refusal.
bool is_public(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a && is_public_address(*a);
}

TEST(PublicAddress, RefusesEveryNonPublicRangeAtBothEnds) {
  struct Range {
    const char* first;
    const char* last;
    const char* outside;  // nullptr: the neighbour is refused too
  };
  const Range refused[] = {
      {"0.0.0.0", "0.255.255.255", "1.0.0.0"},
      {"10.0.0.0", "10.255.255.255", "11.0.0.0"},
      {"100.64.0.0", "100.127.255.255", "100.128.0.0"},
      {"127.0.0.0", "127.255.255.255", "128.0.0.0"},
      {"169.254.0.0", "169.254.255.255", "169.255.0.0"},
      {"172.16.0.0", "172.31.255.255", "172.32.0.0"},
      {"192.0.0.0", "192.0.0.255", "192.0.1.0"},
      {"192.0.2.0", "192.0.2.255", "192.0.3.0"},
      {"192.168.0.0", "192.168.255.255", "192.169.0.0"},
      {"198.18.0.0", "198.19.255.255", "198.20.0.0"},
      {"198.51.100.0", "198.51.100.255", "198.51.101.0"},
      {"203.0.113.0", "203.0.113.255", "203.0.114.0"},
      {"224.0.0.0", "255.255.255.255", "223.255.255.255"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(is_public(r.first)) << r.first;
    EXPECT_FALSE(is_public(r.last)) << r.last;
    EXPECT_TRUE(is_public(r.outside)) << r.outside;
  }
  const std::pair<const char*, bool> v6[] = {
      {"::", false},           {"::1", false},          {"::ffff:10.0.0.1", false}, {"::ffff:8.8.4.4", true},
      {"64:ff9b::1", false},   {"fe80::1", false},      {"fc00::1", false},         {"fdff::1", false},
      {"2001:db8::1", false},  {"ff02::1", false},      {"2000::1", true},          {"2606:4700::1111", true},
      {"3fff:ffff::1", true},  {"4000::1", false},      {"::ffff:127.0.0.1", false},
  };
  for (const auto& [text, expected] : v6) EXPECT_EQ(is_public(text), expected) << text;
}

TEST(PublicUrl, RefusesLocalPrivateAndCredentialedAddresses) {
  test::TestAddressPolicy names;
  names.answer("example.org", {{"127.0.0.2"}});
  // One private address among the answers is enough to refuse the name, since a connection might
  // pick that one.
  names.answer("mixed.test", {{"127.0.0.2", "10.1.2.3"}});
  // A name that resolves to an empty list is refused as not public, unlike unknown.test, whose
  // lookup itself fails.
  names.answer("nothing.test", {{}});
  const AddressPolicy policy = names.policy();
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: accepted
    // Whether the resolver is asked. A URL refused for its form, or one with a literal address,
    // must cost no lookup.
    bool looks_up;
  };
  const Case cases[] = {
      {"  https://example.org  ", nullptr, true},
      {"not a url", "unsupported url", false},
      {"http://user@example.org/", "credentials in url are rejected", false},
      {"http://:secret@example.org/", "credentials in url are rejected", false},
      {"ftp://user@example.org/", "credentials in url are rejected", false},
      {"ftp://example.org/", "unsupported scheme", false},
      {"file:///etc/passwd", "unsupported scheme", false},
      {"FILE:///etc/passwd", "unsupported scheme", false},
      {"data:text/plain,hello", "unsupported scheme", false},
      {"javascript:alert(1)", "unsupported scheme", false},
      {"ws://example.org/", "unsupported scheme", false},
      {"http://localhost:8080/", "local or private destination is rejected", false},
      {"http://LOCALHOST./", "local or private destination is rejected", false},
      {"http://printer.local/", "local or private destination is rejected", false},
      {"http://service.internal/", "local or private destination is rejected", false},
      {"http://metadata.google.internal/", "local or private destination is rejected", false},
      {"http://0.0.0.0/", "local or private destination is rejected", false},
      {"http://127.0.0.1/", "resolved address is not public", false},
      {"http://[::1]/", "resolved address is not public", false},
      {"http://169.254.169.254/latest", "resolved address is not public", false},
      {"http://10.20.30.40/", "resolved address is not public", false},
      {"http://100.64.1.1/", "resolved address is not public", false},
      {"http://[fe80::1]/", "resolved address is not public", false},
      {"http://[::ffff:192.168.1.1]/", "resolved address is not public", false},
      {"http://mixed.test/", "resolved address is not public", true},
      {"http://nothing.test/", "resolved address is not public", true},
      {"http://unknown.test/", "dns failed: Name or service not known", true},
  };
  for (const auto& c : cases) {
    // The counter runs on through the whole table, so each row measures its own difference.
    const int before = names.lookups();
    auto checked = check_public_http_url(c.url, policy);
    if (c.refusal) {
      ASSERT_FALSE(checked.ok()) << c.url;
      EXPECT_EQ(checked.message(), c.refusal) << c.url;
    } else {
      ASSERT_TRUE(checked.ok()) << c.url << ": " << checked.message();
    }
    // An accepted name is looked up exactly once. With a second lookup, the addresses checked and
    // the addresses returned could differ.
    EXPECT_EQ(names.lookups() - before, c.looks_up ? 1 : 0) << c.url;
  }
  auto accepted = check_public_http_url("  https://example.org  ", policy);
  ASSERT_TRUE(accepted.ok());
  // The blanks around the text are trimmed and the empty path becomes "/".
  EXPECT_EQ(accepted->url.href(), "https://example.org/");
  ASSERT_EQ(accepted->pins().size(), 1u);
  // The URL names no port, so the pin takes the default of https.
  EXPECT_EQ(accepted->pins()[0].port, 443);
  // The pin carries the address that was checked, so the client can connect to it without
  // resolving the name again.
  EXPECT_EQ(accepted->pins()[0].addresses, std::vector<std::string>{"127.0.0.2"});
}

// What a browser tab's page may not reach on another host: this machine
// and local networks in every spelling, and names by what they resolve to.
TEST(PublicUrl, ANonPublicDestinationInEverySpelling) {
  test::TestAddressPolicy names;
  names.answer("svc.test", {{"127.0.0.1"}});
  names.answer("public.test", {{"127.0.0.2"}});
  names.answer("mixed.test", {{"127.0.0.2", "192.168.1.1"}});
  const AddressPolicy policy = names.policy();
  const struct {
    const char* url;
    bool local;
  } rows[] = {
      {"http://[::]:8080/", true},
      {"http://0.0.0.0:8080/", true},
      {"http://0:8080/", true},
      {"http://localhost.:8080/", true},
      {"http://sub.localhost.:8080/", true},
      {"ws://sub.localhost:8080/", true},
      {"http://127.1:8080/", true},
      {"http://[::ffff:127.0.0.1]:8080/", true},
      {"http://[::ffff:0:0]:8080/", true},
      {"http://[::1]/", true},
      {"http://192.168.0.1/", true},
      {"http://svc.test:8080/", true},
      {"http://svc.test.:8080/", true},
      {"wss://svc.test/", true},
      {"http://mixed.test/", true},
      {"http://public.test/", false},
      {"http://unknown.test/", false},
      {"http://127.0.0.2/", false},  // public to this policy
  };
  for (const auto& row : rows) {
    auto url = parse_url(row.url);
    ASSERT_TRUE(url.ok()) << row.url;
    EXPECT_EQ(reaches_non_public_address(*url, policy), row.local) << row.url;
  }
}

TEST(PublicUrl, TheSystemPolicyRefusesLoopbackNames) {
  // "localhost" is caught by name; a name the system resolves to loopback
  // would be caught by address. Nothing here leaves the machine.
  auto checked = check_public_http_url("http://127.0.0.2/");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.message(), "resolved address is not public");
}

TEST(UrlResolution, ResolvesReferencesAgainstABase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* href;
  };
  // A relative reference replaces what follows the base's last slash: "/searx/" plus "search"
  // keeps the folder, while "/searx" loses it. The base's query and fragment are dropped, and a
  // reference that is only a query keeps the whole path.
  const Case cases[] = {
      {"http://127.0.0.1:8888/searx/", "search", "http://127.0.0.1:8888/searx/search"},
      {"http://127.0.0.1:8888/searx", "search", "http://127.0.0.1:8888/search"},
      {"http://127.0.0.1:8888", "healthz", "http://127.0.0.1:8888/healthz"},
      {"https://a.test/x/y?q=1#f", "z", "https://a.test/x/z"},
      {"https://a.test/x/y", "../up", "https://a.test/up"},
      {"https://a.test/x/y", "/root?k=v", "https://a.test/root?k=v"},
      {"https://a.test/x/y", "//b.test/p", "https://b.test/p"},
      {"https://a.test/x/y", "http://c.test/", "http://c.test/"},
      {"https://a.test/x/y", "?only", "https://a.test/x/y?only"},
  };
  for (const auto& c : cases) {
    auto base = parse_url(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    auto resolved = resolve_url(*base, c.reference);
    ASSERT_TRUE(resolved.ok()) << c.reference;
    EXPECT_EQ(resolved->href(), c.href) << c.base << " + " << c.reference;
  }
}

TEST(UrlResolution, FormEncodingRoundTrips) {
  // A space becomes "+", so a literal "&" or "=" has to be escaped, and "é" becomes its two UTF-8
  // bytes, C3 and A9.
  EXPECT_EQ(form_urlencode("état des lieux & co=1"), "%C3%A9tat+des+lieux+%26+co%3D1");
  // "+" must be turned into a space before the percent escapes are decoded: "a%2Bb+c" gives "a+b
  // c", and the other order would give "a b c". A key without "=" gets an empty value.
  const auto pairs = form_urldecode("q=%C3%A9t%C3%A9+chaud&format=json&flag&x=a%2Bb+c");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"q", "été chaud"}, {"format", "json"}, {"flag", ""}, {"x", "a+b c"}};
  EXPECT_EQ(pairs, expected);
  auto url = parse_url("http://127.0.0.1:1/search");
  ASSERT_TRUE(url.ok());
  // Changes the URL in place and starts the query itself, as the URL had none.
  append_query_pairs(*url, {{"q", "a&b c"}, {"format", "json"}});
  EXPECT_EQ(url->href(), "http://127.0.0.1:1/search?q=a%26b+c&format=json");
}

// The client's own features, against stand-ins on 127.0.0.2 and 127.0.0.1.
TEST(HttpClientFeatures, PinsAHostNameToTheCheckedAddressAndIgnoresProxies) {
  // Port 0 lets the system pick a free port, which is read back below through site.port().
  ScriptedHttpPeer site(test::PeerListen{"127.0.0.2", 0, {}, {}});
  ScriptedHttpPeer proxy;  // a trap: nothing may come here
  site.set_handler([](const test::PeerRequest&) { return PeerReply::text("pinned"); });
  test::ScopedEnv env;
  // NO_PROXY is unset as well, or an exclusion in the developer's environment could explain why
  // the proxy saw nothing.
  env.set("http_proxy", proxy.base_url()).set("HTTP_PROXY", proxy.base_url()).unset("NO_PROXY").unset("no_proxy");
  HttpRequest request;
  // The .test domain is reserved and has no public DNS entries, so the request can only arrive by
  // way of the pin.
  request.url = "http://pinned.test:" + std::to_string(site.port()) + "/x";
  // The pin is given for a host and a port together, and both match the URL.
  request.pinned = {{"pinned.test", site.port(), {"127.0.0.2"}}};
  request.no_proxy = true;
  request.total_timeout = std::chrono::seconds(5);
  auto response = http_request(request);
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->body, "pinned");
  ASSERT_EQ(site.request_count(), 1u);
  // Pinning changes only where the connection goes: the server still sees the name in Host.
  EXPECT_EQ(site.requests()[0].header("Host").value_or(""), "pinned.test:" + std::to_string(site.port()));
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpClientFeatures, CutsTheBodyAtTheCapAndLeaves) {
  ScriptedHttpPeer site;
  PeerReply big = PeerReply::text(std::string(70000, 'a'));
  // Still sending when the client has its 65,536 bytes.
  big.trickle = std::chrono::milliseconds(20);
  // 16 pieces of 4096 bytes make exactly 65536, so 4464 bytes are still unsent when the cap is
  // reached.
  big.piece = 4096;
  site.push(big);
  HttpRequest request;
  request.url = site.base_url() + "/big";
  request.body_cap = 65536;
  request.truncate_at_cap = true;
  request.total_timeout = std::chrono::seconds(5);
  auto response = http_request(request);
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->body.size(), 65536u);
  // The flag is how a caller tells a body that was cut from one that happens to be 65536 bytes
  // long.
  EXPECT_TRUE(response->truncated);
  // The client closes the connection at the cap and does not read the rest.
  EXPECT_TRUE(site.wait_for_client_closes(1, std::chrono::seconds(5)));
  // Without truncation the same cap fails as too large, as before.
  site.push(PeerReply::text(std::string(70000, 'a')));
  // The same request is used again with only this flag changed, so the different outcome is due to
  // it alone.
  request.truncate_at_cap = false;
  auto refused = http_request(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpFailure::TooLarge);
}

TEST(HttpClientFeatures, FollowsRedirectsOnlyThroughThePolicy) {
  ScriptedHttpPeer site;
  auto redirect = [&](int status, std::string location) {
    PeerReply r = PeerReply::text("", status);
    r.headers.emplace_back("Location", std::move(location));
    return r;
  };
  struct Case {
    int status;
    const char* method_after;
    bool body_after;
  };
  // Only 303 turns the POST into a GET and drops the body. 301 keeps the method here, although
  // many browsers change it to GET.
  const Case cases[] = {{301, "POST", true}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const auto& c : cases) {
    // The replies are used up in order: the redirect answers /a/start and the second reply answers
    // the hop.
    site.push(redirect(c.status, "next?x=1"));
    site.push(PeerReply::text("arrived"));
    const std::size_t before = site.request_count();
    std::vector<std::vector<std::string>> seen;
    HttpRequest request;
    request.method = "POST";
    request.body = "payload";
    request.url = site.base_url() + "/a/start";
    request.total_timeout = std::chrono::seconds(5);
    // The policy gets the target already resolved to a full URL, plus the URLs visited so far. The
    // target is not yet among those, so it is appended to record the whole path.
    request.redirect_policy = [&](const std::string& target, const std::vector<std::string>& visited) {
      auto copy = visited;
      copy.push_back(target);
      seen.push_back(copy);
      return RedirectVerdict::follow();
    };
    auto response = http_request(request);
    ASSERT_TRUE(response.ok()) << response.message();
    EXPECT_EQ(response->body, "arrived");
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), before + 2);
    // The relative Location "next?x=1" replaces "start" in /a/start.
    EXPECT_EQ(requests.back().target, "/a/next?x=1");
    EXPECT_EQ(requests.back().method, c.method_after) << c.status;
    EXPECT_EQ(requests.back().body.empty(), !c.body_after) << c.status;
    // One hop means one call to the policy. The first request is not put to it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{site.base_url() + "/a/start", site.base_url() + "/a/next?x=1"}));
  }
  // A stopped hop fails with the policy's text; no policy: the 3xx is the answer.
  site.push(redirect(302, "/elsewhere"));
  HttpRequest request;
  request.url = site.base_url() + "/";
  request.redirect_policy = [](const std::string&, const std::vector<std::string>&) {
    return RedirectVerdict::refuse("not there");
  };
  auto stopped = http_request(request);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, HttpFailure::Redirect);
  EXPECT_EQ(stopped.message(), "not there");
  site.push(redirect(302, "/elsewhere"));
  // Without a policy the client follows nothing, so a caller that wants redirects has to supply
  // one.
  request.redirect_policy = nullptr;
  const std::size_t before = site.request_count();
  auto plain = http_request(request);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);
  // Exactly one more request shows that the Location was left alone.
  EXPECT_EQ(site.request_count(), before + 1);
}

}  // namespace
}  // namespace mvd::net
