// A save that meets a full disk says so, with the kind of file, through the
// real mvd-ipc tool on a small tmpfs (skipped where no tmpfs can be
// mounted); the existing file is kept byte for byte.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(data);
    mounted = ::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (dir.path() / "local").string())
        .set("MVD_ONBOARDING_STATE", (data / "onboarding-state.json").string())
        .unset("MVD_SSH_PROFILES")
        .set("MVD_LOCAL_RUNTIME_FILE", (data / "local-runtime.json").string())
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  }
  void TearDown() override {
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  }

  // Fills what is left of the file system.
  void fill() {
    std::ofstream out(data / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && out; ++i) out.write(block.data(), block.size()), out.flush();
  }

  test::TempDir dir;
  test::ScopedEnv env;
  fs::path data = dir.path() / "data";
  bool mounted = false;
};

TEST_F(FullDisk, EachSaveNamesTheFullDiskAndTheKindOfFile) {
  test::LineProcess tool({MVD_IPC_TOOL});
  const auto ask = [&](const std::string& cmd, const std::string& args) {
    return tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 30000).value_or("<no answer>");
  };
  const std::string model = (dir.path() / "m.gguf").string();
  std::ofstream(model) << "gguf";
  const std::string preset = R"({"preset":{"id":"","name":"Un","model_file":")" + model +
                             R"(","runtime_id":"mvd-local-gguf","backend":"cpu","gpu_mode":"auto","cpu_weights":"auto"}})";
  // A first save of each while there is room: the files then exist.
  ASSERT_NE(ask("agent_preset_create", preset).find("\"ok\":true"), std::string::npos);
  const std::string presets_before = test::read_file(data / "agent-presets.json");
  fill();

  struct Row {
    const char* cmd;
    std::string args;
    const char* kind;
  };
  const Row rows[] = {
      {"agent_preset_create", preset, "les préréglages"},
      {"ssh_profile_save",
       R"({"draft":{"id":"","name":"Box","host":"box.lan","port":22,"username":"me","auth":"password",)"
       R"("key_path":"","remote_root":"/srv","secret":""}})",
       "les profils SSH"},
      {"onboarding_finish", R"({"profile":"balanced","preview":false})", "l’état de l’accueil"},
      {"local_runtime_save", R"({"executable":"","modelFile":"","developerOverride":false})",
       "les réglages du runtime local"},
      {"local_backend_choose", R"({"backend":"cpu","gpuLayers":null,"tryAnyway":false})",
       "les réglages du runtime local"},
  };
  for (const Row& row : rows) {
    const std::string expected = std::string(R"({"id":1,"ok":false,"error":"Disque plein : impossible d'enregistrer )") +
                                 row.kind + ". Les fichiers existants sont conservés.\"}";
    EXPECT_EQ(ask(row.cmd, row.args), expected) << row.cmd;
  }
  EXPECT_EQ(test::read_file(data / "agent-presets.json"), presets_before);
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().ends_with(".mvd-tmp")) << e.path();
}

}  // namespace
}  // namespace mvd
