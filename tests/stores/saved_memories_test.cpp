#include "stores/saved_memories.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "agent_fixture.hpp"
#include "stores/saved_tasks.hpp"

namespace mvd {
namespace {

using test::AgentStoreTest;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class SavedMemories : public AgentStoreTest {};

TEST(MemoryStoreFile, OnePersonalMemoryIsWrittenInTenLines) {
  MemoryStore store{{MemoryEntry{"memory-1", "personal", "", "Je préfère le tutoiement"}}};
  const std::string expected =
      "{\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"id\": \"memory-1\",\n"
      "      \"scope\": \"personal\",\n"
      "      \"workspace\": \"\",\n"
      "      \"text\": \"Je préfère le tutoiement\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(codec::to_pretty(store), expected);
  EXPECT_EQ(codec::to_pretty(MemoryStore{}), "{\n  \"entries\": []\n}");
  auto back = codec::from_text<MemoryStore>(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, store);
}

TEST(MemoryStoreFile, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"entries":[{"id":"a","scope":"personal","workspace":"","text":"t","pinned":true}]})", nullptr},
      {R"({"entries":[["a","personal","","t"]],"other":[]})", nullptr},
      {R"({"entries":[["a","personal",""]]})", "invalid length 3, expected struct MemoryEntry with 4 elements at line 1 column 31"},
      {R"({"entries":[{"id":"a","scope":"personal","workspace":null,"text":"t"}]})",
       "invalid type: null, expected a string at line 1 column 57"},
      {R"({"entries":[{"id":"a","scope":"personal","workspace":"","text":"t","text":"u"}]})",
       "duplicate field `text` at line 1 column 73"},
      {R"({"entries":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_text<MemoryStore>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.message();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error);
    }
  }
}

TEST_F(SavedMemories, TextIsTrimmedAndCountedInCharacters) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {repeat("a", 2000), true},
      {repeat("a", 2001), false},
      {repeat("é", 2000), true},  // 4,000 bytes
      {"  \t\n ", false},
      {"", false},
      {"  " + repeat("b", 2000) + "   ", true},
  };
  for (const auto& c : cases) {
    auto r = saved_memory_save(std::nullopt, "personal", "", c.text);
    EXPECT_EQ(r.ok(), c.taken) << c.text.size();
    if (!c.taken) {
      EXPECT_EQ(r.message(), "Écrivez une information de 1 à 2 000 caractères.");
    }
  }
  auto listed = saved_memory_list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back().text, repeat("b", 2000));
}

TEST_F(SavedMemories, ScopeAndWorkspaceRules) {
  auto capital = saved_memory_save(std::nullopt, "Project", "/p", "x");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.message(), "Catégorie invalide");
  auto text_first = saved_memory_save(std::nullopt, "PERSONAL", "", " ");
  ASSERT_FALSE(text_first.ok());
  EXPECT_EQ(text_first.message(), "Écrivez une information de 1 à 2 000 caractères.");
  auto no_project = saved_memory_save(std::nullopt, "project", "  /  ", "x");
  ASSERT_FALSE(no_project.ok());
  EXPECT_EQ(no_project.message(), "Ouvrez un projet avant de mémoriser pour ce projet.");
  EXPECT_FALSE(exists("saved-memories.json"));

  auto personal = saved_memory_save(std::nullopt, "personal", "/home/me", "note");
  ASSERT_TRUE(personal.ok());
  EXPECT_EQ(personal->back().workspace, "");
  auto project = saved_memory_save(std::nullopt, "project", " /Home//Me\\Proj/ ", "note");
  ASSERT_TRUE(project.ok());
  EXPECT_EQ(project->back().workspace, "/Home/Me/Proj");
  EXPECT_EQ(project->back().scope, "project");
}

