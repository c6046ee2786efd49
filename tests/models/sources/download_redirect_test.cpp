// The download's redirect policy in the real client against the hub
// stand-in: three hops followed with the resume's Range on each, a fourth
// refused, a hop off the hub's hosts refused before it is made, and a HEAD
// without a policy answered by the hub's own redirect.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/run_time.hpp"
#include "models/sources/download_commands.hpp"
#include "models/sources/download_plan.hpp"
#include "models/sources/download_state.hpp"
#include "models/sources/download_state_reset.hpp"
#include "net/http.hpp"
#include "peers/hub_peer.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/beside_internet.hpp"
#include "support/child_run.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Each test gets its own hub on loopback serving one model of 5,004 bytes ("GGUF" and 5,000 x).
// Members are destroyed in reverse order, so the hub goes before the folder it serves from, and
// the environment is the last to be put back.
class DownloadRedirect : public ::testing::Test {
 protected:
  DownloadRedirect() {
    // A proxy set in the environment of whoever runs the tests would otherwise stand between the
    // client and the hub, and the request counts below would no longer hold.
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    std::filesystem::create_directories(dir / "repo");
    model = "GGUF" + std::string(5000, 'x');
    dir.write("repo/m.gguf", model);
    hub.add_repo({"o/r", dir / "repo"});
  }
  // Builds the request a resume from byte `from` would send, with the real plan and the real
  // policy. Even a start from zero carries a Range ("bytes=0-"). The plan is dereferenced
  // unchecked, which holds because the repository and file names are fixed valid ones.
  net::HttpRequest download(std::uint64_t from) const {
    const auto plan = models::download_plan(hub.base_url(), "o/r", "m.gguf");
    net::HttpRequest r;
    r.url = plan->url;
    r.headers = {{"Range", "bytes=" + std::to_string(from) + "-"}};
    r.read_timeout = 5000ms;
    // The policy under test. A request without one gets the redirect itself as its answer, as the
    // HEAD test below shows.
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
  // The 206 body is the tail only: bytes 100 to 5,003, so 4,904 of the 5,004.
  EXPECT_EQ(got->body, model.substr(100));
  EXPECT_EQ(got->url, hub.cdn_url() + "/files/o/r/m.gguf") << "the relative Locations were resolved";
  const auto seen = hub.requests();
  // One request to the hub plus three followed hops. This is an ASSERT because the lines below
  // index into the list.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.request.header("Range"), "bytes=100-") << r.request.target;
  // The number in the path is the count of hops still to come: after the first redirect two are
  // left, then one, and the last hop lands on the file itself.
  EXPECT_EQ(seen[1].request.target, "/hop/2/o/r/m.gguf");
  EXPECT_EQ(seen[2].request.target, "/hop/1/o/r/m.gguf");
}

TEST_F(DownloadRedirect, AFourthHopStops) {
  // The first request and three followed redirects make four requests. The fourth request is
  // answered by yet another redirect, and that one the policy turns down.
  ASSERT_TRUE(hub.apply_line("redirect-chain o/r/m.gguf 4"));
  auto got = net::http_request(download(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, net::HttpFailure::Redirect);
  // These are the policy's raw words. The download task puts a French sentence in front of them
  // and gives them as technical details.
  EXPECT_EQ(got.message(), "redirect limit");
  EXPECT_EQ(hub.requests().size(), 4u) << "the fourth redirect is never made";
}

TEST_F(DownloadRedirect, AHopOffTheHubsHostsIsNeverMade) {
  // A peer that really listens, so that a wrongly followed redirect would arrive and be counted.
  // It is on this same machine but under the name localhost, so the refusal has to come from the
  // host's name and not from a failed connection.
  test::ScriptedHttpPeer elsewhere;
  ASSERT_TRUE(hub.apply_line("redirect-to o/r/m.gguf http://localhost:" + std::to_string(elsewhere.port()) + "/m"));
  auto got = net::http_request(download(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, net::HttpFailure::Redirect);
  EXPECT_EQ(got.message(), "Le hub a renvoyé le téléchargement vers localhost, qui n’est pas un hôte du hub : le "
                           "téléchargement est arrêté.");
  // Leaves a stray request time to arrive. Without the pause the count could be read as zero just
  // before the request came in.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(DownloadRedirect, AHeadWithoutAPolicyIsTheHubsOwnAnswer) {
  net::HttpRequest head;
  head.method = "HEAD";
  // No redirect_policy is set on this request, and that is the point of the test: the size and
  // digest of the file are headers of the hub's 302, and following it would lose them.
  head.url = models::download_plan(hub.base_url(), "o/r", "m.gguf")->url;
  auto got = net::http_request(head);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->header("x-linked-size"), std::to_string(model.size()));
  // The digest stands between double quotes, so a reader of this header has to strip them before
  // comparing with a plain hex digest.
  EXPECT_EQ(got->header("x-linked-etag"), "\"" + sha256_hex(model) + "\"");
  EXPECT_TRUE(hub.cdn().requests().empty()) << "nothing reached the CDN";
}

// Counts every connection made to this machine's port 443 on loopback (both
// families) and on its own global address, whatever is asked there.
class LocalTrap {
 public:
  // Opens one listener per address and then starts the thread that counts. An address that cannot
  // be bound is left out without an error, so a caller has to compare listening() with the number
  // of addresses given before trusting a count of zero.
  explicit LocalTrap(const std::vector<std::pair<int, std::string>>& where) {
    for (const auto& [family, address] : where) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // sockaddr_storage is large enough for both families. It starts zeroed, and only the family,
      // port and address are filled in.
      sockaddr_storage a{};
      socklen_t length = 0;
      if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(443);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(443);
        ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
      }
      // Once listen succeeds the kernel completes connections by itself and queues them, so one
      // made while the thread is between two polls is still there to be accepted.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(fd, 16) == 0) fds_.push_back(fd);
      else ::close(fd);
    }
    // Started last, once fds_ is complete. From here on the vector is only read until the join, so
    // it needs no lock; the stop flag and the counter are shared with the other thread and are
    // atomic.
    thread_ = std::thread([this] {
      while (!stop_) {
        // Built anew on each round, so no revents value is left over from the round before.
        std::vector<pollfd> p;
        for (const int fd : fds_) p.push_back({fd, POLLIN, 0});
        // The timeout of 50 ms is what lets the loop see stop_ soon after the destructor sets it.
        // Zero (nothing came) and a negative result (an interrupted poll) both go round again.
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (const auto& one : p)
          if ((one.revents & POLLIN) != 0) {
            // Accepting is enough to count. The connection is closed without a TLS handshake or a
            // read, so an attempt counts even if it would have failed later.
            const int c = ::accept(one.fd, nullptr, nullptr);
            if (c >= 0) {
              ++connections_;
              ::close(c);
            }
          }
      }
    });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then are the
  // descriptors closed. Closed earlier, their numbers could be reused while the thread still polls
  // them.
  ~LocalTrap() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t listening() const { return fds_.size(); }
  int connections() const { return connections_; }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Declared after the members the thread reads, so they are all initialised before it can start.
  std::thread thread_;
};

// The default hub by its name over https, on an internet of the test's own
// (a second network namespace, public addresses, names from a private
// /etc/hosts, the system's CA bundle replaced by a test CA in a mount
// namespace), downloaded through the real command: every name a download
// connects to (the hub's own, each hop's, a CDN's next hop) is reached only
// at the public addresses it resolves to, so a hub that sends it to a name
// of this machine (loopback in both families, this machine's own global
// address) or a local network sends it nowhere, said naming that name; the
// hub's own name resolving here is refused before any connection; a CDN of
// the internet delivers the file.
TEST(DownloadRedirectOfTheHub, NeverSendsTheDownloadToThisMachine) {
  // Checked before anything is set up: unshare and mount below need privileges, and so does
  // listening on port 443.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mount and network namespaces";
  test::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  const std::string model = "GGUF" + std::string(3000, 'x');
  dir.write("repo/m.gguf", model);
  // Each name stands for one case: eu-1 is the public address of the CDN, us-1 is IPv4 loopback,
  // us-2 IPv6 loopback, us-3 this machine's own address, and evil.hf.co a name under a hub domain
  // that leads back here. The hub's own line is kept out so that it can be swapped later.
  const std::string names =
      "127.0.0.1 localhost\n::1 localhost\n"
      "203.0.115.11 cdn-lfs-eu-1.huggingface.co\n"
      "127.0.0.1 cdn-lfs-us-1.huggingface.co\n::1 cdn-lfs-us-2.huggingface.co\n" +
      std::string(test::BesideInternet::kMachine) + " cdn-lfs-us-3.huggingface.co\n127.0.0.1 evil.hf.co\n";
  dir.write("hosts", names + "203.0.115.10 huggingface.co\n");
  // The certificate covers all the names used, so a refusal below cannot be a certificate that did
  // not match its host.
  const auto certs = test::make_test_certificates(
      dir.path(), {}, {"huggingface.co", "cdn-lfs-eu-1.huggingface.co", "cdn-lfs-us-1.huggingface.co",
                       "cdn-lfs-us-2.huggingface.co", "cdn-lfs-us-3.huggingface.co", "evil.hf.co"});
  // The steps inside are not asserted in place. Each one adds a line to a string, and the whole
  // text is compared at the end, so a failed set-up also shows up as a difference that gives its
  // reason.
  const std::string said = test::run_in_child([&] {
    std::string out;
    const auto say = [&](const std::string& what) { out += what + "\n"; };
    // The order counts: first a mount namespace of its own, then the whole tree made private, and
    // only then the two bind mounts. On a tree still shared, the binds would spread to the rest of
    // the machine and replace its hosts file and CA bundle.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(certs.ca_file.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
      return std::string("no mount namespace");
    test::BesideInternet net;
    if (!net.ready() || !net.add_address("203.0.115.10") || !net.add_address("203.0.115.11"))
      return "no internet: " + net.failure();
    test::PeerListen at{"203.0.115.10", 443, certs.cert_file.string(), certs.key_file.string()};
    // Both servers are built inside on_internet, so that their listening sockets belong to the
    // other network namespace and are reached over its public addresses.
    auto hub = net.on_internet([&] { return std::make_unique<test::HubPeer>(std::vector<test::HubRepo>{{"o/r", dir / "repo"}}, at); });
    auto cdn = net.on_internet([&] {
      return std::make_unique<test::ScriptedHttpPeer>(
          test::PeerListen{"203.0.115.11", 443, certs.cert_file.string(), certs.key_file.string()});
    });
    // One path sends the client on to a name that resolves to loopback, and every other path
    // delivers the model. The first hop is thus a good one, and the check has to catch the second.
    cdn->set_handler([&](const test::PeerRequest& r) {
      if (r.path() == "/files/to-local") {
        test::PeerReply moved = test::PeerReply::text("", 302);
        moved.headers.emplace_back("Location", "https://cdn-lfs-us-1.huggingface.co/files/c08");
        return moved;
      }
      return test::PeerReply::text(model);
    });
    // These three are the addresses the bad names resolve to. The line said next proves that all
    // of them were listening, so that the zero connections at the end mean something.
    LocalTrap here({{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}, {AF_INET, test::BesideInternet::kMachine}});
    say("this machine listens on " + std::to_string(here.listening()) + " addresses");
    test::ScopedEnv env;
    // With no hub URL in the environment, the download uses the default hub by its name, which is
    // what this test is about.
    env.unset("MVD_HF_HUB_URL").unset("http_proxy").unset("https_proxy").unset("HTTPS_PROXY").unset("ALL_PROXY");
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .set("MVD_MODEL_STORE", (dir / "store").string());
    RunTime run_time{RunTimeOptions{2, 4}};
    // One whole download through the real commands: the state is reset so that the status read at
    // the end belongs to this one, and the line said is the phase and its detail. A success
    // without detail leaves a space after the phase ("available "), which the expected text
    // contains.
    const auto download = [&](const std::string& what) {
      test::reset_download_state();
      auto started = models::model_download_start(run_time, "o/r", "m.gguf");
      // The result of the wait is dropped: a download still running after 60 seconds is said with
      // its unfinished phase, and the comparison then fails.
      if (started.ok()) (void)test::eventually(models::model_download_idle, std::chrono::seconds(60));
      const auto status = models::model_download_status();
      say(what + ": " + (started.ok() ? status.phase + " " + status.detail : started.message()));
    };
    for (const std::string to : {"https://cdn-lfs-us-1.huggingface.co/files/c08", "https://cdn-lfs-us-2.huggingface.co/files/c08",
                                 "https://cdn-lfs-us-3.huggingface.co/files/c08", "https://evil.hf.co/files/c08",
                                 "https://cdn-lfs-eu-1.huggingface.co/files/to-local", "http://2130706433/files/c08",
                                 "http://127.0.0.1./files/c08"}) {
      // Clears the redirect of the round before, so that just one is in force.
      hub->clear_faults();
      hub->apply_line("redirect-to o/r/m.gguf " + to);
      download(to);
    }
    // The hub's own name turned to this machine: nothing is sent anywhere.
    const std::size_t asked = hub->requests().size();
    // The mount over /etc/hosts is bound to this very file, so the new text must be written into
    // it; another file renamed into its place would not show through.
    test::write_file(dir / "hosts", names + "127.0.0.1 huggingface.co\n");
    download("the hub here");
    say(hub->requests().size() == asked ? "the hub was not asked" : "the hub was asked");
    test::write_file(dir / "hosts", names + "203.0.115.10 huggingface.co\n");
    hub->clear_faults();
    // The good case comes last, with the hub's name back at its public address. It shows that the
    // refusals above were not just a network that never worked.
    hub->apply_line("redirect-to o/r/m.gguf https://cdn-lfs-eu-1.huggingface.co/files/ok");
    download("a CDN of the internet");
    say("this machine was reached " + std::to_string(here.connections()) + " times");
    run_time.shutdown();
    return out;
  });
  const auto refused = [](const std::string& host) {
    return "failed Le nom " + host +
           " mène à une adresse de cet ordinateur ou du réseau local, pas à internet : le téléchargement est arrêté, rien "
           "n’y a été envoyé.";
  };
  const std::string off_hub =
      "failed Le hub a renvoyé le téléchargement vers 127.0.0.1, qui n’est pas un hôte du hub : le téléchargement est "
      "arrêté.";
  // In the to-local line the refused name is us-1, the second hop, and not eu-1, which the
  // download was first sent to and did reach.
  EXPECT_EQ(said, "this machine listens on 3 addresses\n"
                  "https://cdn-lfs-us-1.huggingface.co/files/c08: " + refused("cdn-lfs-us-1.huggingface.co") + "\n" +
                  "https://cdn-lfs-us-2.huggingface.co/files/c08: " + refused("cdn-lfs-us-2.huggingface.co") + "\n" +
                  "https://cdn-lfs-us-3.huggingface.co/files/c08: " + refused("cdn-lfs-us-3.huggingface.co") + "\n" +
                  "https://evil.hf.co/files/c08: " + refused("evil.hf.co") + "\n" +
                  "https://cdn-lfs-eu-1.huggingface.co/files/to-local: " + refused("cdn-lfs-us-1.huggingface.co") + "\n" +
                  "http://2130706433/files/c08: " + off_hub + "\n" +
                  "http://127.0.0.1./files/c08: " + off_hub + "\n" +
                  "the hub here: " + refused("huggingface.co") + "\n" +
                  "the hub was not asked\n"
                  "a CDN of the internet: available \n"
                  "this machine was reached 0 times\n");
}

}  // namespace
}  // namespace mvd
