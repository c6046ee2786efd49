// Reviewing, applying and undoing change sets through the real mvd-ipc tool,
// on real files in a temporary workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>

#include "agent/change_set_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/without_openat2.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::Answer;
using test::FileSpec;
using test::json_text;
using test::read_bytes;
using test::set_json;
using test::Tool;
using test::write_bytes;
namespace fs = std::filesystem;

class ChangeSets : public test::ChangeSetWorkspace {
 protected:
  Tool tool(std::vector<std::string> argv = {MVD_IPC_TOOL}) { return Tool(argv); }
};

TEST_F(ChangeSets, UnappliedReviewChangesOnlyDispositions) {
  Tool t = tool();
  const std::vector<FileSpec> files = {{"a.txt", "create", "A"}, {"b.txt", "create", "B"}};
  const std::string open = set_json("r1", "t1", w, files);
  const std::string closed = set_json("r1", "t1", w, files, true);
  struct Row {
    std::string action, path, set, expect;  // expect: error text, or "ok"
  };
  const std::vector<Row> rows = {
      {"keep_file", json_text("a.txt"), closed, "proposal is closed"},
      {"undo_file", json_text("a.txt"), closed, "proposal is closed"},
      {"undo_file", json_text("zz.txt"), open, "file is not in this task"},
      {"keep_file", "null", open, "file is not in this task"},
      {"rename_all", "null", open, "unsupported review action"},
      {"rename_all", "null", closed, "unsupported review action"},
  };
  for (const Row& row : rows) {
    Answer a = t.review(row.action, row.path, row.set);
    EXPECT_FALSE(a.ok) << row.action;
    EXPECT_EQ(a.error, row.expect) << row.action;
  }
  // undo_file on an open set discards one file; keep_file brings it back.
  Answer one = t.review("undo_file", json_text("b.txt"), open);
  ASSERT_TRUE(one.ok) << one.error;
  const json::Array& f = one.value.as_object().find("files")->as_array();
  EXPECT_EQ(test::text_of(f[0], "disposition"), "retained");
  EXPECT_EQ(test::text_of(f[1], "disposition"), "discarded");
  Answer back = t.review("keep_file", json_text("b.txt"), json::to_compact(one.value));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(json::to_compact(back.value), json::to_compact(json::parse(open).value()));

  // undo_all discards everything and closes; the proposal is then closed.
  Answer all = t.review("undo_all", "null", open);
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_TRUE(all.value.as_object().find("closed")->as_bool());
  for (const json::Value& file : all.value.as_object().find("files")->as_array())
    EXPECT_EQ(test::text_of(file, "disposition"), "discarded");
  const std::string after = json::to_compact(all.value);
  EXPECT_EQ(t.review("keep_file", json_text("a.txt"), after).error, "proposal is closed");
  Answer kept = t.review("keep_all", "null", after);
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(json::to_compact(kept.value), after);
  // A closed set cannot be applied; nothing was written by any of it.
  EXPECT_EQ(t.apply(after).error, "proposal is not eligible to apply");
  EXPECT_FALSE(fs::exists(at("a.txt")));
}

TEST_F(ChangeSets, SandboxRootsComeFromTheVariableOrTheFile) {
  const fs::path file = data.path() / "apply-sandbox.txt";
  const std::string rejected = "APPLY_REJECTED workspace is outside the sandbox policy";
  struct Row {
    std::string name;
    std::optional<std::string> env_value;
    std::optional<std::string> file_text;
    std::string expect;  // error, or "ok"
  };
  const std::vector<Row> rows = {
      {"nothing configured", std::nullopt, std::nullopt, rejected},
      {"empty variable wins over the file", std::string(), w + "\n", rejected},
      {"the parent is not the workspace", fs::path(w).parent_path().string(), std::nullopt, rejected},
      {"a root inside a list", "/nonexistent-root:" + w, std::nullopt, "ok"},
      {"file with CRLF and comments", std::nullopt, "# roots\r\n\r\n  /nowhere  \r\n" + w + "\r\n", "ok"},
      {"a remote root", std::nullopt, w + "\n  ssh:prod\n", "Action distante non disponible dans cette version"},
      {"a variable that is not UTF-8 counts as unset", std::string("/nowhere-\xff"), w + "\n", "ok"},
  };
  int n = 0;
  for (const Row& row : rows) {
    if (row.env_value) env.set("MVD_APPLY_SANDBOX", *row.env_value);
    else env.unset("MVD_APPLY_SANDBOX");
    if (row.file_text) write_bytes(file, *row.file_text);
    else fs::remove(file);
    Tool t = tool();
    t.set_guardrail_mode("off");
    const std::string name = "n" + std::to_string(n++) + ".txt";
    Answer a = t.apply(set_json("rs" + std::to_string(n), "t", w, {{name, "create", "x"}}));
    if (row.expect == "ok") {
      EXPECT_TRUE(a.ok) << row.name << ": " << a.error;
      EXPECT_TRUE(fs::exists(at(name))) << row.name;
    } else {
      EXPECT_EQ(a.error, row.expect) << row.name;
      EXPECT_FALSE(fs::exists(at(name))) << row.name;
    }
  }
}

TEST_F(ChangeSets, AuthorizationIsTheOnlyRootWithoutConfiguration) {
  env.unset("MVD_APPLY_SANDBOX");
  Tool t = tool();
  t.set_guardrail_mode("off");
  const std::string set = set_json("ra", "ta", w, {{"n.txt", "create", "x"}});
  EXPECT_EQ(t.apply(set).error, "APPLY_REJECTED workspace is outside the sandbox policy");
  // An authorization for another folder does not help.
  ASSERT_TRUE(t.call("authorize_task", R"({"requestId":"ra","taskId":"ta","workspace":)" +
                                           json_text(fs::path(w).parent_path().string()) + R"(,"structural":false})")
                  .ok);
  EXPECT_EQ(t.apply(set).error, "APPLY_REJECTED workspace is outside the sandbox policy");
  ASSERT_TRUE(
      t.call("authorize_task", R"({"requestId":"ra","taskId":"ta","workspace":)" + json_text(w) + R"(,"structural":false})")
          .ok);
  Answer a = t.apply(set);
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(read_bytes(at("n.txt")), "x");
}

