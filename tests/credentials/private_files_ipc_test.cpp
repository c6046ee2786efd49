// Every file the program writes for itself stays the user's own: mvd-ipc runs
// the commands that write, from a fresh user's folders under a umask that
// would leave others reading, with a real Secret Service (the web search
// token moves there); then the data folder and LOCALAPPDATA are listed and
// every file must be 0600 and every folder 0700. A web-search.json the user
// wrote 0644 is narrowed when the program rewrites it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "peers/hub_peer.hpp"
#include "support/file_modes.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The order matters: environment, umask and the user's file are set up before the tool starts, the
// commands run one by one, and the folders are listed only after the tool has exited, when it can
// no longer be writing.
TEST(PrivateFilesIpc, EveryFileTheCommandsWriteIsTheUsersOwn) {
  test::TempDir root;
  test::ScopedEnv env;
  const fs::path data = root / "data";
  env.set("MVD_DATA_DIR", data.string()).set("LOCALAPPDATA", (root / "lad").string()).set("HOME", root.path().string());
  // Values inherited from whoever runs the test are removed, so they cannot influence the tool.
  for (const char* v : {"MVD_PRIVACY_FILE", "MVD_ONBOARDING_STATE", "MVD_CONVERSATIONS_DIR", "MVD_LOCAL_RUNTIME_FILE",
                        "MVD_MODEL_PLACEMENT", "MVD_MODEL_STORE", "MVD_CATALOG_DIR"})
    env.unset(v);
  // Under 022 a file created with the usual 0666 comes out as 0644 and a folder created with 0777
  // as 0755. Modes of 0600 and 0700 therefore have to be asked for by the program.
  const test::ScopedUmask umask(022);
  // Written by the user, readable by all, with a token in it.
  fs::create_directories(data);
  // The walk at the end lists what is inside this folder but not the folder itself, so its own
  // mode is set here and not checked.
  fs::permissions(data, fs::perms(0700));
  const fs::path search = data / "web-search.json";
  test::write_file(search,
                   R"({"provider_id":"searxng-remote","endpoint":"https://search.example.org/","auth_token":"tok-91c2"})");
  fs::permissions(search, fs::perms(0644));

  // A download cut off half way leaves its partial file in the data folder.
  test::TempDir hub_files;
  test::HubPeer hub({{"owner/repo", hub_files.path()}});
  // The file is 60004 bytes long, so a connection closed after 20000 cannot deliver all of it.
  test::write_file(hub_files / "m.gguf", "GGUF" + std::string(60000, 'x'));
  ASSERT_TRUE(hub.apply_line("close-after owner/repo/m.gguf 20000"));
  // Set before the tool is started, because a process receives its environment at launch.
  env.set("MVD_HF_HUB_URL", hub.base_url());

  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // saved_task_save appears twice with the same id and a new title, so that rewriting an existing
  // record is covered as well as creating it.
  const struct {
    const char* cmd;
    const char* args;
  } calls[] = {
      {"web_access_status", "{}"},
      {"privacy_set", R"({"enabled":false})"},
      {"onboarding_finish", R"({"profile":"b","preview":false})"},
      {"close_trace_append", R"({"step":"close-received","elapsedMs":3})"},
      {"ask_trace_append", R"({"step":"route","detail":"chat"})"},
      {"conversations_save", R"({"store":{"schema_version":1,"active_id":"","conversations":[]}})"},
      {"conversations_stash_unsaved", R"({"store":{"schema_version":1,"active_id":"","conversations":[]}})"},
      {"saved_memory_save", R"({"id":null,"scope":"personal","workspace":"","text":"note"})"},
      {"saved_task_save",
       R"({"task":{"id":"t1","scope":"personal","workspace":"","conversationId":"c","title":"Plan","objective":"o",)"
       R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}})"},
      {"saved_task_save",
       R"({"task":{"id":"t1","scope":"personal","workspace":"","conversationId":"c","title":"Plan 2","objective":"o",)"
       R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}})"},
      {"local_backend_choose", R"({"backend":"cpu","gpuLayers":null,"tryAnyway":false})"},
      {"workspace_projects_save", R"({"store":{"schema_version":1,"projects":[]}})"},
      {"ssh_profile_save",
       R"({"draft":{"name":"box","host":"box.example.org","port":22,"username":"u","auth":"key","key_path":"~/.ssh/id_ed25519",)"
       R"("remote_root":"/srv"}})"},
      {"vision_stage_image", R"({"data":"iVBORw0KGgpoZWxsbw=="})"},
  };
  int id = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.cmd);
    const std::string n = std::to_string(++id);
    const auto answer =
        tool.ask(R"({"id":)" + n + R"(,"cmd":")" + call.cmd + R"(","args":)" + call.args + "}", 30000).value_or("");
    // rfind with position 0 tests only the start of the answer; the rest may vary. The ids run
    // from 1 to 14 and stay clear of the 90 and 91 used below.
    EXPECT_EQ(answer.rfind(R"({"id":)" + n + R"(,"ok":true)", 0), 0u) << answer;
  }
  ASSERT_EQ(tool.ask(R"({"id":90,"cmd":"model_download_start","args":{"repository":"owner/repo","file":"m.gguf"}})", 30000)
                .value_or("")
                .rfind(R"({"id":90,"ok":true)", 0),
            0u);
  std::string status;
  // Starting the download only reports that it began, so the failure has to be polled for. Up to
  // 300 rounds with 50 ms pauses give it about 15 seconds, plus the time the answers take.
  for (int i = 0; i < 300 && status.find(R"("phase":"failed")") == std::string::npos; ++i) {
    status = tool.ask(R"({"id":91,"cmd":"model_download_status","args":{}})", 30000).value_or("");
    if (status.find(R"("phase":"failed")") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status.find(R"("phase":"failed")"), std::string::npos) << status;
  // Closing the input comes before the wait, as the end of its input is what tells the tool to
  // finish.
  tool.close_input();
  EXPECT_EQ(tool.wait_exit(20000), 0);

  EXPECT_EQ(test::read_file(search).find("tok-91c2"), std::string::npos) << "the token moved to the Secret Service";
  // Offending paths are collected with their modes, so one run names all of them and not just the
  // first.
  std::vector<std::string> wider;
  std::size_t files = 0;
  for (const fs::path& top : {data, root / "lad"}) {
    // The test sets LOCALAPPDATA to this folder but never creates it, so it may be absent.
    if (!fs::exists(top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      const std::string mode = test::mode_text(e.path());
      // is_directory follows symbolic links, so a link to a folder is sorted out here and held to
      // the file mode.
      const bool folder = e.is_directory() && !e.is_symlink();
      if (!folder) ++files;
      if (mode != (folder ? "0700" : "0600")) wider.push_back(mode + " " + fs::relative(e.path(), root.path()).string());
    }
  }
  // At least 7 for the 14 calls. An empty listing would otherwise pass the mode check.
  EXPECT_GE(files, std::size(calls) / 2) << "the commands wrote their files";
  bool partial = false;
  // Proves that a partial download was among the files whose modes were checked.
  for (const auto& e : fs::recursive_directory_iterator(data)) partial = partial || e.path().extension() == ".part";
  EXPECT_TRUE(partial) << "the cut-off download kept its partial file";
  EXPECT_EQ(wider, std::vector<std::string>{});
}

}  // namespace
}  // namespace mvd
