// The task history in scratch folders: numbering, saving cycles, refusing to
// replace files that do not read, pruning and listing.
#include "agent/tasks/task_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/front/task_helpers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

void write_all(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void set_mtime(const fs::path& p, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TaskChangeSet applied_set(const std::string& request_id, std::uint32_t cycle, const std::string& disposition = "retained") {
  TaskChangeSet s;
  s.request_id = request_id;
  s.task_id = "task-" + request_id;
  s.workspace = "/w";
  s.applied = true;
  s.cycle = cycle;
  TaskFileChange f;
  f.relative_path = "a.txt";
  f.operation = "modify";
  f.disposition = disposition;
  f.before_hash = ContentHash{1};
  s.files = {f};
  return s;
}

class History : public ::testing::Test {
 protected:
  History() { env.set("MVD_DATA_DIR", data.path().string()).set("MVD_TASK_HISTORY_DIR", folder().string()); }
  fs::path folder() const { return data.path() / "hist"; }
  fs::path file(const std::string& request_id) const { return task_history_file(folder(), request_id); }

  test::TempDir data;
  test::ScopedEnv env;
};

TEST_F(History, NamesAndFolder) {
  EXPECT_EQ(task_history_dir(), folder());
  env.set("MVD_TASK_HISTORY_DIR", "  ");
  EXPECT_EQ(task_history_dir(), data.path() / "task-history");
  EXPECT_EQ(task_history_file_stem("Run_42-x"), "Run_42-x");
  EXPECT_EQ(task_history_file_stem(""), "task");
  EXPECT_EQ(task_history_file_stem("../a b.c"), file_safe_task_id("../a b.c"));
  EXPECT_EQ(dependency_journal_path(folder(), "r1"), folder() / "dependency-r1.json");
  EXPECT_EQ(dependency_journal_path(folder(), ""), folder() / "dependency-task.json");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(History, CyclesAreSortedAndReplaced) {
  save_task_history_cycle(applied_set("r", 3), 100);
  save_task_history_cycle(applied_set("r", 1), 200);
  TaskChangeSet second = applied_set("r", 1, "reverted");
  second.task_id = "t-last";
  save_task_history_cycle(second, 300);
  auto h = load_task_history(file("r"));
  ASSERT_TRUE(h) << h.message();
  ASSERT_EQ(h->cycles.size(), 2u);
  EXPECT_EQ(h->cycles[0].cycle, 1u);
  EXPECT_EQ(h->cycles[0].files[0].disposition, "reverted");
  EXPECT_EQ(h->cycles[1].cycle, 3u);
  EXPECT_EQ(h->task_id, "t-last");
  EXPECT_EQ(h->updated_at_ms, 300u);
  const std::string text = read_all(file("r"));
  EXPECT_EQ(text.substr(0, 24), "{\n  \"schema_version\": 1,");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"before_hash\": \"1\""), std::string::npos);
}

TEST_F(History, NotAppliedOrBlankRequestWritesNothing) {
  TaskChangeSet s = applied_set("   ", 1);
  save_task_history_cycle(s, 1);
  s = applied_set("r", 1);
  s.applied = false;
  save_task_history_cycle(s, 1);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(History, CycleNumbering) {
  TaskChangeSet s = applied_set("n", 0);
  TaskChangeSet::assign_cycle(s);
  EXPECT_EQ(s.cycle, 1u);
  save_task_history_cycle(applied_set("n", 1), 1);
  save_task_history_cycle(applied_set("n", 4), 2);
  s.cycle = 0;
  TaskChangeSet::assign_cycle(s);
  EXPECT_EQ(s.cycle, 5u);
  save_task_history_cycle(applied_set("n", UINT32_MAX), 3);
  s.cycle = 0;
  TaskChangeSet::assign_cycle(s);
  EXPECT_EQ(s.cycle, UINT32_MAX);
  s.cycle = 7;
  TaskChangeSet::assign_cycle(s);
  EXPECT_EQ(s.cycle, 7u);
}

TEST_F(History, FilesThatDoNotReadAreNeverReplaced) {
  fs::create_directories(folder());
  // Another request's history under this stem.
  PersistedTaskHistory other;
  other.request_id = "someone-else";
  write_all(file("mine"), codec::to_pretty(other));
  // A folder where the file should be, and a history of another version.
  fs::create_directory(file("dir"));
  const std::string v2 = R"({"schema_version":2,"request_id":"v2","task_id":"t","workspace":"/w","cycles":[],"updated_at_ms":1})";
  write_all(file("v2"), v2);
  write_all(file("junk"), "{not json");
  const std::string before_mine = read_all(file("mine"));

  testing::internal::CaptureStderr();
  save_task_history_cycle(applied_set("mine", 1), 1);
  save_task_history_cycle(applied_set("dir", 1), 1);
  save_task_history_cycle(applied_set("v2", 1), 1);
  save_task_history_cycle(applied_set("junk", 1), 1);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_all(file("mine")), before_mine);
  EXPECT_TRUE(fs::is_directory(file("dir")));
  EXPECT_EQ(read_all(file("v2")), v2);
  EXPECT_EQ(read_all(file("junk")), "{not json");
  EXPECT_NE(err.find("task history save skipped: " + file("mine").string() + ": malformed task history record\n"),
            std::string::npos);
  EXPECT_NE(err.find("task history save skipped: " + file("v2").string() + ": malformed task history record\n"),
            std::string::npos);
  EXPECT_NE(err.find("task history save skipped: " + file("dir").string() + ": "), std::string::npos);
  EXPECT_NE(err.find("task history save skipped: " + file("junk").string() + ": malformed task history record\n"),
            std::string::npos);
}

TEST_F(History, PruningKeepsFortyEightHistoriesAndNothingElse) {
  fs::create_directories(folder());
  for (int i = 0; i < 50; ++i) {
    const std::string id = "h" + std::to_string(i);
    save_task_history_cycle(applied_set(id, 1, "reverted"), 10 + i);
    set_mtime(file(id), 1000 + i);
  }
  // Only 48 are left already; what matters is which: write 50 again by hand.
  for (int i = 0; i < 50; ++i) {
    const std::string id = "h" + std::to_string(i);
    PersistedTaskHistory h;
    h.request_id = id;
    h.cycles = {applied_set(id, 1, "reverted")};
    write_all(file(id), codec::to_pretty(h));
    set_mtime(file(id), 1000 + i);
  }
  write_all(folder() / "dependency-x.json", R"({"status":"INSTALLED"})");
  write_all(folder() / "notes.json", R"({"mine":true})");
  set_mtime(folder() / "dependency-x.json", 1);
  set_mtime(folder() / "notes.json", 1);
  PersistedTaskHistory kept;
  kept.request_id = "kept";
  kept.cycles = {applied_set("kept", 1)};
  write_all(file("kept"), codec::to_pretty(kept));
  set_mtime(file("kept"), 2);

  // One more save of an existing history: 50 unprotected + 1 protected.
  save_task_history_cycle(applied_set("h49", 2, "reverted"), 99);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 50u);  // 47 unprotected + kept + journal + notes
  for (const std::string gone : {"h0.json", "h1.json", "h2.json"}) EXPECT_EQ(names.count(gone), 0u) << gone;
  for (const std::string stays : {"h3.json", "h49.json", "kept.json", "dependency-x.json", "notes.json"})
    EXPECT_EQ(names.count(stays), 1u) << stays;
}

TEST_F(History, ListingIsOrderedByUpdateTime) {
  fs::create_directories(folder());
  for (auto [id, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"c", 300}, {"a", 100}, {"b", 200}}) {
    PersistedTaskHistory h;
    h.request_id = id;
    h.updated_at_ms = at;
    write_all(file(id), codec::to_compact(h));
  }
  PersistedTaskHistory upper;
  upper.request_id = "upper";
  write_all(folder() / "upper.JSON", codec::to_compact(upper));
  write_all(folder() / "upper.txt", codec::to_compact(upper));
  write_all(folder() / "dependency-a.json", "{}");
  std::vector<std::string> ids;
  for (const auto& h : task_history_list()) ids.push_back(h.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  env.set("MVD_TASK_HISTORY_DIR", (data.path() / "absent").string());
  EXPECT_TRUE(task_history_list().empty());
}

}  // namespace
}  // namespace mvd
