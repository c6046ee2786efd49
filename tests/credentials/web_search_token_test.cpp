// The web search token in a real Secret Service: a token found in
// web-search.json moves there once and leaves the file; the bearer header
// reaches the remote instance and the token shows nowhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/data_dir.hpp"
#include "browser/web_access_status.hpp"
#include "browser/web_search.hpp"
#include "peers/searxng_peer.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "support/temp_dir.hpp"
#include "support/test_address_policy.hpp"
#include "support/test_ca.hpp"

namespace mvd::browser {
namespace {

using namespace std::chrono_literals;

// Asks secret-tool rather than the program's own store. A failed run and a missing entry both give
// nullopt.
std::optional<std::string> keyring_token() {
  auto run = platform::run_bounded(
      platform::ProcessSpec::of("secret-tool", {"lookup", "service", "mirvalde", "account", "web-search-auth-token"}), 10s);
  if (!run.started || run.timed_out || run.status.exit_code != 0) return std::nullopt;
  return run.out;
}

// The members depend on their order: scope needs the path of data, certs is written into cert_dir,
// and remote loads the certificate files when it is built. They are destroyed in reverse, so each
// one outlives its users.
class RemoteSearchToken : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::credential_delete(kSecretService, kSearchTokenAccount);
    // The keyring is shared by the tests, so any token left by an earlier one is deleted first.
    // The name then resolves to the loopback address on which the peer listens.
    names.answer("search.test", {{"127.0.0.2"}});
    test::SearxngScript script;
    script.results = {{"https://example.org/r", "Remote", "x", "e"}};
    remote.set_script(script);
  }
  // The peer is given port 0, so the system picks a free one and the address can only be put
  // together once remote exists.
  std::string endpoint() const { return "https://search.test:" + std::to_string(remote.port()) + "/"; }

  test::TempDir data;
  ScopedDataDirOverride scope{data.path()};
  test::TempDir cert_dir;
  test::TestCertificates certs = test::make_test_certificates(cert_dir.path(), {"127.0.0.2"}, {"search.test"});
  test::SearxngPeer remote{test::PeerListen{"127.0.0.2", 0, certs.cert_file.string(), certs.key_file.string()}};
  test::TestAddressPolicy names;
};

TEST_F(RemoteSearchToken, MovesTheTokenOutOfTheFileAndSendsItOnlyAsTheHeader) {
  const std::string token = "tok-7f3a9c1e5b";
  // The blanks around the token must not reach the header or the keyring, and "note", which the
  // checks never see used, must survive the rewrite of the file.
  data.write("web-search.json", R"({"provider_id": "searxng-remote", "endpoint": ")" + endpoint() +
                                    R"(", "auth_token": "  )" + token + R"(  ", "note": [1, "kept"]})");
  // Carries the test's name resolution and its certificate authority, so the https request can
  // reach the local peer and accept its certificate.
  const WebRequestSeam seam{names.policy(), certs.ca_file.string()};
  auto found = run_web_search_tool("meteo", "/w", seam);
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_EQ(found->status, "ok");
  EXPECT_EQ(remote.http().requests().back().header("authorization").value_or(""), "Bearer " + token);

  EXPECT_EQ(keyring_token().value_or(""), token);
  const std::string file = data.read("web-search.json");
  EXPECT_EQ(file.find("auth_token"), std::string::npos);
  auto doc = json::parse(file);
  ASSERT_TRUE(doc.ok());
  // Removing the token must not cost the file its other settings.
  EXPECT_EQ(doc->as_object().find("endpoint")->as_string(), endpoint());
  EXPECT_EQ(doc->as_object().find("provider_id")->as_string(), "searxng-remote");
  ASSERT_NE(doc->as_object().find("note"), nullptr);

  // The status probe carries it too; no answer or failure text does.
  SearchHealthCache cache;
  WebStatusSeam status_seam{seam, &cache, {}};
  const auto status = web_access_status(status_seam);
  EXPECT_EQ(status.search, "AVAILABLE");
  // The last request went to the health path, so the header checked next belongs to the status
  // probe and not to the earlier search.
  EXPECT_EQ(remote.http().requests().back().path(), "/healthz");
  EXPECT_EQ(remote.http().requests().back().header("authorization").value_or(""), "Bearer " + token);
  test::SearxngScript forbidden;
  forbidden.search_status = 403;
  remote.set_script(forbidden);
  auto refused = run_web_search_tool("meteo", "/w", seam);
  ASSERT_TRUE(refused.ok());
  // A 403 from the instance is not a failed call: the result is ok and its status says "auth".
  EXPECT_EQ(refused->status, "auth");
  // Covers the good answer, the status, the refused answer and the file as it stands at the end.
  for (const std::string& text : {codec::to_compact(*found), codec::to_compact(status), codec::to_compact(*refused),
                                  data.read("web-search.json")})
    EXPECT_EQ(text.find(token), std::string::npos) << text;
}

TEST_F(RemoteSearchToken, ATokenStoredWithSecretToolIsUsed) {
  // The way the README gives.
  auto store = platform::run_bounded(
      platform::ProcessSpec::of("sh", {"-c", "printf %s stored-by-hand | secret-tool store --label='Mirvalde web search' "
                                             "xdg:schema org.mirvalde.Credential service mirvalde account "
                                             "web-search-auth-token"}),
      10s);
  // In a shell pipeline the exit code is that of the last command, here secret-tool. printf %s
  // adds no newline, so the stored value is exactly the text.
  ASSERT_TRUE(store.started && !store.timed_out && store.status.exit_code == 0) << store.err;
  // No auth_token in the file this time, so the header can only come from the keyring entry.
  data.write("web-search.json", R"({"provider_id": "searxng-remote", "endpoint": ")" + endpoint() + R"("})");
  auto found = run_web_search_tool("meteo", "/w", WebRequestSeam{names.policy(), certs.ca_file.string()});
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(remote.http().requests().back().header("authorization").value_or(""), "Bearer stored-by-hand");
}

}  // namespace
}  // namespace mvd::browser
