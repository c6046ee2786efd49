/*
 * Checks how web_access_status reports search and page fetching from the saved settings, the
 * privacy mode and a health probe of a scripted SearXNG server. Tests choose an endpoint with
 * local_endpoint, then call status, which passes in the fixture's cache and clock. Moving that
 * clock forward ages a kept probe without waiting. The server's request count tells a fresh probe
 * from a kept one.
 */
#include "browser/web_access_status.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "browser/web_test_env.hpp"
#include "peers/searxng_peer.hpp"
#include "records/codec/codec.hpp"

namespace mvd::browser {
namespace {

using Clock = SearchHealthCache::Clock;

// Binds to port 0 so the system picks a free port, reads the number back and closes the socket.
// Nothing listens there afterwards, so a connection is refused at once.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class WebAccess : public ::testing::Test {
 protected:
  // Every status taken in these tests also checks that uploads and posts are reported as not
  // allowed.
  WebAccessStatus status() {
    WebStatusSeam seam;
    seam.cache = &cache;
    // Reads the member at each call, so adding to now in a test takes effect on the next status.
    seam.now = [this] { return now; };
    WebAccessStatus s = web_access_status(seam);
    EXPECT_FALSE(s.upload_allowed);
    EXPECT_FALSE(s.post_allowed);
    return s;
  }
  void local_endpoint(std::uint16_t port) {
    data.settings(R"({"provider_id": "searxng", "endpoint": "http://127.0.0.1:)" + std::to_string(port) + R"("})");
  }
  test::WebTestData data;
  test::SearxngPeer peer;
  SearchHealthCache cache;
  Clock::time_point now = Clock::now();
};

TEST_F(WebAccess, ReportsWhatIsConfiguredAndAnswering) {
  auto none = status();
  // Compares the whole JSON, key order included. Page fetching is available even without a search
  // provider.
  EXPECT_EQ(codec::to_compact(none),
            R"({"search":"UNAVAILABLE","search_reason":"provider required","provider_id":"unconfigured",)"
            R"("fetch_page":"AVAILABLE","upload_allowed":false,"post_allowed":false})");

  local_endpoint(closed_port());
  auto down = status();
  EXPECT_EQ(down.search, "UNAVAILABLE");
  EXPECT_EQ(down.search_reason, "down");
  EXPECT_EQ(down.provider_id, "searxng");

  struct Case {
    int health;
    const char* search;
    const char* reason;
  };
  // A redirect from the health address counts as down, just like a 404.
  const Case cases[] = {{200, "AVAILABLE", "searxng"}, {301, "UNAVAILABLE", "down"}, {404, "UNAVAILABLE", "down"}};
  local_endpoint(peer.port());
  for (const auto& c : cases) {
    test::SearxngScript script;
    script.health_status = c.health;
    peer.set_script(script);
    now += std::chrono::seconds(60);  // past any kept probe
    auto s = status();
    EXPECT_EQ(s.search, c.search) << c.health;
    EXPECT_EQ(s.search_reason, c.reason) << c.health;
    EXPECT_EQ(s.fetch_page, "AVAILABLE");
    EXPECT_EQ(peer.http().requests().back().path(), "/healthz");
  }
}

TEST_F(WebAccess, KeepsAProbeNineteenWholeSeconds) {
  local_endpoint(peer.port());
  EXPECT_EQ(status().search, "AVAILABLE");
  EXPECT_EQ(peer.http().request_count(), 1u);
  // 19.9 seconds is still 19 whole seconds, so the kept probe answers and the count stays at 1.
  now += std::chrono::milliseconds(19900);
  EXPECT_EQ(status().search, "AVAILABLE");
  EXPECT_EQ(peer.http().request_count(), 1u);
  now += std::chrono::milliseconds(100);  // 20 s after the probe
  test::SearxngScript failing;
  failing.health_status = 503;
  peer.set_script(failing);
  // The server now fails, so "down" can come only from a new probe and not from the kept result.
  EXPECT_EQ(status().search_reason, "down");
  EXPECT_EQ(peer.http().request_count(), 2u);
}

TEST_F(WebAccess, LocalOnlyModeProbesNothing) {
  local_endpoint(peer.port());
  data.local_only(true);
  auto s = status();
  EXPECT_EQ(s.search, "UNAVAILABLE");
  EXPECT_EQ(s.search_reason, "local_only");
  EXPECT_EQ(s.fetch_page, "UNAVAILABLE");
  // The endpoint is set and would answer, so zero requests shows the mode is checked before
  // probing.
  EXPECT_EQ(peer.http().request_count(), 0u);
  // Emptying the settings, with no call to local_only(false), changes the reason to the missing
  // provider.
  data.settings("{}");
  EXPECT_EQ(status().search_reason, "provider required");
}

}  // namespace
}  // namespace mvd::browser
