// The registry resolver against the loopback package registry: addresses
// and headers, status and body failures, version choice and install-script
// detection for npm and crates.
#include "agent/dependencies/registry_resolver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/package_registry.hpp"
#include "records/json/parse.hpp"
#include "support/scoped_env.hpp"

namespace mvd {
namespace {

using test::PackageRegistry;
using test::RegistryReply;

std::string outcome(const Result<ResolvedPackage>& r) {
  if (!r) return r.message();
  return r->version + (r->install_scripts ? " scripts" : "");
}

// Members are initialised before the constructor body runs, so the registry already has an address
// when the settings are written. As env is declared after registry, it is destroyed first, while
// the registry still exists.
class RegistryResolverTest : public ::testing::Test {
 protected:
  RegistryResolverTest() {
    // The npm address carries a leading space and a trailing slash on purpose: the request target
    // "/left-pad" expected later only comes out right if both are trimmed.
    env.set("MVD_NPM_REGISTRY_URL", " " + registry.base_url() + "/ ").set("MVD_CRATES_REGISTRY_URL", registry.base_url());
    // The "test" script of 1.1.0 is not an install hook, so neither release of left-pad may be
    // reported as having install scripts.
    registry.add_npm_package("left-pad", test::npm_document("left-pad", "1.3.0",
                                                            {{"1.1.0", R"({"scripts":{"test":"tap"}})"},
                                                             {"1.3.0", R"({"main":"index.js","module":"x.mjs"})"}}));
    // max_version and newest_version differ so that a test can tell which one was chosen: "latest"
    // must give 1.0.200 although 1.0.201 is newer and listed.
    registry.add_crate("serde", R"({"crate":{"id":"serde","max_version":"1.0.200","newest_version":"1.0.201"},)"
                                R"("versions":[{"num":"1.0.201"},{"num":"1.0.200"},{"num":"0.9.0"}]})");
  }

  PackageRegistry registry;
  test::ScopedEnv env;
};

TEST_F(RegistryResolverTest, LatestOfAnNpmPackageWithItsMetadataAndHeaders) {
  auto r = resolve_registry_package("npm", "left-pad", "latest");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->version, "1.3.0");
  EXPECT_FALSE(r->install_scripts);
  // The expected metadata is the manifest of 1.3.0 plus name and version, which the manifest text
  // given in the fixture does not hold.
  auto expected = json::parse(R"({"main":"index.js","module":"x.mjs","name":"left-pad","version":"1.3.0"})");
  EXPECT_EQ(r->metadata, *expected);

