/*
 * Checks how task cards are cleaned, saved, listed and deleted, and how the store's JSON is read
 * and written. The plain tests call the key, id, item-cleaning and codec functions directly. The
 * fixture tests go through saved_task_save, saved_task_list and saved_task_delete, and several
 * then look at saved-tasks.json in the data folder. Save and delete return the whole list after
 * the change, so positions and counts can be checked without a second call.
 */
#include "stores/saved_tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "stores/saved_memories.hpp"

namespace mvd {
namespace {

using test::AgentStoreTest;

// The defaults make a card that can be saved once it has a title: personal scope needs no
// workspace, and an empty id makes the store give one.
SavedTask card(std::string title, std::string scope = "personal", std::string workspace = "", std::string id = "") {
  SavedTask t;
  t.id = std::move(id);
  t.scope = std::move(scope);
  t.workspace = std::move(workspace);
  t.title = std::move(title);
  return t;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class SavedTasks : public AgentStoreTest {};

// Outer blanks go, Unicode ones such as U+00A0 included, each run of either slash becomes one /,
// and a final slash is dropped. A lone / therefore ends as the empty key.
TEST(WorkspaceKey, FoldsSeparatorsAndKeepsCase) {
  struct Case {
    const char* in;
    const char* key;
  };
  const Case cases[] = {
      {"  /Home/Me/Projet/  ", "/Home/Me/Projet"},
      {"D:\\Code\\App\\", "D:/Code/App"},
      {"/a//b\\\\c/\\/d", "/a/b/c/d"},
      {"  /  ", ""},
      {"\u00a0/srv/Été\u2003", "/srv/Été"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_key(c.in), c.key) << c.in;
}

TEST(NewIds, CarryPidTimeAndACounterThatMovesOn) {
  const std::string a = new_task_id();
  const std::string b = new_task_id();
  const std::string m = new_memory_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("task-" + std::to_string(::getpid()) + "-", 0), 0u) << a;
  EXPECT_EQ(m.rfind("memory-" + std::to_string(::getpid()) + "-", 0), 0u) << m;
  // The counter is the last number and grows by one per id of a kind.
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  // Holds because no other task id is made between a and b; the memory id is drawn after both.
  EXPECT_EQ(counter(b), counter(a) + 1);
}

TEST(CleanTaskItems, DropsBlanksKeepsSixteenCutsEach) {
  // Five blanks and 15 items make 20 inputs. All 15 items survive, so blanks do not use up the
  // limit of 16.
  std::vector<std::string> items(5, "   ");
  for (int i = 0; i < 15; ++i) items.push_back("  item " + std::to_string(i) + repeat("é", 600));
  const auto kept = clean_task_items(items);
  ASSERT_EQ(kept.size(), 15u);
  EXPECT_EQ(kept[0].substr(0, 6), "item 0");
  // Each item is over 600 characters, so all are cut to 500. The check uses count_chars and not
  // size(), since é takes two bytes in UTF-8.
  for (const auto& k : kept) EXPECT_EQ(count_chars(k), 500u);

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(std::to_string(i));
  const auto first16 = clean_task_items(twenty);
  ASSERT_EQ(first16.size(), 16u);
  EXPECT_EQ(first16.back(), "15");
}

TEST(SavedTaskStoreFile, ReadErrorsNameTheFirstProblem) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Must outlive cases, which keeps only the pointer from c_str().
  const std::string full_but_blockers =
      R"({"entries":[{"id":"a","scope":"personal","workspace":"","conversationId":"","title":"t","objective":"",)"
      R"("constraints":[],"decisions":[],"completed":[],"remaining":[]}]})";
  // A missing field is reported at the closing brace of its object, a duplicate at the end of the
  // second key. In the third text the card opens at column 13 and closes at 22, hence column 22. A
  // null error marks a text that must be read: [[]] is a store in array form whose one element is
  // an empty entries list.
  const Case cases[] = {
      {"{}", "missing field `entries` at line 1 column 2"},
      {R"({"entries":[],"entries":[]})", "duplicate field `entries` at line 1 column 23"},
      {R"({"entries":[{"id":"a"}]})", "missing field `scope` at line 1 column 22"},
      {full_but_blockers.c_str(), "missing field `blockers` at line 1 column 165"},
      {R"({"entries":[{"id":"a","scope":"personal","workspace":"","conversation_id":"","title":"t","objective":"","constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}]})",
       "missing field `conversationId` at line 1 column 180"},
      {R"({"entries":[["a","personal","","","t","",[],[],[],[]]]})",
       "invalid length 10, expected struct SavedTask with 11 elements at line 1 column 53"},
      {"[[]]", nullptr},
      {"[]", "invalid length 0, expected struct Store with 1 element at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Store at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_text<SavedTaskStore>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_TRUE(r->entries.empty());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }
}

