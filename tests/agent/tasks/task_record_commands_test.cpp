// The checkpoint and history commands through the real mvd-ipc tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "records/content_hash.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Returns void because a fatal gtest assertion leaves its function with a plain return.
void write_all(const fs::path& p, const std::string& text) {
  // fopen does not create folders, so checkpoints and task-history have to exist before the files
  // in them are opened.
  fs::create_directories(p.parent_path());
  // Opening with "wb" truncates, so the later write of "changed" replaces "alpha" completely.
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(TaskRecordCommands, ListResumeAndHistoryAnswerAsStored) {
  test::TempDir data, work;
  test::ScopedEnv env;
  // Settled before the tool starts, because a process takes its environment at launch.
  env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_CHECKPOINT_DIR").unset("MVD_TASK_HISTORY_DIR");
  const std::string file = (work.path() / "a.txt").string();
  write_all(file, "alpha");
  // Compact, and in the key order the tool answers with, since answers are compared as whole
  // strings. The checksum is that of "alpha", the text just written to a.txt, so the first resume
  // finds the file unchanged.
  const std::string checkpoint = R"({"request_id":"r","task_id":"t1","workspace":")" + work.path().string() +
                                 R"(","objective":"o","model":"m","provider":"agent","stopped":"cancelled",)"
                                 R"("completed_tools":["read_file"],"applied_files":[{"path":")" + file +
                                 R"(","checksum":)" + std::to_string(content_hash("alpha")) +
                                 R"(}],"validations":[],"status":"interrupted"})";
  write_all(data.path() / "checkpoints" / "t1.json", checkpoint);
  const std::string history = R"({"schema_version":1,"request_id":"r","task_id":"t1","workspace":"/w","cycles":[],"updated_at_ms":5})";
  write_all(data.path() / "task-history" / "r.json", history);

  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  EXPECT_EQ(tool.ask(R"({"id":1,"cmd":"interrupted_agent_tasks"})").value_or(""),
            R"({"id":1,"ok":true,"value":[)" + checkpoint + "]}");
  // Only the status may differ in the answer. The 13 characters replaced are the 11 letters of
  // interrupted plus its two quotes.
  std::string resumed = checkpoint;
  resumed.replace(resumed.find("\"interrupted\""), 13, "\"resumable\"");
  EXPECT_EQ(tool.ask(R"({"id":2,"cmd":"resume_agent_task","args":{"taskId":"t1"}})").value_or(""),
            R"({"id":2,"ok":true,"value":)" + resumed + "}");
  EXPECT_EQ(tool.ask(R"({"id":3,"cmd":"resume_agent_task","args":{"taskId":"nope"}})").value_or(""),
            R"({"id":3,"ok":false,"error":"checkpoint missing","code":"checkpoint_missing"})");
  EXPECT_EQ(tool.ask(R"({"id":4,"cmd":"resume_agent_task","args":{}})").value_or(""),
            R"({"id":4,"ok":false,"error":"invalid args `taskId` for command `resume_agent_task`: command resume_agent_task missing required key taskId"})");
  // The checkpoint still holds the checksum of "alpha", so the request that succeeded as id 2 is
  // now refused.
  write_all(file, "changed");
  EXPECT_EQ(tool.ask(R"({"id":5,"cmd":"resume_agent_task","args":{"taskId":"t1"}})").value_or(""),
            R"({"id":5,"ok":false,"error":"Les fichiers ne correspondent plus au checkpoint. Reprise bloquée, rien n'a été réécrit."})");
  EXPECT_EQ(tool.ask(R"({"id":6,"cmd":"task_history_list"})").value_or(""),
            R"({"id":6,"ok":true,"value":[)" + history + "]}");
}

}  // namespace
}  // namespace mvd