  const auto seen = registry.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/left-pad");
  EXPECT_EQ(seen[0].header("user-agent").value_or(""), "Mirvalde dependency resolver");
  EXPECT_EQ(seen[0].header("accept").value_or(""), "application/json");
  // Counts the header under both spellings, because the lookup above yields a single value and
  // would not reveal an Accept header sent twice.
  std::size_t accepts = 0;
  for (const auto& [k, v] : seen[0].headers) accepts += (k == "Accept" || k == "accept");
  EXPECT_EQ(accepts, 1u);
}

TEST_F(RegistryResolverTest, ScopedNamesTravelWithTheirSlashEncoded) {
  registry.add_npm_package("@scope/pkg", test::npm_document("@scope/pkg", "2.0.0", {{"2.0.0", "{}"}}));
  EXPECT_EQ(outcome(resolve_registry_package("npm", "@scope/pkg", "latest")), "2.0.0");
  ASSERT_EQ(registry.request_count(), 1u);
  EXPECT_EQ(registry.requests()[0].target, "/@scope%2Fpkg");
  // Only slashes are encoded, and all of them: "@a/b/c" has two, so "%2F" appears twice, while the
  // leading "@" stays as it is.
  EXPECT_EQ(encode_npm_package_path("@a/b/c"), "@a%2Fb%2Fc");
  EXPECT_EQ(encode_npm_package_path("left-pad"), "left-pad");

  // The stand-in reads the other spellings and the version documents too.
  for (const char* target : {"/@scope%2fpkg", "/@scope/pkg", "/@scope%2Fpkg/2.0.0", "/left-pad/latest"}) {
    auto answer = send_registry_request(registry.base_url() + target);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(answer->status, 200) << target;
  }
  // A version document is asked for by its own path, here for a release that is not the latest, to
  // show that the path and not the latest tag decides which one is served.
  auto version = send_registry_request(registry.base_url() + "/left-pad/1.1.0");
  ASSERT_TRUE(version.ok());
  auto document = json::parse(version->body);
  ASSERT_TRUE(document.ok()) << version->body;
  // The pointer has to be checked with an ASSERT, since the next line dereferences it.
  ASSERT_NE(document->get_string("version"), nullptr);
  EXPECT_EQ(*document->get_string("version"), "1.1.0");
  auto missing = send_registry_request(registry.base_url() + "/left-pad/9.9.9");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(RegistryResolverTest, RefusalsBeforeTheNetworkSendNothing) {
  EXPECT_EQ(outcome(resolve_registry_package("pip", "requests", "latest")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  // Ecosystem names are matched with their case: "npm" is known, "NPM" is not.
  EXPECT_EQ(outcome(resolve_registry_package("NPM", "left-pad", "latest")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  EXPECT_EQ(outcome(resolve_registry_package("npm", "left pad", "latest")), "DEPENDENCY_NAME_VALIDATION");
  EXPECT_EQ(outcome(resolve_registry_package("npm", "a;b", "latest")), "DEPENDENCY_NO_ARBITRARY_COMMAND");
  EXPECT_EQ(outcome(resolve_registry_package("npm", "git+ssh:x", "latest")), "DEPENDENCY_URL_SOURCE_REJECTED");
  // A version must be exact or "latest"; a range is refused as a validation error and is not
  // resolved to a matching release.
  EXPECT_EQ(outcome(resolve_registry_package("npm", "left-pad", "^1.3.0")), "DEPENDENCY_NAME_VALIDATION");
  // Starts like a valid prerelease but goes on with path segments, so checking only the beginning
  // of the version would let it through.
  EXPECT_EQ(outcome(resolve_registry_package("npm", "left-pad", "1.3.0-x/../y")), "DEPENDENCY_NAME_VALIDATION");
  // Four ways for an address to be unusable: a scheme other than HTTP, no scheme, no host, and a
  // lone slash. Each is refused when the package is resolved, without falling back to the public
  // registry.
  for (const char* bad : {"ftp://127.0.0.1", "registry.npmjs.org", "http://", "/"}) {
    env.set("MVD_NPM_REGISTRY_URL", bad);
    EXPECT_EQ(outcome(resolve_registry_package("npm", "left-pad", "latest")), "NETWORK_UNAVAILABLE") << bad;
    // The other registry's setting does not matter.
    EXPECT_EQ(outcome(resolve_registry_package("cargo", "serde", "latest")), "1.0.200") << bad;
  }
  env.set("MVD_CRATES_REGISTRY_URL", "file:///srv/crates");
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "serde", "latest")), "NETWORK_UNAVAILABLE");
  const auto seen = registry.requests();
  // The four requests are the cargo lookups of the loop, one per bad npm address. The npm refusals
  // and the cargo call with a file address add nothing to the count.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.target, "/api/v1/crates/serde");
}

TEST_F(RegistryResolverTest, SettingsDefaultToThePublicRegistries) {
  // An unset variable and one holding only blanks are treated alike: both give the default
  // address.
  env.unset("MVD_NPM_REGISTRY_URL").set("MVD_CRATES_REGISTRY_URL", "  ");
  EXPECT_EQ(npm_registry_base_url(), "https://registry.npmjs.org");
  EXPECT_EQ(crates_registry_base_url(), "https://crates.io");
  // Blanks around the value and all three trailing slashes go, but the "/npm" path stays, so a
  // mirror can live below the root of its host.
  env.set("MVD_NPM_REGISTRY_URL", "\thttp://mirror.local/npm///\n");
  EXPECT_EQ(registry_base_url("npm"), "http://mirror.local/npm");
  // An unknown ecosystem has no default and gives an empty address.
  EXPECT_EQ(registry_base_url("pip"), "");
}

TEST_F(RegistryResolverTest, StatusesAndBodies) {
  struct Case {
    RegistryReply reply;
    std::string want;
  };
  // The redirect points at left-pad, which the fixture publishes. Following it would give "1.3.0"
  // and a second request, so both checks in the loop below would fail.
  RegistryReply redirect = RegistryReply::text("moved", 301);
  redirect.headers = {{"Location", "/left-pad"}};
  // A 404 or an unusable body means the package was not found, while 301, 429 and 500 count as
  // network trouble. An "error" member refuses the answer even when it is null and a good latest
  // tag stands beside it. The tag must look like a version: "1" is refused, "1.0" is accepted.
  // Status 203 is read like a success.
  const Case cases[] = {
      {RegistryReply::json(R"({"error":"Not found"})", 404), "DEPENDENCY_NOT_FOUND"},
      {RegistryReply::text("slow down", 429), "NETWORK_UNAVAILABLE"},
      {RegistryReply::text("boom", 500), "NETWORK_UNAVAILABLE"},
      {redirect, "NETWORK_UNAVAILABLE"},
      {RegistryReply::text("<html>not json</html>"), "DEPENDENCY_NOT_FOUND"},
      {RegistryReply::json(R"({"error":null,"dist-tags":{"latest":"1.0.0"}})"), "DEPENDENCY_NOT_FOUND"},
      {RegistryReply::json(R"({"dist-tags":{"latest":1}})"), "DEPENDENCY_NOT_FOUND"},
      {RegistryReply::json(R"({"dist-tags":{}})"), "DEPENDENCY_NOT_FOUND"},
      {RegistryReply::json(R"({"dist-tags":{"latest":"1"}})"), "DEPENDENCY_NOT_FOUND"},
      {RegistryReply::json(R"({"dist-tags":{"latest":"1.0"}})"), "1.0"},
      {RegistryReply::json(R"({"dist-tags":{"latest":"2.0.0-rc.1"}})", 203), "2.0.0-rc.1"},
  };
  for (const Case& c : cases) {
    // The count is reset for each case, so the expected single request is that of the current case
    // alone.
    registry.clear_requests();
    registry.script("/mock-pkg", c.reply);
    EXPECT_EQ(outcome(resolve_registry_package("npm", "mock-pkg", "latest")), c.want) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(registry.request_count(), 1u) << "one request, no redirect followed";
  }
  EXPECT_EQ(outcome(resolve_registry_package("npm", "unknown-pkg", "latest")), "DEPENDENCY_NOT_FOUND");
  // The failure is in the body here: an "errors" member makes the crate not found although no
  // error status is scripted.
  registry.script("/api/v1/crates/gone", RegistryReply::json(R"({"errors":[{"detail":"gone"}]})"));
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "gone", "latest")), "DEPENDENCY_NOT_FOUND");
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "unknown_crate", "latest")), "DEPENDENCY_NOT_FOUND");
}