TEST_F(ChangeSets, CreateAppliesExactlyAndUndoRefusesALaterEdit) {
  Tool t = tool();
  t.set_guardrail_mode("off");
  const std::string set = set_json("r1", "t1", w, {{"sub/dir/new.txt", "create", "hello\n"}});
  const std::time_t before = std::time(nullptr);
  Answer a = t.apply(set);
  ASSERT_TRUE(a.ok) << a.error;
  const std::string hash = std::to_string(content_hash("hello\n"));
  const std::string expected_set =
      R"({"request_id":"r1","task_id":"t1","workspace":)" + json_text(w) +
      R"(,"files":[{"relative_path":"sub/dir/new.txt","operation":"create","destination":"","before_hash":null,"after_hash":")" +
      hash +
      R"(","additions":1,"deletions":0,"diff":"","lines":[],"disposition":"retained","previous_content":"","proposed_content":"hello\n"}],"closed":false,"application_eligible":false,"applied":true,"cycle":1,"guardrail_verdict":"UNVERIFIED","guardrail_note":""})";
  EXPECT_EQ(a.line, R"({"id":3,"ok":true,"value":{"change_set":)" + expected_set +
                        R"(,"guardrail_mode":"off","guardrail_verdict":"UNVERIFIED","guardrail_note":"","applied":true,"mutated":true}})");
  EXPECT_EQ(read_bytes(at("sub/dir/new.txt")), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat(at("sub/dir/new.txt").c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before + 1);
  EXPECT_LE(st.st_mtime, std::time(nullptr) + 3);
  // The history holds the set as cycle 1; the journal is gone.
  const std::optional<std::string> history = read_bytes(data.path() / "task-history" / "r1.json");
  ASSERT_TRUE(history);
  EXPECT_NE(history->find("\"cycle\": 1"), std::string::npos) << *history;
  EXPECT_FALSE(fs::exists(data.path() / "apply-journal" / "r1.json"));
  EXPECT_EQ(t.activity("r1"), (std::vector<std::string>{"apply.preparing ", "apply.started files=1",
                                                         "apply.completed files=1"}));
  // Applying the applied set again is refused.
  EXPECT_EQ(t.apply(json::to_compact(*a.value.as_object().find("change_set"))).error,
            "proposal is not eligible to apply");

  // An edit after the application makes undo refuse, and nothing changes.
  const std::string applied = json::to_compact(*a.value.as_object().find("change_set"));
  write_bytes(at("sub/dir/new.txt"), "edited by hand\n");
  EXPECT_EQ(t.review("undo_all", "null", applied).error, "FILE_CHANGED_SINCE_AGENT_EDIT sub/dir/new.txt");
  EXPECT_EQ(t.review("undo_file", json_text("sub/dir/new.txt"), applied).error,
            "FILE_CHANGED_SINCE_AGENT_EDIT sub/dir/new.txt");
  EXPECT_EQ(read_bytes(at("sub/dir/new.txt")), "edited by hand\n");
  // Put back, the undo removes the file and the folders made for it.
  write_bytes(at("sub/dir/new.txt"), "hello\n");
  Answer undone = t.review("undo_file", json_text("sub/dir/new.txt"), applied);
  ASSERT_TRUE(undone.ok) << undone.error;
  EXPECT_EQ(test::text_of(undone.value.as_object().find("files")->as_array()[0], "disposition"), "reverted");
  EXPECT_FALSE(fs::exists(at("sub")));
  EXPECT_TRUE(fs::exists(w));
  const std::vector<std::string> events = t.activity("r1");
  // The refused undo_file had started; the conflict of undo_all had not.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{"undo.conflict path=sub/dir/new.txt", "undo.started path=sub/dir/new.txt",
                                      "undo.started path=sub/dir/new.txt", "undo.completed path=sub/dir/new.txt"}));
  // A reverted file is no longer in the task.
  EXPECT_EQ(t.review("undo_file", json_text("sub/dir/new.txt"), json::to_compact(undone.value)).error,
            "file is not in this task");
}

