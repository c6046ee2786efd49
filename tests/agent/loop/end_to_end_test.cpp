// The saved-state commands through the real mvd-ipc tool and its dispatcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// Gives a test its own empty data folder, so saved tasks, memories and conversations start from
// nothing. The tool is started in the test body, after this constructor has set the variables it
// depends on.
class SavedStateEndToEnd : public ::testing::Test {
 protected:
  // The stash test looks for conversations.unsaved.json directly under the data folder, so a
  // conversations folder inherited from the caller's shell must not stay in force.
  SavedStateEndToEnd() { env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_CONVERSATIONS_DIR"); }
  // Members are destroyed in reverse order, so env goes before the folder its variable points to.
  test::TempDir data;
  test::ScopedEnv env;
};

// Both sides are compared as text, so key order and spacing count as much as the JSON values.
struct Exchange {
  std::string request;
  std::string answer;
};

// Sends the script to one running tool, so an exchange sees the state left by those before it. A
// mismatch does not stop the script: the first failure printed is the one to read, since later
// ones may follow from it.
void run(test::LineProcess& tool, const std::vector<Exchange>& script) {
  for (const auto& e : script) {
    // A missing answer becomes a visible text, so it fails as an ordinary mismatch instead of
    // reading an empty optional.
    const std::string answer = tool.ask(e.request).value_or("<no answer>");
    // An answer ending in "..." is checked up to there (it holds a new id).
    if (e.answer.size() > 3 && e.answer.ends_with("...")) {
      // Both texts are cut to the expected length less the three dots: for "ab..." two characters
      // are compared. A shorter answer makes the comparison fail but cannot throw, because substr
      // starts at 0.
      EXPECT_EQ(answer.substr(0, e.answer.size() - 3), e.answer.substr(0, e.answer.size() - 3)) << e.request;
    } else {
      EXPECT_EQ(answer, e.answer) << e.request;
    }
  }
}

// Saving cleans the task: "/Srv//App/" becomes "/Srv/App", " Plan " becomes "Plan", the empty
// constraint is dropped and the unknown key sourceId is not echoed.
TEST_F(SavedStateEndToEnd, SavedTasksAndMemories) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // Successful saves and deletes answer with the list as it stands afterwards. The empty list
  // after request 5 therefore also shows that the refused saves 3 and 4 stored nothing. A null
  // memory id asks for a new one, while the unknown id "nope" is an error and does not create an
  // entry.
  run(tool, {
      {R"({"id":1,"cmd":"saved_task_list"})", R"({"id":1,"ok":true,"value":[]})"},
      {R"({"id":2,"cmd":"saved_task_save","args":{"task":{"id":"t1","scope":"project","workspace":"/Srv//App/",)"
       R"("conversationId":"c","title":" Plan ","objective":"o","constraints":[" a ",""],"decisions":[],)"
       R"("completed":[],"remaining":[],"blockers":[],"sourceId":"ignored"}}})",
       R"({"id":2,"ok":true,"value":[{"id":"t1","scope":"project","workspace":"/Srv/App","conversationId":"c",)"
       R"("title":"Plan","objective":"o","constraints":["a"],"decisions":[],"completed":[],"remaining":[],"blockers":[]}]})"},
      {R"({"id":3,"cmd":"saved_task_save","args":{"task":{"id":"t"}}})",
       R"({"id":3,"ok":false,"error":"invalid args `task` for command `saved_task_save`: missing field `scope`"})"},
      {R"({"id":4,"cmd":"saved_task_save","args":{"task":null}})",
       R"({"id":4,"ok":false,"error":"invalid args `task` for command `saved_task_save`: invalid type: null, expected struct SavedTask"})"},
      {R"({"id":5,"cmd":"saved_task_delete","args":{"id":"t1"}})", R"({"id":5,"ok":true,"value":[]})"},
      {R"({"id":6,"cmd":"saved_memory_save","args":{"id":null,"scope":"personal","workspace":"/x","text":" Note "}})",
       R"({"id":6,"ok":true,"value":[{"id":"memory-...)"},
      {R"({"id":7,"cmd":"saved_memory_save","args":{"workspace":"/x"}})",
       R"({"id":7,"ok":false,"error":"invalid args `scope` for command `saved_memory_save`: command saved_memory_save missing required key scope"})"},
      {R"({"id":8,"cmd":"saved_memory_save","args":{"id":"nope","scope":"personal","workspace":"","text":"x"}})",
       R"({"id":8,"ok":false,"error":"Information introuvable"})"},
  });
  // The new memory's id is the tool's own; check the rest of the answer.
  const std::string listed = tool.ask(R"({"id":9,"cmd":"saved_memory_list"})").value_or("");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(listed.rfind(R"({"id":9,"ok":true,"value":[{"id":"memory-)", 0), 0u) << listed;
  // The memory was sent with workspace "/x" and text " Note ": a personal one comes back without
  // its workspace and with the text trimmed.
  EXPECT_NE(listed.find(R"("scope":"personal","workspace":"","text":"Note"}]})"), std::string::npos) << listed;
}

// The saved history holds conversation "a" with one message and the stash holds it with two.
// Recovery must keep both versions, the second under the id "a-recupere".
TEST_F(SavedStateEndToEnd, ConversationsStashRecoverAndExport) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // Nothing in this test creates the exports folder, so the file can exist at the end only if the
  // tool creates the folder too.
  const std::string dest = (data.path() / "exports" / "copie.json").string();
  // The order matters: 4 saves the history, 5 stashes the copy, 70 supplies the chosen path before
  // 7 exports to it, and 9 uses the copy up, so 11 finds none. Request 4 passes the store as an
  // array, its fields by position. In request 8 the path goes through "exports/.." back to the
  // history file and is refused in that spelling too.
  run(tool, {
      {R"({"id":1,"cmd":"conversations_load"})",
       R"({"id":1,"ok":true,"value":{"schema_version":1,"active_id":"","conversations":[]}})"},
      {R"({"id":2,"cmd":"conversations_save","args":{"store":{"schema_version":1,"conversations":[]}}})",
       R"({"id":2,"ok":false,"error":"invalid args `store` for command `conversations_save`: missing field `active_id`"})"},
      {R"({"id":3,"cmd":"conversations_save"})",
       R"({"id":3,"ok":false,"error":"invalid args `store` for command `conversations_save`: command conversations_save missing required key store"})"},
      {R"({"id":4,"cmd":"conversations_save","args":{"store":[1,"a",[{"conversation_id":"a","messages":[1],"title":"A"}]]}})",
       R"({"id":4,"ok":true,"value":null})"},
      {R"({"id":5,"cmd":"conversations_stash_unsaved","args":{"store":{"schema_version":1,"active_id":"a",)"
       R"("conversations":[{"title":"A","messages":[1,2],"conversation_id":"a"}]}}})",
       R"({"id":5,"ok":true,"value":null})"},
      {R"({"id":6,"cmd":"conversations_recovery_status"})",
       R"({"id":6,"ok":true,"value":{"present":true,"readable":true,"message":"Des échanges n'ont pas été enregistrés dans l'historique principal. Vous pouvez les récupérer ou exporter la copie.","conversations":1,"kept_copies":[]}})"},
      // The save dialog's answer, which mvd-ipc stands in for.
      {R"({"id":70,"cmd":"dialog:save","answer":")" + dest + R"("})", R"({"id":70,"ok":true,"value":")" + dest + R"("})"},
      {R"({"id":7,"cmd":"conversations_export_recovery","args":{"destination":")" + dest + R"("}})",
       R"({"id":7,"ok":true,"value":null})"},
      {R"({"id":8,"cmd":"conversations_export_recovery","args":{"destination":")" + data.path().string() +
           R"(/exports/../conversations.json"}})",
       R"({"id":8,"ok":false,"error":"L'export ne peut pas remplacer l'historique ni la copie."})"},
      {R"({"id":9,"cmd":"conversations_recover"})",
       R"({"id":9,"ok":true,"value":{"schema_version":1,"active_id":"a","conversations":[)"
       R"({"conversation_id":"a","messages":[1],"title":"A"},)"
       R"j({"conversation_id":"a-recupere","messages":[1,2],"recovered_from":"a","title":"A (récupéré)"}]}})j"},
      {R"({"id":10,"cmd":"conversations_recovery_status"})",
       R"({"id":10,"ok":true,"value":{"present":false,"readable":false,"message":"","conversations":0,"kept_copies":[]}})"},
      {R"({"id":11,"cmd":"conversations_recover"})", R"({"id":11,"ok":false,"error":"Aucune copie de récupération."})"},
  });
  EXPECT_TRUE(std::filesystem::exists(dest));
  // The status after recovery says no copy is present; this checks that the file itself is gone.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "conversations.unsaved.json"));
}

}  // namespace
}  // namespace mvd
