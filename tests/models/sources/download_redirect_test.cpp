// The download's redirect policy in the real client against the hub
// stand-in: three hops followed with the resume's Range on each, a fourth
// refused, a hop off the hub's hosts refused before it is made, and a HEAD
// without a policy answered by the hub's own redirect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "models/sources/download_plan.hpp"
#include "net/http.hpp"
#include "peers/hub_peer.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

class DownloadRedirect : public ::testing::Test {
 protected:
  DownloadRedirect() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    std::filesystem::create_directories(dir / "repo");
    model = "GGUF" + std::string(5000, 'x');
    dir.write("repo/m.gguf", model);
    hub.add_repo({"o/r", dir / "repo"});
  }
  net::HttpRequest download(std::uint64_t from) const {
    const auto plan = models::download_plan(hub.base_url(), "o/r", "m.gguf");
    net::HttpRequest r;
    r.url = plan->url;
    r.headers = {{"Range", "bytes=" + std::to_string(from) + "-"}};
    r.read_timeout = 5000ms;
    r.redirect_policy = models::download_redirect_policy;
    return r;
  }

  test::ScopedEnv env;
  test::TempDir dir;
  std::string model;
  test::HubPeer hub;
};

TEST_F(DownloadRedirect, ThreeHopsAreFollowedWithTheRange) {
  ASSERT_TRUE(hub.apply_line("redirect-chain o/r/m.gguf 3"));
  auto got = net::http_request(download(100));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(got->body, model.substr(100));
  EXPECT_EQ(got->url, hub.cdn_url() + "/files/o/r/m.gguf") << "the relative Locations were resolved";
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.request.header("Range"), "bytes=100-") << r.request.target;
  EXPECT_EQ(seen[1].request.target, "/hop/2/o/r/m.gguf");
  EXPECT_EQ(seen[2].request.target, "/hop/1/o/r/m.gguf");
}

TEST_F(DownloadRedirect, AFourthHopStops) {
  ASSERT_TRUE(hub.apply_line("redirect-chain o/r/m.gguf 4"));
  auto got = net::http_request(download(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, net::HttpFailure::Redirect);
  EXPECT_EQ(got.message(), "redirect limit");
  EXPECT_EQ(hub.requests().size(), 4u) << "the fourth redirect is never made";
}

TEST_F(DownloadRedirect, AHopOffTheHubsHostsIsNeverMade) {
  test::ScriptedHttpPeer elsewhere;
  ASSERT_TRUE(hub.apply_line("redirect-to o/r/m.gguf http://localhost:" + std::to_string(elsewhere.port()) + "/m"));
  auto got = net::http_request(download(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, net::HttpFailure::Redirect);
  EXPECT_EQ(got.message(), "Le hub a renvoyé le téléchargement vers localhost, qui n’est pas un hôte du hub : le "
                           "téléchargement est arrêté.");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(DownloadRedirect, AHeadWithoutAPolicyIsTheHubsOwnAnswer) {
  net::HttpRequest head;
  head.method = "HEAD";
  head.url = models::download_plan(hub.base_url(), "o/r", "m.gguf")->url;
  auto got = net::http_request(head);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->header("x-linked-size"), std::to_string(model.size()));
  EXPECT_EQ(got->header("x-linked-etag"), "\"" + sha256_hex(model) + "\"");
  EXPECT_TRUE(hub.cdn().requests().empty()) << "nothing reached the CDN";
}

}  // namespace
}  // namespace mvd
