// Task checkpoints in scratch folders: folder and file names, strict reads,
// saves, the listing of waiting tasks and resuming them against the files
// the task left.
#include "agent/tasks/task_checkpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/front/task_helpers.hpp"
#include "records/content_hash.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class Checkpoints : public ::testing::Test {
 protected:
  Checkpoints() { env.set("MVD_DATA_DIR", data.path().string()).set("MVD_CHECKPOINT_DIR", folder().string()); }
  fs::path folder() const { return data.path() / "cp"; }

  TaskCheckpoint checkpoint(const std::string& task_id, std::vector<AppliedFile> files = {},
                            const std::string& status = "interrupted") const {
    TaskCheckpoint c;
    c.request_id = "req";
    c.task_id = task_id;
    c.workspace = work.path().string();
    c.objective = "fais le travail";
    c.model = "m";
    c.provider = "agent";
    c.stopped = "cancelled";
    c.completed_tools = {"read_file"};
    c.applied_files = std::move(files);
    c.status = status;
    return c;
  }
  std::string write(const std::string& name, const std::string& content) const {
    work.write(name, content);
    return (work.path() / name).string();
  }

  test::TempDir data;
  test::TempDir work;
  test::ScopedEnv env;
};

std::string file_text(const fs::path& p) {
  test::TempDir unused;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST_F(Checkpoints, FolderFollowsTheOverrideOrTheDataFolder) {
  EXPECT_EQ(task_checkpoint_dir(), folder());
  env.set("MVD_CHECKPOINT_DIR", "   ");
  EXPECT_EQ(task_checkpoint_dir(), data.path() / "checkpoints");
  env.set("MVD_CHECKPOINT_DIR", " spaced ");
  EXPECT_EQ(task_checkpoint_dir(), fs::path(" spaced "));
  env.unset("MVD_CHECKPOINT_DIR");
  EXPECT_EQ(task_checkpoint_dir(), data.path() / "checkpoints");
}

TEST_F(Checkpoints, FileNamesStayInsideTheFolder) {
  EXPECT_EQ(task_checkpoint_path("t-42_x"), folder() / "t-42_x.json");
  for (const std::string id : {"../x", "/.//", "a.b"}) {
    auto path = task_checkpoint_path(id);
    ASSERT_TRUE(path) << id;
    EXPECT_EQ(path->parent_path(), folder()) << id;
    EXPECT_EQ(path->filename().string(), file_safe_task_id(id) + ".json");
  }
  EXPECT_NE(task_checkpoint_path("a.b"), task_checkpoint_path("ab"));
  EXPECT_FALSE(task_checkpoint_path(""));

  // Saving under an id that needs its stem lands in the folder and reads back.
  const TaskCheckpoint c = checkpoint("../x");
  ASSERT_TRUE(save_task_checkpoint(c));
  EXPECT_FALSE(fs::exists(data.path() / "x.json"));
  auto back = read_task_checkpoint("../x");
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, c);
  // No id, no file: success and nothing written.
  ASSERT_TRUE(save_task_checkpoint(checkpoint("")));
  EXPECT_EQ(read_task_checkpoint("").message(), "checkpoint missing");
}

TEST_F(Checkpoints, SavedIndentedWithoutFinalNewlineAndDeleted) {
  ASSERT_TRUE(save_task_checkpoint(checkpoint("t1", {{"/w/a.txt", 18446744073709551615ull}})));
  const std::string text = file_text(folder() / "t1.json");
  EXPECT_EQ(text.substr(0, 20), "{\n  \"request_id\": \"r");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"checksum\": 18446744073709551615"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder() / "t1.json.bak"));
  delete_task_checkpoint("t1");
  EXPECT_FALSE(fs::exists(folder() / "t1.json"));
  delete_task_checkpoint("t1");  // nothing left: still quiet
}

TEST_F(Checkpoints, StrictReadNamesTheProblem) {
  fs::create_directories(folder());
  std::FILE* f = std::fopen((folder() / "bad.json").c_str(), "wb");
  std::fputs("{\"request_id\":\"r\"}", f);
  std::fclose(f);
  EXPECT_EQ(read_task_checkpoint("bad").message(), "missing field `task_id` at line 1 column 18");
  fs::create_directory(folder() / "dir.json");
  EXPECT_EQ(read_task_checkpoint("dir").message(), "checkpoint missing");
  f = std::fopen((folder() / "latin.json").c_str(), "wb");
  std::fputs("{\"request_id\":\"\xe9\"}", f);
  std::fclose(f);
  EXPECT_EQ(read_task_checkpoint("latin").message(), "checkpoint missing");
}

TEST_F(Checkpoints, AppliedFilesFoldByExactPath) {
  const std::vector<AppliedFile> in = {{"/w/a.txt", 1}, {"/w/A.txt", 2}, {"\\w\\a.txt", 3}, {"/w/a.txt", 4}};
  EXPECT_EQ(dedupe_applied_files(in),
            (std::vector<AppliedFile>{{"/w/a.txt", 4}, {"/w/A.txt", 2}, {"\\w\\a.txt", 3}}));
  EXPECT_TRUE(dedupe_applied_files({}).empty());
}

