// Shared pieces of the runtime selection, settings and residency tests:
// scratch data, HOME and XDG folders, the mvd-ipc tool started in them, and
// the settings update the page sends. Without `keyring` the session bus is a
// dead socket, so no Secret Service is reachable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (data / "data").string())
        .set("LOCALAPPDATA", (data / "localappdata").string())
        .set("HOME", (data / "home").string())
        .set("XDG_CONFIG_HOME", (data / "xdg-config").string())
        .set("XDG_DATA_HOME", (data / "xdg-data").string())
        .set("XDG_CACHE_HOME", (data / "xdg-cache").string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MODEL_RESIDENCY_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_LOCAL_RUNTIME_FILE");
    if (!keyring()) env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data / "no-session-bus").string());
    std::filesystem::create_directories(data / "data");
  }
  // Tests that run inside with-secret-service keep its session bus.
  virtual bool keyring() const { return false; }

  std::filesystem::path selection() const { return data / "data" / "runtime-selection.json"; }
  std::filesystem::path residency() const { return data / "data" / "model-residency.json"; }
  bool exists(const std::filesystem::path& p) const { return std::filesystem::exists(p); }

  // One command through a tool started now (so it sees the current
  // environment), its answer line.
  std::string ask(const std::string& cmd, const std::string& args = "") {
    if (!tool) tool = std::make_unique<LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    const std::string line =
        R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? std::string() : R"(,"args":)" + args) + "}";
    return tool->ask(line, 60000).value_or("<no answer>");
  }
  static std::string ok(const std::string& value) { return R"({"id":1,"ok":true,"value":)" + value + "}"; }
  static std::string error(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

  // The update the settings page sends: its twelve keys, with overrides
  // given as raw JSON members (later keys win: none repeats one).
  static std::string update(const std::string& runtime, const std::string& front_model = "",
                            const std::string& coding_model = "", const std::string& base_url = "",
                            const std::string& extra = "") {
    return R"({"update":{"runtime_id":")" + runtime + R"(","front_model":")" + front_model +
           R"(","coding_model":")" + coding_model + R"(","base_url":")" + base_url + "\"" +
           (extra.empty() ? std::string() : "," + extra) + "}}";
  }

  TempDir data;
  ScopedEnv env;
  std::unique_ptr<LineProcess> tool;
};

}  // namespace mvd::test