TEST_F(RegistryResolverTest, AnUnreachableRegistryIsNetworkUnavailable) {
  std::string closed;
  {
    // The inner scope ends the registry's life before its address is used, which leaves a
    // well-formed loopback address with nothing of this test behind it. The address is copied out
    // because it is needed after that.
    PackageRegistry gone;
    closed = gone.base_url();
  }
  env.set("MVD_NPM_REGISTRY_URL", closed);
  EXPECT_EQ(outcome(resolve_registry_package("npm", "left-pad", "latest")), "NETWORK_UNAVAILABLE");
}

TEST_F(RegistryResolverTest, InstallScriptsOfTheVersionThatWillBeInstalled) {
  // The presence of a preinstall, install or postinstall key is what counts, not its value: the
  // empty string of 1.0.0 and the null of 2.5.0 are both reported. In 3.0.0 the postinstall key
  // outweighs hasInstallScript being false.
  registry.add_npm_package(
      "scripted", test::npm_document("scripted", "3.0.0",
                                     {{"1.0.0", R"({"scripts":{"preinstall":""}})"},
                                      {"2.0.0", R"({"hasInstallScript":true})"},
                                      {"2.5.0", R"({"scripts":{"install":null}})"},
                                      {"3.0.0", R"({"hasInstallScript":false,"scripts":{"postinstall":"node x"}})"},
                                      {"3.1.0", R"({"hasInstallScript":"yes","scripts":{"test":"x"}})"}}));
  // The latest release and an older one differ in both directions across this package and the
  // next, so reading the scripts of the latest release for a pinned version would give a wrong
  // answer in each.
  registry.add_npm_package("clean-latest", test::npm_document("clean-latest", "2.0.0",
                                                              {{"1.0.0", R"({"scripts":{"postinstall":"x"}})"},
                                                               {"1.5.0", "{}"},
                                                               {"2.0.0", "{}"}}));
  registry.add_npm_package("scripted-latest", test::npm_document("scripted-latest", "2.0.0",
                                                                 {{"1.0.0", "{}"},
                                                                  {"2.0.0", R"({"scripts":{"install":"x"}})"}}));
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"scripted", "latest"}, "3.0.0 scripts"},  // hasInstallScript false, but a postinstall
      {{"scripted", "1.0.0"}, "1.0.0 scripts"},
      {{"scripted", "2.0.0"}, "2.0.0 scripts"},
      {{"scripted", "2.5.0"}, "2.5.0 scripts"},
      {{"scripted", "3.1.0"}, "3.1.0"},  // only the JSON value true counts
      {{"clean-latest", "1.0.0"}, "1.0.0 scripts"},  // an old pinned version that needs its scripts
      {{"clean-latest", "1.5.0"}, "1.5.0"},
      {{"scripted-latest", "1.0.0"}, "1.0.0"},  // a clean pinned version under a scripted latest
      {{"scripted-latest", "latest"}, "2.0.0 scripts"},
  };
  for (const auto& [ask, want] : cases)
    EXPECT_EQ(outcome(resolve_registry_package("npm", ask.first, ask.second)), want) << ask.first << "@" << ask.second;
}

