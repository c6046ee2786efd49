// What the SSH profile tests share: scratch data, HOME and XDG
// folders, the profiles file in the data folder, the mvd-ipc tool started in
// them, and the profile form as the page sends it. Without `keyring` the
// session bus is a dead socket, so no Secret Service is reachable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class SshFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (scratch / "data").string())
        .set("LOCALAPPDATA", (scratch / "localappdata").string())
        .set("HOME", (scratch / "home").string())
        .set("XDG_CONFIG_HOME", (scratch / "xdg-config").string())
        .set("XDG_DATA_HOME", (scratch / "xdg-data").string())
        .set("XDG_CACHE_HOME", (scratch / "xdg-cache").string())
        .unset("MVD_SSH_PROFILES");
    if (!keyring()) env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-session-bus").string());
  }
  virtual bool keyring() const { return false; }

  std::filesystem::path profiles() const { return scratch / "data" / "ssh-profiles.json"; }

  // One command through a tool started on first use (so it sees the
  // environment of that moment); its answer line.
  std::string ask(const std::string& cmd, const std::string& args = "") {
    if (!tool) tool = std::make_unique<LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    const std::string line =
        R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? std::string() : R"(,"args":)" + args) + "}";
    return tool->ask(line, 30000).value_or("<no answer>");
  }
  static std::string ok(const std::string& value) { return R"({"id":1,"ok":true,"value":)" + value + "}"; }
  static std::string error(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

  // The profile form: these members in the page's order, each replaced by
  // an override's raw JSON, or left out when the override is "-".
  static std::string draft(const std::map<std::string, std::string>& overrides = {}) {
    static const std::pair<const char*, const char*> kDefaults[] = {
        {"id", R"("")"},          {"name", R"("Box")"},       {"host", R"("box.lan")"},
        {"port", "22"},           {"username", R"("me")"},    {"auth", R"("password")"},
        {"key_path", R"("")"},    {"remote_root", R"("/srv/app")"}, {"secret", R"("")"}};
    std::string out = "{";
    for (const auto& [key, fallback] : kDefaults) {
      const auto found = overrides.find(key);
      const std::string value = found == overrides.end() ? fallback : found->second;
      if (value == "-") continue;
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(key) + "\":" + value;
    }
    return R"({"draft":)" + out + "}}";
  }

  TempDir scratch;
  ScopedEnv env;
  std::unique_ptr<LineProcess> tool;
};

}  // namespace mvd::test