TEST_F(Checkpoints, ResumeMarkerNamesTheTimedOutValidation) {
  TaskCheckpoint timed = checkpoint("t-42");
  timed.stopped = "generation_timeout";
  timed.validations = {"test"};
  timed.status = "conflict";
  ASSERT_TRUE(save_task_checkpoint(timed));
  const std::string input = "first\r\nsecond\n   MVD-REPRISE:   t-42  \nMVD-REPRISE: other";
  EXPECT_TRUE(resume_marker_covers_tool(input, "test"));
  EXPECT_FALSE(resume_marker_covers_tool(input, "Test"));
  EXPECT_FALSE(resume_marker_covers_tool(input, "build"));
  EXPECT_FALSE(resume_marker_covers_tool("mvd-reprise: t-42", "test"));
  // A marker with nothing after the colon does not qualify; the next one decides.
  EXPECT_TRUE(resume_marker_covers_tool("MVD-REPRISE:   \nMVD-REPRISE: t-42", "test"));
  // Only the first qualifying line decides, even when its checkpoint is missing.
  EXPECT_FALSE(resume_marker_covers_tool("MVD-REPRISE: none\nMVD-REPRISE: t-42", "test"));
  timed.stopped = "cancelled";
  ASSERT_TRUE(save_task_checkpoint(timed));
  EXPECT_FALSE(resume_marker_covers_tool("MVD-REPRISE: t-42", "test"));
}

TEST_F(Checkpoints, ListingKeepsTheTasksThatWait) {
  ASSERT_TRUE(save_task_checkpoint(checkpoint("i", {}, "interrupted")));
  ASSERT_TRUE(save_task_checkpoint(checkpoint("c", {}, "conflict")));
  ASSERT_TRUE(save_task_checkpoint(checkpoint("r", {}, "resumable")));
  ASSERT_TRUE(save_task_checkpoint(checkpoint("d", {}, "done")));
  std::FILE* f = std::fopen((folder() / "notes.txt").c_str(), "wb");
  std::fputs("pas un checkpoint", f);
  std::fclose(f);
  fs::create_directory(folder() / "x.json");
  std::set<std::string> ids;
  for (const auto& c : interrupted_agent_tasks()) ids.insert(c.task_id);
  EXPECT_EQ(ids, (std::set<std::string>{"i", "c", "r"}));

  env.set("MVD_CHECKPOINT_DIR", (data.path() / "absent").string());
  EXPECT_TRUE(interrupted_agent_tasks().empty());
}

TEST_F(Checkpoints, ResumeChecksEveryAppliedFile) {
  const std::string a = write("a.txt", "alpha\n");
  const std::string b = write("b.txt", "beta");
  const std::vector<AppliedFile> files = {{a, 1}, {b, content_hash("beta")}, {a, content_hash("alpha\n")}};
  ASSERT_TRUE(save_task_checkpoint(checkpoint("ok", files)));
  auto resumed = resume_agent_task("ok");
  ASSERT_TRUE(resumed) << resumed.message();
  EXPECT_EQ(resumed->status, "resumable");
  EXPECT_EQ(resumed->applied_files, (std::vector<AppliedFile>{{a, content_hash("alpha\n")}, {b, content_hash("beta")}}));
  const std::string first = file_text(folder() / "ok.json");
  // A second resume answers the same and writes the same bytes.
  auto again = resume_agent_task("ok");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *resumed);
  EXPECT_EQ(file_text(folder() / "ok.json"), first);

  // A changed file blocks, and the checkpoint keeps its records unfolded.
  write("b.txt", "BETA");
  EXPECT_EQ(resume_agent_task("ok").message(), kResumeConflictText);
  auto stored = read_task_checkpoint("ok");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "conflict");
  EXPECT_EQ(stored->applied_files.size(), 2u);
  // Put back byte for byte, it resumes again.
  write("b.txt", "beta");
  EXPECT_EQ(resume_agent_task("ok")->status, "resumable");

  // A deleted file passes only with the empty-content hash.
  ASSERT_TRUE(save_task_checkpoint(checkpoint("gone", {{(work.path() / "gone.txt").string(), kFnv1a64Offset}})));
  EXPECT_TRUE(resume_agent_task("gone"));
  ASSERT_TRUE(save_task_checkpoint(checkpoint("gone2", {{(work.path() / "gone.txt").string(), content_hash("x")}})));
  EXPECT_EQ(resume_agent_task("gone2").message(), kResumeConflictText);
  // A folder at an applied path is unreadable.
  fs::create_directory(work.path() / "sub");
  ASSERT_TRUE(save_task_checkpoint(checkpoint("dir", {{(work.path() / "sub").string(), kFnv1a64Offset}})));
  EXPECT_TRUE(resume_agent_task("dir"));

  EXPECT_EQ(resume_agent_task("never").message(), "checkpoint missing");
  EXPECT_EQ(resume_agent_task("").message(), "checkpoint missing");
  ASSERT_TRUE(save_task_checkpoint(checkpoint("none")));
  EXPECT_EQ(resume_agent_task("none")->status, "resumable");
}

TEST_F(Checkpoints, FifoAtAnAppliedPathAnswersAtOnce) {
  const fs::path fifo = work.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(save_task_checkpoint(checkpoint("fifo", {{fifo.string(), content_hash("x")}})));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resume_agent_task("fifo").message(), kResumeConflictText);
  EXPECT_FALSE(hash_regular_file(fifo));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(Checkpoints, HashesLargeFilesInPieces) {
  std::string big(3 * (1 << 20) + 17, 'z');
  big[1 << 20] = 'a';
  const std::string path = write("big.bin", big);
  EXPECT_EQ(hash_regular_file(path), content_hash(big));
  EXPECT_EQ(hash_regular_file(write("empty", "")), kFnv1a64Offset);
}

}  // namespace
}  // namespace mvd
