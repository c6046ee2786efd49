// The download's redirect policy in the real client against the hub
// stand-in: three hops followed with the resume's Range on each, a fourth
// refused, a hop off the hub's hosts refused before it is made, and a HEAD
// without a policy answered by the hub's own redirect.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "models/sources/download_plan.hpp"
#include "net/http.hpp"
#include "peers/hub_peer.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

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

// The default hub, by its name over https (a private /etc/hosts and a test
// certificate authority, in namespaces of the test's own): it is not on
// this machine, so no redirect of it may send the download here, in any
// spelling of the address.
TEST(DownloadRedirectOfTheHub, NeverSendsTheDownloadToThisMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mount and network namespaces";
  test::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  dir.write("repo/m.gguf", "GGUF" + std::string(100, 'x'));
  dir.write("hosts", "127.0.0.1 localhost\n127.0.0.1 huggingface.co\n");
  const auto certs = test::make_test_certificates(dir.path(), {"127.0.0.1"}, {"huggingface.co"});
  const std::string said = test::run_in_child([&] {
    std::string out;
    const auto say = [&](const std::string& what) { out += what + "\n"; };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      say("no namespaces");
    // The new namespace's loopback, up.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) say("no loopback");
    ::close(s);
    test::PeerListen at;
    at.port = 443;
    at.tls_cert_file = certs.cert_file.string();
    at.tls_key_file = certs.key_file.string();
    test::HubPeer hub({{"o/r", dir / "repo"}}, at);
    test::ScriptedHttpPeer here;  // a service of this machine
    const std::string p = std::to_string(here.port());
    for (const std::string spelling : {"2130706433", "127.0.0.1.", "127.0.0.1", "0x7f.1"}) {
      hub.clear_faults();
      hub.apply_line("redirect-to o/r/m.gguf http://" + spelling + ":" + p + "/m");
      const auto plan = models::download_plan("https://huggingface.co", "o/r", "m.gguf");
      net::HttpRequest r;
      r.url = plan->url;
      r.ca_file = certs.ca_file.string();
      r.read_timeout = std::chrono::milliseconds(5000);
      r.redirect_policy = models::download_redirect_policy;
      const std::size_t asked = hub.requests().size();
      auto got = net::http_request(r);
      say(spelling + ": " + (got.ok() ? "followed, status " + std::to_string(got->status) : got.message()) +
          (hub.requests().size() > asked ? "" : " (the hub was not reached)"));
    }
    say("this machine's service was asked " + std::to_string(here.request_count()) + " times");
    return out;
  });
  const std::string refused =
      "Le hub a renvoyé le téléchargement vers 127.0.0.1, qui n’est pas un hôte du hub : le téléchargement est arrêté.";
  std::string expected;
  for (const char* spelling : {"2130706433", "127.0.0.1.", "127.0.0.1", "0x7f.1"})
    expected += std::string(spelling) + ": " + refused + "\n";
  expected += "this machine's service was asked 0 times\n";
  EXPECT_EQ(said, expected);
}

}  // namespace
}  // namespace mvd