TEST_F(RegistryResolverTest, PinnedNpmVersionsMustBeListed) {
  // 1.2.3 is quoted in a readme and in a dependency range, never listed.
  registry.add_npm_package(
      "readme-pkg",
      test::npm_document("readme-pkg", "2.0.0",
                         {{"2.0.0", R"({"dependencies":{"other":"1.2.3"},"readme":"upgrade from \"1.2.3\""})"},
                          {"2.1.0-beta.1", "{}"}}));
  // The version has to be a key of "versions". Searching the body for the quoted text would find
  // 1.2.3 in the dependency range and wrongly accept it.
  EXPECT_EQ(outcome(resolve_registry_package("npm", "readme-pkg", "1.2.3")), "DEPENDENCY_NOT_FOUND");
  EXPECT_EQ(outcome(resolve_registry_package("npm", "left-pad", "9.9.9")), "DEPENDENCY_NOT_FOUND");
  // A prerelease can be pinned although the latest tag names another version, and its metadata is
  // that of the pinned release.
  auto pre = resolve_registry_package("npm", "readme-pkg", "2.1.0-beta.1");
  ASSERT_TRUE(pre.ok()) << pre.message();
  EXPECT_EQ(*pre->metadata.get_string("version"), "2.1.0-beta.1");
  auto old = resolve_registry_package("npm", "left-pad", "1.1.0");
  ASSERT_TRUE(old.ok()) << old.message();
  EXPECT_EQ(old->version, "1.1.0");
  EXPECT_EQ(*old->metadata.get_string("version"), "1.1.0");
  // A latest tag the versions do not list resolves with null metadata.
  registry.script("/tag-only", RegistryReply::json(R"({"dist-tags":{"latest":"1.0.0"},"versions":{}})"));
  // Only "latest" is this lenient: a pinned version missing from the list is refused, as shown
  // above.
  auto tag = resolve_registry_package("npm", "tag-only", "latest");
  ASSERT_TRUE(tag.ok()) << tag.message();
  EXPECT_TRUE(tag->metadata.is_null());
  EXPECT_FALSE(tag->install_scripts);
}

