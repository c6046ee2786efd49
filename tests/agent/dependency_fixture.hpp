// Real npm and cargo against the loopback package registry: a workspace
// with a package.json or a Cargo.toml, a private npm cache and CARGO_HOME
// whose config sends crates-io to the stand-in's sparse index, and no
// proxy for the children. The variables are set for the whole test, so
// every child the test's code starts inherits them.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "peers/package_registry.hpp"
#include "platform/process.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

inline constexpr const char* kLeftPadIndex = "module.exports = function leftPad(s, n) { return String(s).padStart(n); };\n";

class DependencyFixture {
 public:
  DependencyFixture() {
    // rustup's cargo finds its toolchains under the real home.
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && !std::getenv("RUSTUP_HOME"))
      env.set("RUSTUP_HOME", (std::filesystem::path(user->pw_dir) / ".rustup").string());
    workspace = std::filesystem::canonical(tree.path()) / "projet";
    std::filesystem::create_directories(workspace);
    env.set("npm_config_cache", (home.path() / "npm-cache").string())
        .set("npm_config_update_notifier", "false")
        .set("npm_config_fetch_retries", "0")
        .set("npm_config_userconfig", (home.path() / "npmrc").string())
        .set("CARGO_HOME", (home.path() / "cargo").string())
        .set("CARGO_TERM_COLOR", "never")
        .set("MVD_NPM_REGISTRY_URL", registry.base_url())
        .set("MVD_CRATES_REGISTRY_URL", registry.base_url())
        .set("MVD_TASK_HISTORY_DIR", (home.path() / "history").string())
        .set("MVD_DATA_DIR", (home.path() / "data").string())
        .set("HOME", home.path().string());
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "npm_config_proxy", "npm_config_https_proxy"})
      env.unset(proxy);
    env.set("NO_PROXY", "127.0.0.1").set("no_proxy", "127.0.0.1");
    std::filesystem::create_directories(home.path() / "cargo");
    write_file(home.path() / "cargo" / "config.toml",
               "[source.crates-io]\nreplace-with = \"standin\"\n\n[source.standin]\nregistry = \"" +
                   registry.sparse_index_url() + "\"\n\n[net]\nretry = 0\n");
    // The controlled runner passes no npm_config_* variable: npm reads the
    // same settings from the user configuration in HOME.
    write_file(home.path() / "npmrc", "fetch-retries=0\nupdate-notifier=false\n");
    write_file(home.path() / ".npmrc", "fetch-retries=0\nupdate-notifier=false\n");
  }

  // left-pad 1.3.0 (and 1.2.0) published with loopback tarballs; `manifest`
  // is the package.json of both releases.
  void publish_left_pad(const std::string& manifest = R"({"main":"dist/index.js"})") {
    const std::string v13 =
        registry.add_npm_release("left-pad", "1.3.0", manifest, {{"dist/index.js", kLeftPadIndex}});
    const std::string v12 =
        registry.add_npm_release("left-pad", "1.2.0", manifest, {{"dist/index.js", kLeftPadIndex}});
    registry.add_npm_package("left-pad", npm_document("left-pad", "1.3.0", {{"1.2.0", v12}, {"1.3.0", v13}}));
  }

  void write_package_json(const std::string& text = "{\n  \"name\": \"projet\",\n  \"version\": \"1.0.0\",\n  \"private\": true\n}\n") {
    write_file(workspace / "package.json", text);
  }
  void write_cargo_toml() {
    write_file(workspace / "Cargo.toml",
               "[package]\nname = \"projet\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n");
    std::filesystem::create_directories(workspace / "src");
    write_file(workspace / "src" / "lib.rs", "");
  }

  static bool have(const char* program) { return platform::resolve_program(program).has_value(); }

  TempDir tree, home;
  ScopedEnv env;
  PackageRegistry registry;
  std::filesystem::path workspace;
};

}  // namespace mvd::test