TEST_F(SavedMemories, LimitEditAndDelete) {
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(saved_memory_save(std::nullopt, "personal", "", "n" + std::to_string(i)).ok()) << i;
  auto full = saved_memory_save(std::nullopt, "personal", "", "one more");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.message(), "La mémoire contient déjà 128 informations. Supprimez les informations inutiles.");

  auto listed = saved_memory_list();
  ASSERT_TRUE(listed.ok());
  const MemoryEntry fifth = (*listed)[5];
  auto edited = saved_memory_save(fifth.id, "project", "/w", " changed ");
  ASSERT_TRUE(edited.ok()) << edited.message();
  EXPECT_EQ((*edited)[5], (MemoryEntry{fifth.id, "project", "/w", "changed"}));

  ASSERT_TRUE(saved_memory_delete(fifth.id).ok());
  auto added = saved_memory_save(std::nullopt, "personal", "", "last");
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->size(), 128u);
  EXPECT_EQ(added->back().text, "last");
}

TEST_F(SavedMemories, UnknownIdEditWritesNothing) {
  ASSERT_TRUE(saved_memory_save(std::nullopt, "personal", "", "a").ok());
  const std::string before = data.read("saved-memories.json");
  auto r = saved_memory_save(std::string("memory-missing"), "personal", "", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Information introuvable");
  EXPECT_EQ(data.read("saved-memories.json"), before);
  EXPECT_FALSE(exists("saved-memories.json.bak.2"));
}

TEST_F(SavedMemories, SharedIdsEditTheFirstAndDeleteBoth) {
  data.write("saved-memories.json", R"({"entries":[["x","personal","","1"],["x","personal","","2"],["y","personal","","3"]]})");
  auto edited = saved_memory_save(std::string("x"), "personal", "", "un");
  ASSERT_TRUE(edited.ok()) << edited.message();
  EXPECT_EQ((*edited)[0].text, "un");
  EXPECT_EQ((*edited)[1].text, "2");
  auto deleted = saved_memory_delete("x");
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].id, "y");
}

TEST_F(SavedMemories, ListComesFromASecondGenerationBackup) {
  data.write("saved-memories.json.bak.2", R"({"entries":[["m","personal","","from backup"]]})");
  auto r = saved_memory_list();
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text, "from backup");
  EXPECT_FALSE(exists("saved-memories.json"));
}

TEST_F(SavedMemories, LongNotesInTheFileStillList) {
  data.write("saved-memories.json", "{\"entries\":[[\"m\",\"other\",\"\",\"" + repeat("z", 3000) + "\"]]}");
  auto r = saved_memory_list();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].text.size(), 3000u);
}

TEST_F(SavedMemories, UnreadableFileIsNeverReplaced) {
  std::filesystem::create_directory(data / "saved-memories.json");
  auto r = saved_memory_save(std::nullopt, "personal", "", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("saved-memories.json"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(data / "saved-memories.json"));
  // A folder at the newest backup too: the save itself must refuse.
  std::filesystem::remove(data / "saved-memories.json");
  std::filesystem::create_directory(data / "saved-memories.json.bak");
  auto blocked = saved_memory_delete("a");
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(exists("saved-memories.json"));
}

// A fault inside a held lock breaks it for the rest of the process, so this
// runs in a child process of its own.
TEST_F(SavedMemories, FaultWhileTaskLockIsHeldBreaksOnlyTheTaskCommands) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    try {
      (void)saved_task_lock().run([]() -> Result<int> { throw std::runtime_error("fault"); });
    } catch (const std::runtime_error&) {
    }
    std::string report;
    auto add = [&](const auto& r) { report += (r.ok() ? std::string("ok") : r.message()) + "\n"; };
    add(saved_task_list());
    SavedTask t;
    t.scope = "personal";
    t.title = "T";
    add(saved_task_save(t));
    add(saved_task_delete("x"));
    add(saved_memory_save(std::nullopt, "personal", "", "still works"));
    add(saved_memory_list());
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(out, "Mémoire indisponible\nMémoire indisponible\nMémoire indisponible\nok\nok\n");
  EXPECT_FALSE(exists("saved-tasks.json"));
  EXPECT_TRUE(exists("saved-memories.json"));
}

TEST(FeatureLockTest, ReturnedErrorsDoNotBreakIt) {
  FeatureLock lock;
  auto failed = lock.run([]() -> Result<int> { return Error("no"); });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(lock.broken());
  EXPECT_THROW((void)lock.run([]() -> Result<int> { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_TRUE(lock.broken());
  auto after = lock.run([]() -> Result<int> { return 1; });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.message(), "Mémoire indisponible");
}

}  // namespace
}  // namespace mvd