TEST(SavedTaskStoreFile, ArrayFormReadsLikeTheObjectAndWritesBackAsObject) {
  // The innermost card array fills the fields by position, ending with the five lists, so
  // reordering the fields would change what such a text means.
  auto r = codec::from_text<SavedTaskStore>(
      R"([[["t1","project","/p","c","Titre","obj",["a"],["b"],["c"],["d"],["e"]]]])");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->entries.size(), 1u);
  const SavedTask& t = r->entries[0];
  EXPECT_EQ(t.conversation_id, "c");
  EXPECT_EQ(t.blockers, std::vector<std::string>{"e"});
  const std::string text = codec::to_pretty(*r);
  EXPECT_NE(text.find("\"conversationId\": \"c\""), std::string::npos);
  auto back = codec::from_text<SavedTaskStore>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *r);
}

TEST_F(SavedTasks, NoFileListsEmptyAndWritesNothing) {
  auto r = saved_task_list();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(exists("saved-tasks.json"));
}

TEST_F(SavedTasks, SaveCleansTheCardAndKeepsItInTheFile) {
  // Trimming comes before the cut, so 500 letters remain of the 600. Were the cut first, the two
  // leading blanks would count and only 498 letters would be left.
  SavedTask t = card("  " + repeat("t", 600) + "  ", "project", "  /Srv//App\\Web/ ");
  t.conversation_id = "  chat_1  ";
  t.objective = "  ";
  t.constraints = {" un ", "", "  deux"};
  auto r = saved_task_save(t);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  const SavedTask& s = (*r)[0];
  EXPECT_EQ(s.id.rfind("task-", 0), 0u);
  EXPECT_EQ(s.title, repeat("t", 500));
  EXPECT_EQ(s.workspace, "/Srv/App/Web");
  EXPECT_EQ(s.conversation_id, "chat_1");
  EXPECT_EQ(s.objective, "");
  EXPECT_EQ(s.constraints, (std::vector<std::string>{"un", "deux"}));

  auto listed = saved_task_list();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, *r);
  // Reads the file itself, to show that the returned list is also what was written.
  auto file = codec::from_text<SavedTaskStore>(data.read("saved-tasks.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->entries, *r);
}

TEST_F(SavedTasks, ChecksComeInOrderAndRefuseWithTheirTexts) {
  struct Case {
    SavedTask task;
    const char* error;
  };
  // The first card is wrong twice, with an empty title and a scope in the wrong case; the category
  // text shows that scope is checked before title. The last workspace is not blank as sent, but
  // its slashes fold to an empty key, which counts as no project.
  const Case cases[] = {
      {card("", "Project"), "Catégorie invalide"},
      {card("   "), "La tâche n’a pas de titre."},
      {card("T", "project", " //\\ "), "Ouvrez un projet avant de mémoriser pour ce projet."},
  };
  for (const auto& c : cases) {
    auto r = saved_task_save(c.task);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
  }
  EXPECT_FALSE(exists("saved-tasks.json"));
}

// Saving clears the workspace of a personal card, while listing leaves one already in the file as
// it is (see ListRekeysOldProjectCardsWithoutRewriting).
TEST_F(SavedTasks, PersonalCardLosesItsWorkspace) {
  auto r = saved_task_save(card("T", "personal", "/home/me"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].workspace, "");
}

TEST_F(SavedTasks, SixtyFourCardsThenOnlyReplacementsAreTaken) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(saved_task_save(card("T" + std::to_string(i))).ok()) << i;
  auto listed = saved_task_list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 64u);
  EXPECT_NE((*listed)[0].id, (*listed)[1].id);

  auto refused = saved_task_save(card("new"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "64 tâches sont déjà mémorisées.");
  // An id that matches no stored card counts as a new card, so sending one does not get past the
  // limit.
  auto unknown_id = saved_task_save(card("new", "personal", "", "custom"));
  ASSERT_FALSE(unknown_id.ok());
  EXPECT_EQ(unknown_id.message(), "64 tâches sont déjà mémorisées.");

  // A matching id replaces the card in its own place: the count stays 64 and index 10 keeps its
  // id.
  const std::string id = (*listed)[10].id;
  auto replaced = saved_task_save(card("Remplacée", "personal", "", id));
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  ASSERT_EQ(replaced->size(), 64u);
  EXPECT_EQ((*replaced)[10].title, "Remplacée");
  EXPECT_EQ((*replaced)[10].id, id);

  auto removed = saved_task_delete(id);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->size(), 63u);
  auto appended = saved_task_save(card("  Dernière", "personal", "", "  mine  "));
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(appended->back().id, "  mine  ");  // a sent id is kept as sent
  EXPECT_EQ(appended->back().title, "Dernière");
}

