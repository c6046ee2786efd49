// The download commands through the real dispatcher (the mvd-ipc tool)
// against the hub stand-in: a download polled to its end and listed with
// its digest, and an input closed mid-transfer that ends the process at
// once with the .part kept for a resume, and a stopped download's partial
// removed by its repository and file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "models/sources/download_plan.hpp"
#include "peers/hub_peer.hpp"
#include "records/sha256.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DownloadCommandsIpc : public ::testing::Test {
 protected:
  DownloadCommandsIpc() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .set("MVD_MODEL_STORE", (dir / "store").string())
        .set("MVD_HF_HUB_URL", hub.base_url())
        .unset("MVD_MODEL_COMPANIONS_FILE");
    fs::create_directories(dir / "repo");
    model = "GGUF" + std::string(400000, 'm');
    dir.write("repo/model.gguf", model);
    hub.add_repo({"owner/repo", dir / "repo"});
    tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
  }
  std::string ask(const std::string& cmd, const std::string& args = "") {
    const std::string line = R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? "" : R"(,"args":)" + args) + "}";
    return tool->ask(line, 10000).value_or("<no answer>");
  }
  static constexpr const char* kArgs = R"({"repository":"owner/repo","file":"model.gguf"})";

  test::ScopedEnv env;
  test::TempDir dir;
  test::HubPeer hub;
  std::string model;
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(DownloadCommandsIpc, StartPollAndList) {
  const std::string started = ask("model_download_start", kArgs);
  EXPECT_NE(started.find(R"("ok":true)"), std::string::npos) << started;
  std::string status;
  const auto until = std::chrono::steady_clock::now() + 15s;
  do {
    std::this_thread::sleep_for(100ms);
    status = ask("model_download_status");
  } while (status.find(R"("phase":"available")") == std::string::npos && std::chrono::steady_clock::now() < until);
  EXPECT_NE(status.find(R"("phase":"available")"), std::string::npos) << status;
  const std::string listed = ask("model_store_list");
  EXPECT_NE(listed.find(R"("id":"owner/repo/model.gguf")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(sha256_hex(model)), std::string::npos) << listed;
  EXPECT_EQ(ask("model_download_partial", kArgs), R"({"id":1,"ok":true,"value":0})");
  const std::string missing = ask("model_download_start", R"({"repository":"owner/repo"})");
  EXPECT_NE(missing.find(R"("ok":false)"), std::string::npos) << missing;
}

TEST_F(DownloadCommandsIpc, ClosingTheInputEndsTheProcessAndKeepsThePart) {
  ASSERT_TRUE(hub.apply_line("stall-after owner/repo/model.gguf 50000"));
  ask("model_download_start", kArgs);
  std::string status;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(50ms);
    status = ask("model_download_status");
  } while (status.find(R"("phase":"downloading")") == std::string::npos && std::chrono::steady_clock::now() < until);
  ASSERT_NE(status.find(R"("phase":"downloading")"), std::string::npos) << status;
  std::this_thread::sleep_for(300ms);  // the stand-in's 50,000 bytes are in
  tool->close_input();
  EXPECT_NE(tool->wait_exit(30000), -1) << "the process waited for the stalled body";
  const auto plan = models::download_plan(hub.base_url(), "owner/repo", "model.gguf");
  const fs::path part = models::download_paths(*plan)->part;
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), 50000u);
}

// A stopped download's partial file is removed by its repository and file:
// refused while the stopped task still ends, then gone with the records
// kept beside it.
TEST_F(DownloadCommandsIpc, AStoppedDownloadsPartialIsRemovedByRepositoryAndFile) {
  ASSERT_TRUE(hub.apply_line("stall-after owner/repo/model.gguf 50000"));
  ask("model_download_start", kArgs);
  const auto plan = models::download_plan(hub.base_url(), "owner/repo", "model.gguf");
  const fs::path part = models::download_paths(*plan)->part;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!(fs::exists(part) && fs::file_size(part) == 50000u) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(part));
  const std::string cancelled = ask("model_download_cancel");
  EXPECT_NE(cancelled.find(R"("phase":"cancelled")"), std::string::npos) << cancelled;
  std::string removed;
  until = std::chrono::steady_clock::now() + 30s;
  do {
    removed = ask("model_download_remove_partial", kArgs);
    if (removed.find(R"("ok":true)") != std::string::npos) break;
    EXPECT_NE(removed.find("téléchargement ou déplacement en cours"), std::string::npos) << removed;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(removed, R"({"id":1,"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(part));
  for (const char* record : {".ok", ".source"}) EXPECT_FALSE(fs::exists(part.string() + record)) << record;
  EXPECT_EQ(ask("model_download_partial", kArgs), R"({"id":1,"ok":true,"value":0})");
  // Nothing left: the removal says it found no such file; a refused
  // repository name is the hub's refusal.
  EXPECT_EQ(ask("model_download_remove_partial", kArgs),
            R"({"id":1,"ok":false,"error":"hors emplacement MVD, lien ou fichier invalide"})");
  const std::string refused = ask("model_download_remove_partial", R"({"repository":"../x","file":"model.gguf"})");
  EXPECT_NE(refused.find(R"("ok":false)"), std::string::npos) << refused;
}

}  // namespace
}  // namespace mvd