TEST_F(RegistryResolverTest, Crates) {
  auto latest = resolve_registry_package("cargo", "serde", "latest");
  ASSERT_TRUE(latest.ok()) << latest.message();
  EXPECT_EQ(latest->version, "1.0.200");
  EXPECT_FALSE(latest->install_scripts);
  // Crates resolve without metadata, even when the version is listed, so callers must expect null
  // here.
  EXPECT_TRUE(latest->metadata.is_null());
  EXPECT_EQ(registry.requests().at(0).target, "/api/v1/crates/serde");
  EXPECT_EQ(registry.requests().at(0).header("user-agent").value_or(""), "Mirvalde dependency resolver");

  EXPECT_EQ(outcome(resolve_registry_package("cargo", "serde", "0.9.0")), "0.9.0");
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "serde", "0.9.1")), "DEPENDENCY_NOT_FOUND");
  // A max_version that is present but null is refused; newest_version does not step in for it.
  registry.add_crate("nulled", R"({"crate":{"max_version":null,"newest_version":"1.0.0"},"versions":[]})");
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "nulled", "latest")), "DEPENDENCY_NOT_FOUND");
  // With max_version absent altogether, newest_version is used.
  registry.add_crate("newest", R"({"crate":{"newest_version":"0.3.1"},"versions":[{"num":"0.3.1"}]})");
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "newest", "latest")), "0.3.1");
  // A version quoted as some other key's value is not listed.
  registry.add_crate("quoted", R"({"crate":{"max_version":"2.0.0","description":"\"1.0.0\""},)"
                               R"("versions":[{"num":"2.0.0","max_version":"1.0.0"}]})");
  EXPECT_EQ(outcome(resolve_registry_package("cargo", "quoted", "1.0.0")), "DEPENDENCY_NOT_FOUND");
}

// Calls the readers without a registry or environment, so only the body decides the result.
TEST(RegistryAnswers, ReadersOfTheBodies) {
  // The npm reader works without a "versions" member, then reporting no scripts. A postinstall of
  // false still counts as a script, and an "error" of false still refuses the body.
  const std::pair<std::string, std::string> npm[] = {
      {"not json", "DEPENDENCY_NOT_FOUND"},
      {R"({"error":false})", "DEPENDENCY_NOT_FOUND"},
      {R"({"dist-tags":{"latest":"1.2.3"}})", "1.2.3"},
      {R"({"dist-tags":{"latest":"1.2.3"},"versions":{"1.2.3":{"scripts":{"postinstall":false}}}})", "1.2.3 scripts"},
      {R"({"dist-tags":{"latest":"v1.2"}})", "v1.2"},
      {R"({"dist-tags":{"latest":""}})", "DEPENDENCY_NOT_FOUND"},
      {R"([1,2])", "DEPENDENCY_NOT_FOUND"},
  };
  for (const auto& [body, want] : npm) {
    auto r = read_npm_registry_answer(body);
    EXPECT_EQ(r ? r->latest + (r->install_scripts ? " scripts" : "") : r.message(), want) << body;
  }
  // An empty max_version is a success holding an empty string, unlike the empty npm tag, which is
  // refused.
  const std::pair<std::string, std::string> crates[] = {
      {"{", "DEPENDENCY_NOT_FOUND"},
      {R"({"errors":[]})", "DEPENDENCY_NOT_FOUND"},
      {R"({"crate":{"max_version":"1.0.0","newest_version":"2.0.0"}})", "1.0.0"},
      {R"({"crate":{"max_version":3}})", "DEPENDENCY_NOT_FOUND"},
      {R"({"crate":{"max_version":""}})", ""},
      {R"({"crate":{}})", "DEPENDENCY_NOT_FOUND"},
  };
  for (const auto& [body, want] : crates) {
    auto r = read_crates_registry_answer(body);
    EXPECT_EQ(r ? *r : r.message(), want) << body;
  }
}

// Past the 20-second total time-out (label "slow").
TEST_F(RegistryResolverTest, AStalledRegistryIsNetworkUnavailable) {
  registry.script("/left-pad", RegistryReply::stalled());
  EXPECT_EQ(outcome(resolve_registry_package("npm", "left-pad", "latest")), "NETWORK_UNAVAILABLE");
  // One request shows that a time-out is not followed by another try, which would double the wait.
  EXPECT_EQ(registry.request_count(), 1u);
}

}  // namespace
}  // namespace mvd