TEST_F(SavedTasks, ListRekeysOldProjectCardsWithoutRewriting) {
  const std::string text =
      R"({"entries":[{"id":"a","scope":"project","workspace":"C:\\Old\\\\Path\\","conversationId":"","title":"t",)"
      R"("objective":"","constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[],"extra":1},)"
      R"({"id":"b","scope":"personal","workspace":"x\\y","conversationId":"","title":"t","objective":"",)"
      R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}]})";
  data.write("saved-tasks.json", text);
  auto r = saved_task_list();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)[0].workspace, "C:/Old/Path");
  EXPECT_EQ((*r)[1].workspace, "x\\y");
  EXPECT_EQ(data.read("saved-tasks.json"), text);
}

TEST_F(SavedTasks, DeleteOfUnknownIdStillRewritesAndDuplicatesGoTogether) {
  data.write("saved-tasks.json",
             R"({"entries":[)"
             R"({"id":"d","scope":"personal","workspace":"","conversationId":"","title":"1","objective":"","constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]},)"
             R"({"id":"d","scope":"personal","workspace":"","conversationId":"","title":"2","objective":"","constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}]})");
  // No card matches, yet the call succeeds and writes the file again; the backup is the trace of
  // that write.
  auto same = saved_task_delete("nope");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->size(), 2u);
  EXPECT_TRUE(exists("saved-tasks.json.bak"));
  auto gone = saved_task_delete("d");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
}

TEST_F(SavedTasks, UnreadableFileIsNeverReplaced) {
  // A folder where the file is expected cannot be read, even by root.
  std::filesystem::create_directory(data / "saved-tasks.json");
  auto listed = saved_task_list();
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.message().find("saved-tasks.json"), std::string::npos) << listed.message();
  // Saving needs the old list first. When it cannot be read the save stops, since writing would
  // lose whatever was there.
  auto saved = saved_task_save(card("T"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "No valid saved state: " + (data / "saved-tasks.json").string() +
                                 ". Le fichier des tâches mémorisées n’a pas pu être lu : un dossier occupe sa place, " +
                                 (data / "saved-tasks.json").string() + ". Il est laissé tel quel ; rien n’y a été écrit.");
  EXPECT_TRUE(std::filesystem::is_directory(data / "saved-tasks.json"));
  EXPECT_FALSE(exists("saved-tasks.json.bak"));
}

TEST_F(SavedTasks, BrokenFileFallsBackToABackup) {
  data.write("saved-tasks.json", "{not json");
  // There is no .bak, only .bak.2, so the search must go on past a missing backup.
  data.write("saved-tasks.json.bak.2", R"({"entries":[]})");
  auto listed = saved_task_list();
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_TRUE(listed->empty());
}

TEST_F(SavedTasks, NoDataFolderIsReported) {
  // Without the override the folder is looked up in the environment, where a blank MVD_DATA_DIR
  // counts as unset and no fallback variable is left.
  set_data_dir_override(std::nullopt);
  test::ScopedEnv env;
  env.set("MVD_DATA_DIR", "   ").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  auto r = saved_task_list();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Dossier de sauvegarde indisponible");
}

}  // namespace
}  // namespace mvd
