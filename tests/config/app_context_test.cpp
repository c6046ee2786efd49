/*
 * Builds the application context from the embedded assets and checks the settings, package data
 * and access grants that come out of it. The defaults live in ContextTexts, and build_app_context
 * parses them, so a malformed text surfaces as a failed result and not as a half-filled context.
 * The version parser and the assembly of the content security policy are also tested on their own.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include "config/asset_table.hpp"
#include "records/json/writer.hpp"

namespace mvd::config {
namespace {

TEST(AppContext, BuiltInSettings) {
  auto built = build_app_context(embedded_assets());
  ASSERT_TRUE(built.ok()) << built.message();
  const AppContext& c = *built;
  EXPECT_EQ(c.config.product_name, "Mirvalde");
  EXPECT_EQ(c.config.version.text(), "0.3.10");
  EXPECT_EQ(c.config.identifier, "local.mirvalde.app");
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowSettings* main = c.config.window("main");
  ASSERT_NE(main, nullptr);
  // The title repeats the version, so a version change has to reach this line as well as the
  // version and package checks.
  EXPECT_EQ(main->title, "Mirvalde 0.3.10");
  EXPECT_EQ(main->inner_size.width, 1360);
  EXPECT_EQ(main->inner_size.height, 840);
  EXPECT_EQ(main->min_inner_size.width, 940);
  EXPECT_EQ(main->min_inner_size.height, 620);
  EXPECT_FALSE(main->max_inner_size.has_value());
  EXPECT_FALSE(main->centred);
  EXPECT_TRUE(main->resizable && main->maximisable && main->minimisable && main->closable);
  EXPECT_EQ(c.config.dev_url.host, "localhost");
  EXPECT_EQ(c.config.dev_url.port, 1420);
  EXPECT_FALSE(c.config.app_folder_root.has_value());
  EXPECT_EQ(c.package.display_name, "Mirvalde");
  EXPECT_EQ(c.package.package_name, "mirvalde");
  EXPECT_EQ(c.package.version.minor, 3u);
  EXPECT_EQ(c.package.version.patch, 10u);
  // Shows that the context's grants cover the same label as its window; a mismatch would refuse
  // the page its shell operations.
  EXPECT_EQ(c.access.route("app:version", CallOrigin::Local, "main"), CallRoute::ShellOperation);
}

TEST(AppContext, UpdaterEntryWithoutABuildHost) {
  auto built = build_app_context(embedded_assets());
  ASSERT_TRUE(built.ok());
  const json::Value* updater = built->config.extension("updater");
  // The compact text is compared whole, which fixes the key order and keeps empty settings present
  // as [] and "" instead of leaving them out.
  ASSERT_NE(updater, nullptr);
  // This build names no update host and no key: the source is unconfigured.
  EXPECT_EQ(json::to_compact(*updater),
            "{\"endpoints\":[],\"pubkey\":\"\",\"signed_version_required\":true,"
            "\"windows\":{\"install_mode\":\"passive\"}}");
}

TEST(AppContext, UpdaterEndpointFromTheHost) {
  // Only the endpoint and the key are set, so the signed version requirement and the passive
  // install mode come from the defaults of UpdaterSettings.
  UpdaterSettings s;
  s.endpoints.push_back("https://updates.example/updates/mvd/beta/latest.json");
  s.pubkey = "a2V5";
  EXPECT_EQ(json::to_compact(s.to_json()),
            "{\"endpoints\":[\"https://updates.example/updates/mvd/beta/latest.json\"],\"pubkey\":\"a2V5\","
            "\"signed_version_required\":true,\"windows\":{\"install_mode\":\"passive\"}}");
}

TEST(AppContext, TextsThatDoNotParseFailTheBuild) {
  // Each block changes one text and leaves the others at their defaults, so the failure can only
  // come from that text.
  ContextTexts bad_version;
  bad_version.version = "0.3";
  auto a = build_app_context(embedded_assets(), bad_version);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.message().find("invalid version \"0.3\""), std::string::npos) << a.message();

  ContextTexts bad_url;
  bad_url.dev_url = "localhost:1420";
  EXPECT_FALSE(build_app_context(embedded_assets(), bad_url).ok());

  ContextTexts bad_label;
  bad_label.window_label = "";
  EXPECT_FALSE(build_app_context(embedded_assets(), bad_label).ok());
}

TEST(SemVer, Forms) {
  EXPECT_EQ(parse_semver("0.3.10")->text(), "0.3.10");
  auto full = parse_semver("1.2.3-beta.1+build.5");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pre, "beta.1");
  EXPECT_EQ(full->build, "build.5");
  // Three numbers are required, with no leading zeros and no surrounding space. A "-" or "+" must
  // be followed by something, and the dotted parts of a pre-release may not be empty, as in
  // "a..b".
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          " 1.2.3"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

TEST(SecurityPolicy, HashesJoinTheScriptSources) {
  // Hashes arrive already quoted and are appended after 'self' in the order given.
  EXPECT_EQ(content_security_policy(kSecurityPolicy, {"'sha256-abc='"}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
            "frame-src 'self' http://127.0.0.1:*; img-src 'self' data:; base-uri 'none'; form-action 'none'; object-src 'none'; "
            "script-src 'self' 'sha256-abc='");
  EXPECT_EQ(content_security_policy("default-src 'self'; script-src 'self'", {"'sha256-a='", "'sha256-b='"}),
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='");
  // A policy without script-src gains one that allows 'self', even when there are no hashes to
  // add.
  EXPECT_EQ(content_security_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

}  // namespace
}  // namespace mvd::config