TEST_F(ChangeSets, PlanRefusalsWriteNothing) {
  write_bytes(at("keep.txt"), "keep\n");
  write_bytes(at("exists.txt"), "here\n");
  Tool t = tool();
  t.set_guardrail_mode("off");
  struct Row {
    std::vector<FileSpec> files;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {{{"keep.txt", "modify", "new\n", std::string("other\n")}}, "before hash does not match"},
      {{{"keep.txt", "modify", "new\n", std::nullopt}}, "before hash does not match"},
      {{{"exists.txt", "create", "x"}}, "path already exists"},
      {{{"keep.txt", "copy", "x", std::string("keep\n")}}, "unsupported operation; use modify or create"},
      {{{"../escape.txt", "create", "x"}}, "path escapes the workspace"},
      {{{"keep.txt", "rename", "", std::string("keep\n"), " "}}, "destination is required"},
      {{{"keep.txt", "rename", "", std::string("keep\n"), "exists.txt"}}, "path already exists"},
      // A valid first file does not get written when the second fails.
      {{{"first.txt", "create", "1"}, {"keep.txt", "delete", "", std::string("changed")}}, "before hash does not match"},
      {{{"a.txt", "discarded", "x", std::nullopt, "", "discarded"}}, "proposal has no files to apply"},
      {{{"src/a.txt", "create", "1"}, {"src\\a.txt", "create", "2"}}, "CONFLICT duplicate target src/a.txt"},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string rid = "p" + std::to_string(n++);
    Answer a = t.apply(set_json(rid, "t", w, row.files));
    EXPECT_EQ(a.error, row.expect) << rid;
  }
  EXPECT_EQ(read_bytes(at("keep.txt")), "keep\n");
  EXPECT_FALSE(fs::exists(at("first.txt")));
  EXPECT_FALSE(fs::exists(at("src")));
  EXPECT_FALSE(fs::exists(fs::path(w).parent_path() / "escape.txt"));
  EXPECT_EQ(t.activity("p7"), std::vector<std::string>{"apply.preparing "});
  EXPECT_TRUE(t.activity("p8").empty());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(w)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(ChangeSets, UndoGivesBackExactBytesOfADeletedLatin1File) {
  const std::string latin1 = "caf\xe9 cr\xe8me\n";
  write_bytes(at("notes/latin.txt"), latin1);
  ::chmod(at("notes/latin.txt").c_str(), 0640);
  write_bytes(at("mod.txt"), "d\xe9j\xe0\n");
  Tool t = tool();
  t.set_guardrail_mode("off");
  Answer a = t.apply(set_json("rl", "t", w, {{"notes/latin.txt", "delete", "", latin1},
                                             {"mod.txt", "modify", "new\n", std::string("d\xe9j\xe0\n")}}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_FALSE(fs::exists(at("notes/latin.txt")));
  EXPECT_EQ(read_bytes(at("mod.txt")), "new\n");
  // The set's text carries the lossy form; the bytes come back exactly.
  const json::Value& set = *a.value.as_object().find("change_set");
  EXPECT_EQ(test::text_of(set.as_object().find("files")->as_array()[0], "previous_content"), "caf\uFFFD cr\uFFFDme\n");
  Answer undone = t.review("undo_all", "null", json::to_compact(set));
  ASSERT_TRUE(undone.ok) << undone.error;
  EXPECT_EQ(read_bytes(at("notes/latin.txt")), latin1);
  EXPECT_EQ(read_bytes(at("mod.txt")), "d\xe9j\xe0\n");
  struct stat st {};
  ASSERT_EQ(::stat(at("notes/latin.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ChangeSets, RenameUndoNamesTheOldNameWhenItIsTakenAgain) {
  write_bytes(at("old.txt"), "body\n");
  Tool t = tool();
  t.set_guardrail_mode("off");
  Answer a = t.apply(set_json("rr", "t", w, {{"old.txt", "rename", "", std::string("body\n"), "deep/new.txt"}}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_FALSE(fs::exists(at("old.txt")));
  EXPECT_EQ(read_bytes(at("deep/new.txt")), "body\n");
  const std::string set = json::to_compact(*a.value.as_object().find("change_set"));
  write_bytes(at("old.txt"), "someone else\n");
  EXPECT_EQ(t.review("undo_all", "null", set).error, "FILE_CHANGED_SINCE_AGENT_EDIT old.txt");
  fs::remove(at("old.txt"));
  Answer undone = t.review("undo_all", "null", set);
  ASSERT_TRUE(undone.ok) << undone.error;
  EXPECT_EQ(read_bytes(at("old.txt")), "body\n");
  EXPECT_FALSE(fs::exists(at("deep/new.txt")));
}

// A change the guardrail refuses carries the reason code the page words
// the refusal by, beside the guardrail's own message.
TEST_F(ChangeSets, AGuardrailRefusalCarriesItsReasonCode) {
  Tool t = tool();
  t.set_guardrail_mode("basic");
  struct Row {
    FileSpec file;
    std::string code;
  };
  const std::vector<Row> rows = {
      {{".env", "create", "K=1\n"}, "guardrail_secret"},
      {{"scripts/clean.sh", "create", "#!/bin/sh\nrm -rf /\n"}, "guardrail_dangerous"},
  };
  int n = 0;
  for (const Row& row : rows) {
    Answer a = t.apply(set_json("g" + std::to_string(n++), "t", w, {row.file}));
    EXPECT_TRUE(a.error.starts_with("BASIC_BLOCKED ")) << a.error;
    EXPECT_NE(a.line.find(R"("code":")" + row.code + "\""), std::string::npos) << a.line;
  }
  EXPECT_FALSE(fs::exists(at(".env")));
}

// Every entry under a folder: a folder as "/", a file as its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    out[rel] = e.is_directory() ? "/" : read_bytes(e.path()).value_or("?");
  }
  return out;
}

// An undo gives the workspace back as it was before the application: the
// folders the application made go, and a folder that was there before
// stays, even empty, whether the undo is of the whole set or file by file.
TEST_F(ChangeSets, UndoRemovesOnlyTheFoldersTheApplicationMade) {
  Tool t = tool();
  t.set_guardrail_mode("off");
  int n = 0;
  for (const std::string action : {"undo_all", "undo_file"}) {
    SCOPED_TRACE(action);
    fs::remove_all(w);
    fs::create_directories(at("src"));
    fs::create_directories(at("lib/empty"));
    write_bytes(at("lib/a.txt"), "a\n");
    const auto before = tree_of(w);
    const std::vector<FileSpec> files = {{"src/app.js", "create", "app\n"},
                                         {"src/new/deep.js", "create", "deep\n"},
                                         {"lib/empty/b.txt", "create", "b\n"},
                                         {"lib/a.txt", "rename", "", std::string("a\n"), "moved/far/a.txt"}};
    Answer a = t.apply(set_json("rf" + std::to_string(n++), "t", w, files));
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(fs::is_directory(at("moved/far")));
    std::string set = json::to_compact(*a.value.as_object().find("change_set"));
    if (action == "undo_all") {
      Answer undone = t.review("undo_all", "null", set);
      ASSERT_TRUE(undone.ok) << undone.error;
    } else {
      for (const FileSpec& f : files) {
        Answer undone = t.review("undo_file", json_text(f.path), set);
        ASSERT_TRUE(undone.ok) << f.path << ": " << undone.error;
        set = json::to_compact(undone.value);
      }
    }
    EXPECT_EQ(tree_of(w), before);
  }
}

// Where openat2 is refused (an older kernel, a container's filter), the
// tool, run under that filter, still applies every kind of change and
// undoes them.
TEST_F(ChangeSets, AnApplyAndItsUndoGoThroughWithoutOpenat2) {
  tool().set_guardrail_mode("off");
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    write_bytes(at("keep.txt"), "keep\n");
    write_bytes(at("old.txt"), "body\n");
    write_bytes(at("gone.txt"), "bye\n");
    const std::string rid = "o" + std::to_string(refusal);
    const std::string text = test::run_without_openat2(refusal, [&]() -> std::string {
      Tool t = tool();
      Answer a = t.apply(set_json(rid, "t", w,
                                  {{"sub/dir/new.txt", "create", "hello\n"},
                                   {"keep.txt", "modify", "changed\n", std::string("keep\n")},
                                   {"old.txt", "rename", "", std::string("body\n"), "deep/new.txt"},
                                   {"gone.txt", "delete", "", std::string("bye\n")}}));
      if (!a.ok) return "apply: " + a.error;
      if (read_bytes(at("sub/dir/new.txt")) != "hello\n" || read_bytes(at("keep.txt")) != "changed\n" ||
          read_bytes(at("deep/new.txt")) != "body\n" || fs::exists(at("old.txt")) || fs::exists(at("gone.txt")))
        return "the apply left other files";
      Answer undone = t.review("undo_all", "null", json::to_compact(*a.value.as_object().find("change_set")));
      return undone.ok ? std::string() : "undo: " + undone.error;
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(read_bytes(at("keep.txt")), "keep\n");
    EXPECT_EQ(read_bytes(at("old.txt")), "body\n");
    EXPECT_EQ(read_bytes(at("gone.txt")), "bye\n");
    EXPECT_FALSE(fs::exists(at("sub")));
    EXPECT_FALSE(fs::exists(at("deep/new.txt")));
  }
}

// A set creating a.txt and growing b.txt to 4 KiB under a 2 KiB file size
// limit: the second write fails.
class FileSizeLimit : public ChangeSets {
 protected:
  std::string set() const {
    return set_json("rx", "t", w, {{"a.txt", "create", "small\n"},
                                   {"b.txt", "modify", std::string(4096, 'b'), std::string("orig\n")}});
  }
  std::vector<std::string> limited(const char* xfsz) const {
    return {"/bin/bash", "-c", std::string("ulimit -f 2; trap ") + xfsz + " XFSZ; exec \"$0\"", MVD_IPC_TOOL};
  }
};

TEST_F(FileSizeLimit, AFailedWriteRollsBackEveryFile) {
  write_bytes(at("b.txt"), "orig\n");
  fs::create_directories(at("empty"));
  { tool().set_guardrail_mode("off"); }
  Tool t = tool(limited("''"));
  Answer a = t.apply(set());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "APPLY_ROLLED_BACK File too large");
  EXPECT_EQ(read_bytes(at("b.txt")), "orig\n");
  EXPECT_FALSE(fs::exists(at("a.txt")));
  // Folders made for the writes go; one the user had stays.
  Answer nested = t.apply(set_json("ry", "t", w, {{"fresh/dir/a.txt", "create", "small\n"}, {"empty/c.txt", "create", "c"},
                                                  {"b.txt", "modify", std::string(4096, 'b'), std::string("orig\n")}}));
  EXPECT_EQ(nested.error, "APPLY_ROLLED_BACK File too large");
  EXPECT_FALSE(fs::exists(at("fresh")));
  EXPECT_TRUE(fs::is_directory(at("empty")));
  EXPECT_TRUE(fs::is_empty(at("empty")));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(w)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_FALSE(fs::exists(data.path() / "apply-journal" / "rx.json"));
  EXPECT_EQ(t.activity("rx").back(), "apply.failed rolled back");
}

TEST_F(FileSizeLimit, AKillMidApplyIsRolledBackAtTheNextStart) {
  write_bytes(at("b.txt"), "orig\n");
  { tool().set_guardrail_mode("off"); }
  {
    Tool t = tool(limited("-"));
    Answer a = t.apply(set());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(t.process().wait_exit(10000), 128 + SIGXFSZ);
  }
  EXPECT_TRUE(fs::exists(data.path() / "apply-journal" / "rx.json"));
  // The new contents were being written beside their targets.
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(w)) ++left;
  EXPECT_GT(left, 1u);
  Tool next = tool();
  ASSERT_TRUE(next.call("task_history_list", "{}").ok);
  EXPECT_EQ(read_bytes(at("b.txt")), "orig\n");
  EXPECT_EQ(test::folder_names(w), std::vector<std::string>{"b.txt"});
  EXPECT_FALSE(fs::exists(data.path() / "apply-journal" / "rx.json"));
}

// A cut application is rolled back at the next start to the workspace as it
// was: the folders its writes made go, a folder that was there before
// stays, even empty; whether the cut came once the files were written or
// while their new contents were still being written beside them.
TEST_F(FileSizeLimit, ACutApplyLeavesTheFoldersThatWereThere) {
  struct Row {
    std::string name;
    std::vector<std::string> argv;
    int signal;
  };
  const std::vector<Row> rows = {
      {"written", {MVD_IPC_TOOL, "--kill-during-apply", "written"}, SIGKILL},
      {"writing", limited("-"), SIGXFSZ},
  };
  { tool().set_guardrail_mode("off"); }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(w);
    fs::create_directories(at("src"));
    fs::create_directories(at("lib/empty"));
    write_bytes(at("lib/a.txt"), "a\n");
    write_bytes(at("b.txt"), "orig\n");
    const auto before = tree_of(w);
    {
      Tool t = tool(row.argv);
      EXPECT_FALSE(t.apply(set_json("rc", "t", w,
                                    {{"src/new/d.js", "create", "d\n"},
                                     {"lib/empty/b.txt", "create", "b\n"},
                                     {"lib/a.txt", "rename", "", std::string("a\n"), "moved/far/a.txt"},
                                     {"b.txt", "modify", std::string(4096, 'b'), std::string("orig\n")}}))
                       .ok);
      EXPECT_EQ(t.process().wait_exit(10000), 128 + row.signal);
    }
    ASSERT_TRUE(fs::exists(data.path() / "apply-journal" / "rc.json"));
    ASSERT_TRUE(fs::is_directory(at("src/new")));
    Tool next = tool();
    ASSERT_TRUE(next.call("task_history_list", "{}").ok);
    EXPECT_EQ(tree_of(w), before);
    EXPECT_FALSE(fs::exists(data.path() / "apply-journal" / "rc.json"));
  }
}

// The start's notices, as the page reads them.
std::string start_notices_of(Tool& t) {
  Answer status = t.call("onboarding_status", R"({"replay":false,"preview":false})");
  EXPECT_TRUE(status.ok) << status.error;
  return json::to_compact(status.value);
}

// Without any sandbox folder, the folder the task was authorized for: a kill
// in the middle of the writes is rolled back at the next start, which says
// what it gave back, and the same set then applies.
TEST_F(FileSizeLimit, AKillMidApplyOnTheAuthorizedFolderIsRolledBackToo) {
  env.unset("MVD_APPLY_SANDBOX");
  write_bytes(at("b.txt"), "orig\n");
  const std::string authorize =
      R"({"requestId":"rx","taskId":"t","workspace":)" + json_text(w) + R"(,"structural":false})";
  { tool().set_guardrail_mode("off"); }
  {
    Tool t = tool(limited("-"));
    ASSERT_TRUE(t.call("authorize_task", authorize).ok);
    EXPECT_FALSE(t.apply(set()).ok);
    EXPECT_EQ(t.process().wait_exit(10000), 128 + SIGXFSZ);
  }
  ASSERT_TRUE(fs::exists(data.path() / "apply-journal" / "rx.json"));
  Tool next = tool();
  const std::string notices = start_notices_of(next);
  EXPECT_NE(notices.find("Une application de modifications interrompue a été annulée au démarrage. Fichiers remis "
                         "dans leur état d’avant : b.txt, a.txt."),
            std::string::npos)
      << notices;
  EXPECT_EQ(read_bytes(at("b.txt")), "orig\n");
  EXPECT_EQ(test::folder_names(w), std::vector<std::string>{"b.txt"});
  EXPECT_FALSE(fs::exists(data.path() / "apply-journal" / "rx.json"));
  // The set applies again, as it was proposed.
  ASSERT_TRUE(next.call("authorize_task", authorize).ok);
  Answer again = next.apply(set());
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(read_bytes(at("b.txt")), std::string(4096, 'b'));
  EXPECT_EQ(read_bytes(at("a.txt")), "small\n");
}

// A kill after the history is saved and before the journal goes: the next
// start finds the apply saved, so it removes the journal and leaves the
// files as written (or as edited since, named in its notice); the history
// stays as it was and its undo gives the files back.
TEST_F(ChangeSets, AKillAfterTheHistoryIsSavedKeepsTheApply) {
  struct Row {
    std::string name;
    bool edit_since;
    std::string notice;
  };
  const std::string saved =
      "Une application de modifications interrompue était déjà terminée et enregistrée dans l’historique des "
      "tâches : ses modifications restent en place.";
  const std::vector<Row> rows = {
      {"as written", false, saved},
      {"edited since", true, saved + " Fichiers modifiés depuis, laissés tels quels : rh1/a.txt."},
  };
  { tool().set_guardrail_mode("off"); }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string rid = "rh" + std::to_string(i);
    const std::string dir = rid + "/";
    write_bytes(at(dir + "a.txt"), "a before\n");
    write_bytes(at(dir + "gone.txt"), "gone\n");
    write_bytes(at(dir + "old.txt"), "old\n");
    const fs::path journal = data.path() / "apply-journal" / (rid + ".json");
    const fs::path history = data.path() / "task-history" / (rid + ".json");
    {
      // A first cycle of the request, applied whole.
      Tool t = tool();
      ASSERT_TRUE(t.apply(set_json(rid, "t", w, {{dir + "first.txt", "create", "1\n"}})).ok);
    }
    {
      Tool t = tool({MVD_IPC_TOOL, "--kill-during-apply", "history-saved"});
      EXPECT_FALSE(t.apply(set_json(rid, "t", w,
                                    {{dir + "a.txt", "modify", "a after\n", std::string("a before\n")},
                                     {dir + "new.txt", "create", "new\n"},
                                     {dir + "gone.txt", "delete", "", std::string("gone\n")},
                                     {dir + "old.txt", "rename", "", std::string("old\n"), dir + "moved/old.txt"}}))
                       .ok);
      EXPECT_EQ(t.process().wait_exit(10000), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_NE(read_bytes(journal).value_or("").find(R"("cycle":2)"), std::string::npos);
    const std::string held = read_bytes(history).value_or("");
    ASSERT_NE(held.find("\"cycle\": 2"), std::string::npos) << held;
    if (row.edit_since) write_bytes(at(dir + "a.txt"), "edited by hand\n");

    Tool next = tool();
    EXPECT_NE(start_notices_of(next).find(row.notice), std::string::npos) << start_notices_of(next);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(read_bytes(history), held) << "the history stays as saved";
    EXPECT_EQ(read_bytes(at(dir + "a.txt")), row.edit_since ? "edited by hand\n" : "a after\n");
    EXPECT_EQ(read_bytes(at(dir + "new.txt")), "new\n");
    EXPECT_FALSE(fs::exists(at(dir + "gone.txt")));
    EXPECT_FALSE(fs::exists(at(dir + "old.txt")));
    EXPECT_EQ(read_bytes(at(dir + "moved/old.txt")), "old\n");

    // The history's cycle undoes: whole, or refused on the file edited since.
    Answer list = next.call("task_history_list", "{}");
    ASSERT_TRUE(list.ok) << list.error;
    std::string cycle;
    for (const json::Value& h : list.value.as_array())
      if (test::text_of(h, "request_id") == rid)
        for (const json::Value& c : h.as_object().find("cycles")->as_array())
          if (c.as_object().find("cycle")->as_number().u64() == 2) cycle = json::to_compact(c);
    ASSERT_FALSE(cycle.empty());
    Answer undone = next.review("undo_all", "null", cycle);
    if (row.edit_since) {
      EXPECT_EQ(undone.error, "FILE_CHANGED_SINCE_AGENT_EDIT " + dir + "a.txt");
      EXPECT_EQ(read_bytes(at(dir + "new.txt")), "new\n");
      continue;
    }
    ASSERT_TRUE(undone.ok) << undone.error;
    EXPECT_EQ(read_bytes(at(dir + "a.txt")), "a before\n");
    EXPECT_FALSE(fs::exists(at(dir + "new.txt")));
    EXPECT_EQ(read_bytes(at(dir + "gone.txt")), "gone\n");
    EXPECT_EQ(read_bytes(at(dir + "old.txt")), "old\n");
    EXPECT_FALSE(fs::exists(at(dir + "moved/old.txt")));
    EXPECT_EQ(read_bytes(at(dir + "first.txt")), "1\n") << "the first cycle stays";
  }
}

// A journal the program wrote for the authorized folder, edited to name
// another folder, or copied over a journal of another data folder: its seal
// no longer matches, so nothing is touched and the journal stays.
TEST_F(FileSizeLimit, ASealedJournalNamesOnlyItsOwnFolder) {
  env.unset("MVD_APPLY_SANDBOX");
  write_bytes(at("b.txt"), "orig\n");
  { tool().set_guardrail_mode("off"); }
  {
    Tool t = tool(limited("-"));
    ASSERT_TRUE(t.call("authorize_task", R"({"requestId":"rx","taskId":"t","workspace":)" + json_text(w) +
                                             R"(,"structural":false})")
                    .ok);
    EXPECT_FALSE(t.apply(set()).ok);
    EXPECT_EQ(t.process().wait_exit(10000), 128 + SIGXFSZ);
  }
  const fs::path file = data.path() / "apply-journal" / "rx.json";
  const std::string written = read_bytes(file).value_or("");
  ASSERT_NE(written.find(R"("seal":")"), std::string::npos) << written;
  // The other folder holds what the journal says was written there.
  test::TempDir elsewhere;
  const std::string other = fs::canonical(elsewhere.path()).string();
  write_bytes(elsewhere.path() / "b.txt", std::string(4096, 'b'));
  std::string moved = written;
  for (std::size_t at = moved.find(json_text(w)); at != std::string::npos; at = moved.find(json_text(w)))
    moved.replace(at, json_text(w).size(), json_text(other));
  const fs::path key = data.path() / "apply-journal" / "seal.key";
  const std::string real_key = read_bytes(key).value_or("");
  struct Row {
    std::string name, journal, key;
  };
  const std::vector<Row> rows = {
      {"another folder", moved, real_key},
      {"another data folder's key", written, std::string(32, 'k')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_bytes(file, row.journal);
    write_bytes(key, row.key);
    ::chmod(key.c_str(), 0600);
    Tool t = tool();
    EXPECT_NE(start_notices_of(t).find("Une application de modifications interrompue n’a pas été annulée"),
              std::string::npos);
    EXPECT_EQ(read_bytes(elsewhere.path() / "b.txt"), std::string(4096, 'b'));
    EXPECT_EQ(read_bytes(file), row.journal) << "the journal was not kept";
  }
  EXPECT_EQ(read_bytes(at("b.txt")), "orig\n") << "the prepared bytes never replaced it";
  // The journal as written, with its own key, is rolled back.
  write_bytes(file, written);
  write_bytes(key, real_key);
  Tool t = tool();
  EXPECT_NE(start_notices_of(t).find("a été annulée au démarrage"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
}

// A journal whose seal cannot be made (its key's place holds what the
// program cannot use as its key, spoiled after the start, which would have
// set such a key aside) would be kept at the next start instead of rolling
// a cut apply back: the apply is refused before any write, and goes
// through once the key's place is mended.
TEST_F(ChangeSets, AnApplyWhoseJournalCannotBeSealedWritesNothing) {
  write_bytes(at("b.txt"), "orig\n");
  { tool().set_guardrail_mode("off"); }
  const fs::path journals = data.path() / "apply-journal";
  const fs::path key = journals / "seal.key";
  struct Row {
    std::string name;
    std::function<void()> spoil, mend;
  };
  const std::vector<Row> rows = {
      {"a key readable by others", [&] {
         write_bytes(key, std::string(32, 'k'));
         ::chmod(key.c_str(), 0644);
       },
       [&] { ::chmod(key.c_str(), 0600); }},
      {"a folder in the key's place", [&] { fs::create_directories(key); }, [&] { fs::remove(key); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rid = "rs" + std::to_string(n++);
    fs::remove_all(journals);
    fs::create_directories(journals);
    const std::string set = set_json(rid, "t", w, {{"b.txt", "modify", "new\n", std::string("orig\n")},
                                                  {rid + "/c.txt", "create", "c\n"}});
    Tool t = tool();
    start_notices_of(t);  // the start is over once it answers
    row.spoil();
    Answer refused = t.apply(set);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("APPLY_UNSEALED apply journal not sealed: ", 0), 0u) << refused.error;
    EXPECT_NE(refused.error.find("(" + key.string() + ")"), std::string::npos) << refused.error;
    EXPECT_EQ(read_bytes(at("b.txt")), "orig\n");
    EXPECT_FALSE(fs::exists(at(rid)));
    EXPECT_FALSE(fs::exists(journals / (rid + ".json")));
    EXPECT_EQ(test::folder_names(w), std::vector<std::string>{"b.txt"}) << "no temporary is left beside the targets";
    EXPECT_EQ(t.activity(rid), std::vector<std::string>{"apply.preparing "});

    row.mend();
    Answer applied = t.apply(set);
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(read_bytes(at("b.txt")), "new\n");
    EXPECT_EQ(read_bytes(at(rid + "/c.txt")), "c\n");
    write_bytes(at("b.txt"), "orig\n");
    fs::remove_all(at(rid));
  }
}

// A journal in a sandbox folder that names the user's own files as its
// temporaries, or a folder of the user's not above its file as one its
// write made: checked before anything is removed, it is refused whole.
TEST_F(ChangeSets, AJournalNamingUserFilesAsTemporariesRemovesNothing) {
  write_bytes(at("README.md"), "# the user's readme\n");
  write_bytes(at("main.c"), "int main(void) { return 0; }\n");
  write_bytes(at("a.txt"), "written\n");
  fs::create_directories(at("docs"));
  const auto entry = [](const std::string& path, const std::string& temp, const std::string& rollback,
                        const std::string& made = "") {
    return R"({"operation":"modify","path":)" + json_text(path) +
           R"(,"destination":"","prior_base64":"b3JpZwo=","mode":420,"after_hash":)" +
           std::to_string(content_hash("written\n")) + R"(,"temp":)" + json_text(temp) +
           R"(,"rollback_temp":)" + json_text(rollback) + (made.empty() ? "" : R"(,"made_folders":[)" + made + "]") +
           "}";
  };
  for (const std::string& entries : {entry("a.txt", "README.md", "main.c"),
                                     entry("a.txt", ".a.txt.mvd-apply-9-0", ".a.txt.mvd-apply-9-0r", R"("docs")")}) {
    SCOPED_TRACE(entries);
    const std::string journal = R"({"schema_version":1,"request_id":"rt","task_id":"t","workspace":)" +
                                json_text(w) + R"(,"entries":[)" + entries + "]}";
    write_bytes(data.path() / "apply-journal" / "rt.json", journal);
    Tool t = tool();
    EXPECT_NE(start_notices_of(t).find("Une application de modifications interrompue n’a pas été annulée"),
              std::string::npos);
    EXPECT_EQ(read_bytes(at("README.md")), "# the user's readme\n");
    EXPECT_EQ(read_bytes(at("main.c")), "int main(void) { return 0; }\n");
    EXPECT_EQ(read_bytes(at("a.txt")), "written\n");
    EXPECT_TRUE(fs::is_directory(at("docs")));
    EXPECT_EQ(read_bytes(data.path() / "apply-journal" / "rt.json"), journal);
  }
}

// What a leftover journal is rolled back to: written files get their prior
// bytes and mode, created files go, a file changed since is kept.
TEST_F(ChangeSets, ALeftoverJournalRollsBackWhatItWrote) {
  write_bytes(at("m.txt"), "written\n");
  ::chmod(at("m.txt").c_str(), 0600);
  write_bytes(at("new/c.txt"), "created\n");
  write_bytes(at("d2.txt"), "moved\n");
  write_bytes(at("touched.txt"), "changed by someone\n");
  write_bytes(at(".m.txt.mvd-apply-9-0"), "half");
  auto entry = [](const char* op, const char* path, std::optional<std::string> prior, const std::string& after,
                  const char* dest = "") {
    return R"({"operation":")" + std::string(op) + R"(","path":")" + path + R"(","destination":")" + dest +
           R"(","prior_base64":)" + (prior ? json_text(*prior) : "null") + R"(,"mode":)" + std::to_string(0640) +
           R"(,"after_hash":)" + std::to_string(content_hash(after)) + R"(,"temp":".)" +
           fs::path(path).filename().string() + R"(.mvd-apply-9-0","rollback_temp":".)" +
           fs::path(path).filename().string() + R"(.mvd-apply-9-0r"})";
  };
  const std::string journal = R"({"schema_version":1,"request_id":"rj","task_id":"t","workspace":)" + json_text(w) +
                              R"(,"entries":[)" + entry("modify", "m.txt", "b3JpZwo=", "written\n") + "," +
                              entry("create", "new/c.txt", std::nullopt, "created\n") + "," +
                              entry("delete", "gone.txt", "Z29uZQo=", "") + "," +
                              entry("rename", "s.txt", "bW92ZWQK", "moved\n", "d2.txt") + "," +
                              entry("modify", "touched.txt", "b3JpZwo=", "written\n") + "]}";
  write_bytes(data.path() / "apply-journal" / "rj.json", journal);
  Tool t = tool();
  ASSERT_TRUE(t.call("task_history_list", "{}").ok);
  EXPECT_EQ(read_bytes(at("m.txt")), "orig\n");
  struct stat st {};
  ASSERT_EQ(::stat(at("m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A journal written before the folders made were kept removes none.
  EXPECT_TRUE(fs::is_directory(at("new")));
  EXPECT_TRUE(fs::is_empty(at("new")));
  EXPECT_EQ(read_bytes(at("gone.txt")), "gone\n");
  EXPECT_EQ(read_bytes(at("s.txt")), "moved\n");
  EXPECT_FALSE(fs::exists(at("d2.txt")));
  EXPECT_EQ(read_bytes(at("touched.txt")), "changed by someone\n");
  EXPECT_FALSE(fs::exists(at(".m.txt.mvd-apply-9-0")));
  EXPECT_FALSE(fs::exists(data.path() / "apply-journal" / "rj.json"));
}

// Journals that name a workspace the program may not apply changes in at
// this start, or a temporary name outside the target's folder: nothing is
// written or deleted, the journal stays, and the start says so.
TEST_F(ChangeSets, AJournalOutsideTheSandboxTouchesNothing) {
  test::TempDir elsewhere;
  const std::string other = fs::canonical(elsewhere.path()).string();
  write_bytes(elsewhere.path() / ".bashrc", "the user's own\n");
  write_bytes(at("keep.txt"), "kept\n");
  const auto journal = [](const std::string& workspace, const std::string& path, const std::string& temp) {
    return R"({"schema_version":1,"request_id":"rk","task_id":"t","workspace":)" + json_text(workspace) +
           R"(,"entries":[{"operation":"modify","path":)" + json_text(path) +
           R"(,"destination":"","prior_base64":"b3duZWQK","mode":420,"after_hash":)" +
           std::to_string(content_hash("the user's own\n")) + R"(,"temp":)" + json_text(temp) +
           R"(,"rollback_temp":""}]})";
  };
  const std::string rows[] = {
      journal(other, ".bashrc", ""),
      journal(w, "keep.txt", "../" + fs::path(other).filename().string() + "/.bashrc"),
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    write_bytes(data.path() / "apply-journal" / "rk.json", text);
    Tool t = tool();
    Answer status = t.call("onboarding_status", R"({"replay":false,"preview":false})");
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_NE(json::to_compact(status.value).find("Une application de modifications interrompue n’a pas été annulée"),
              std::string::npos)
        << json::to_compact(status.value);
    EXPECT_EQ(read_bytes(elsewhere.path() / ".bashrc"), "the user's own\n");
    EXPECT_EQ(read_bytes(at("keep.txt")), "kept\n");
    EXPECT_EQ(read_bytes(data.path() / "apply-journal" / "rk.json"), text) << "the journal was not kept";
  }
}

// A leftover journal is rolled back only when it is a regular file of the
// user's own that no one else may write, in the real journals' folder of the
// data folder. Anything else is kept as it is, nothing in the workspace is
// written, and the start says so naming it: a pipe, a folder in its place,
// a file writable by the group or by others, another user's file, and a link
// in place of the journals' folder (through which no apply writes a journal
// either).
TEST_F(ChangeSets, OnlyTheUsersOwnPrivateApplyJournalsAreActedOn) {
  const std::string journal = R"({"schema_version":1,"request_id":"ro","task_id":"t","workspace":)" + json_text(w) +
                              R"(,"entries":[{"operation":"modify","path":"m.txt","destination":"","prior_base64":)"
                              R"("b3JpZwo=","mode":420,"after_hash":)" +
                              std::to_string(content_hash("written\n")) +
                              R"(,"temp":".m.txt.mvd-apply-9-0","rollback_temp":".m.txt.mvd-apply-9-0r"}]})";
  const fs::path journals = data.path() / "apply-journal";
  const fs::path file = journals / "ro.json";
  test::TempDir outside;
  struct Row {
    const char* name;
    std::function<void()> plant;
    const char* says;
  };
  const std::string not_used = "Le journal d’une application de modifications interrompue n’a pas été utilisé";
  const Row rows[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "autre chose qu’un fichier ordinaire"},
      {"a folder", [&] { fs::create_directories(file); }, "autre chose qu’un fichier ordinaire"},
      {"writable by the group",
       [&] {
         write_bytes(file, journal);
         ::chmod(file.c_str(), 0620);
       },
       "d’autres comptes peuvent le modifier"},
      {"writable by others",
       [&] {
         write_bytes(file, journal);
         ::chmod(file.c_str(), 0602);
       },
       "d’autres comptes peuvent le modifier"},
      {"another user's",
       [&] {
         write_bytes(file, journal);
         ::chmod(file.c_str(), 0600);
         ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
       },
       "il n’appartient pas à ton compte"},
      {"behind a linked folder",
       [&] {
         write_bytes(outside.path() / "ro.json", journal);
         fs::create_directory_symlink(outside.path(), journals);
       },
       "Un lien tient la place du dossier"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(journals);
    fs::create_directories(journals);
    if (std::string(row.name) == "behind a linked folder") fs::remove(journals);
    write_bytes(at("m.txt"), "written\n");
    row.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    // A pipe is never opened here either: it would wait for a writer.
    const auto bytes_of = [&] { return S_ISFIFO(before.st_mode) ? std::string() : read_bytes(file).value_or(""); };
    const std::string kept = bytes_of();
    Tool t = tool();
    const std::string notices = start_notices_of(t);
    EXPECT_NE(notices.find(row.says), std::string::npos) << notices;
    if (std::string(row.name) != "behind a linked folder") {
      EXPECT_NE(notices.find(not_used), std::string::npos) << notices;
      EXPECT_NE(notices.find(file.string()), std::string::npos) << notices;
    }
    EXPECT_EQ(read_bytes(at("m.txt")), "written\n");
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0) << "the journal was not kept";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(bytes_of(), kept);
  }
  // Through the linked folder no apply writes its journal, and so none writes.
  const std::vector<std::string> outside_before = test::folder_names(outside.path());
  Answer refused = tool().apply(set_json("rl", "t", w, {{"n.txt", "create", "n\n"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("Un lien tient la place du dossier"), std::string::npos) << refused.error;
  EXPECT_FALSE(fs::exists(at("n.txt")));
  EXPECT_EQ(test::folder_names(outside.path()), outside_before);

  // The same journal as the user's own private file is rolled back.
  fs::remove(journals);
  fs::create_directories(journals);
  write_bytes(file, journal);
  ::chmod(file.c_str(), 0600);
  Tool t = tool();
  EXPECT_NE(start_notices_of(t).find("a été annulée au démarrage"), std::string::npos);
  EXPECT_EQ(read_bytes(at("m.txt")), "orig\n");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace mvd
