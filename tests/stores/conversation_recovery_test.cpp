/*
 * Checks the life of the recovery copy, conversations.unsaved.json, beside the main history,
 * conversations.json: a stash writes it, a status call describes it, a recovery merges it into the
 * history and an export copies it elsewhere. The merge is first tested alone on JSON arrays, then
 * through real files in the fixture's temporary folder. Stores are written in the short form
 * [schema version, active id, conversations], and version 1 is the one the tests expect to be
 * merged. Tests compare file contents byte for byte, so that a refusal or failure is seen to leave
 * the files as they were.
 */
#include "stores/conversation_recovery.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent_fixture.hpp"
#include "platform/save_choices.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The helpers write well-formed stores through pretty(). Tests that need damaged or unusual bytes
// call data.write themselves, because pretty() reports a test failure on text the codec rejects.
class Recovery : public test::AgentStoreTest {
 protected:
  void write_history(const std::string& store_json) { data.write("conversations.json", pretty(store_json)); }
  void write_copy(const std::string& store_json) { data.write("conversations.unsaved.json", pretty(store_json)); }
  bool copy_exists() const { return exists("conversations.unsaved.json"); }

  // Decodes the short form and encodes it again, so a file holds the same bytes the codec gives
  // for that store, and later comparisons with to_pretty are exact. EXPECT is used because ASSERT
  // needs a function returning void; the fallback return avoids reading a value from a failed
  // result.
  static std::string pretty(const std::string& store_json) {
    auto s = codec::from_text<ConversationStore>(store_json);
    EXPECT_TRUE(s.ok()) << store_json;
    return s.ok() ? codec::to_pretty(*s) : store_json;
  }
  // The conversations of a store as compact JSON, for comparing.
  static std::string conversations_of(const ConversationStore& s) {
    return json::to_compact(json::Value(json::Array(s.conversations)));
  }
};

// As in pretty(), a parse failure is recorded without leaving the test, and an empty list stands
// in for the value that cannot be read.
std::vector<json::Value> values(const std::string& array_json) {
  auto v = json::parse(array_json);
  EXPECT_TRUE(v.ok()) << array_json;
  return v.ok() ? v->as_array() : std::vector<json::Value>{};
}

// The first argument is the base, whose items keep their place and content; items of the second
// are appended or left out. The result is compact text, so the comparison also covers item order
// and key order.
std::string merged(const std::string& history, const std::string& copy) {
  return json::to_compact(json::Value(json::Array(merge_recovered_conversations(values(history), values(copy)))));
}

// A plain TEST, since the merge works on values in memory and needs no data folder.
TEST(MergeRecovered, Cases) {
  struct Case {
    const char* what;
    const char* history;
    const char* copy;
    const char* result;
  };
  // A differing chat gets its id plus "-recupere", then "-recupere-2" and so on. With x,
  // x-recupere and x-recupere-2 present, the next is x-recupere-3. A string title gains a suffix,
  // while the title 7 stays as it is. Added keys appear in alphabetical place. The R"j( delimiter
  // is needed where the text contains )" after "récupéré", which would end a plain raw string
  // early.
  const Case cases[] = {
      {"identical conversations add nothing",
       R"([{"conversation_id":"a","messages":[1]},{"conversation_id":"b"}])",
       R"([{"conversation_id":"a","messages":[1]},{"conversation_id":"b"}])",
       R"([{"conversation_id":"a","messages":[1]},{"conversation_id":"b"}])"},
      {"same id and messages under another title is left out",
       R"([{"conversation_id":"a","messages":[1],"title":"old"}])",
       R"([{"conversation_id":"a","messages":[1],"title":"new"}])",
       R"([{"conversation_id":"a","messages":[1],"title":"old"}])"},
      {"different messages come in under a new id",
       R"([{"conversation_id":"x","messages":[1],"title":"T"}])",
       R"([{"conversation_id":"x","messages":[2],"title":"T"}])",
       R"([{"conversation_id":"x","messages":[1],"title":"T"},)"
       R"j({"conversation_id":"x-recupere","messages":[2],"recovered_from":"x","title":"T (récupéré)"}])j"},
      {"taken new ids count on from 2",
       R"([{"conversation_id":"x","messages":[1]},{"conversation_id":"x-recupere"},{"conversation_id":"x-recupere-2"}])",
       R"([{"conversation_id":"x","messages":[2],"title":7}])",
       R"([{"conversation_id":"x","messages":[1]},{"conversation_id":"x-recupere"},{"conversation_id":"x-recupere-2"},)"
       R"({"conversation_id":"x-recupere-3","messages":[2],"recovered_from":"x","title":7}])"},
      {"an earlier recovery is recognised",
       R"([{"conversation_id":"x","messages":[1]},{"conversation_id":"x-recupere","messages":[2],"recovered_from":"x"}])",
       R"([{"conversation_id":"x","messages":[2]}])",
       R"([{"conversation_id":"x","messages":[1]},{"conversation_id":"x-recupere","messages":[2],"recovered_from":"x"}])"},
      {"items without a usable id are left out", R"([])",
       R"([{"messages":[]},{"conversation_id":""},{"conversation_id":3},"c",null,[{"conversation_id":"z"}]])", R"([])"},
      {"appended items count for the later ones", R"([])",
       R"([{"conversation_id":"n","messages":[1]},{"conversation_id":"n","messages":[2]},{"conversation_id":"n","messages":[1]}])",
       R"([{"conversation_id":"n","messages":[1]},{"conversation_id":"n-recupere","messages":[2],"recovered_from":"n"}])"},
      {"an integer never equals a float", R"([{"conversation_id":"f","messages":[1]}])",
       R"([{"conversation_id":"f","messages":[1.0]}])",
       R"([{"conversation_id":"f","messages":[1]},{"conversation_id":"f-recupere","messages":[1.0],"recovered_from":"f"}])"},
      {"chats written with \"id\" only are recognised and renamed on both keys",
       R"([{"id":"a","messages":[1]}])",
       R"([{"id":"a","messages":[1]},{"id":"b","messages":[2]},{"id":"a","messages":[3],"title":"T"}])",
       R"([{"id":"a","messages":[1]},{"id":"b","messages":[2]},)"
       R"j({"conversation_id":"a-recupere","id":"a-recupere","messages":[3],"recovered_from":"a","title":"T (récupéré)"}])j"},
      {"\"conversation_id\" and \"id\" name the same chat across the two files",
       R"([{"conversation_id":"c","id":"c","messages":[1]}])", R"([{"id":"c","messages":[1]}])",
       R"([{"conversation_id":"c","id":"c","messages":[1]}])"},
      {"messages missing on one side only differ", R"([{"conversation_id":"m"}])",
       R"([{"conversation_id":"m","messages":null}])",
       R"([{"conversation_id":"m"},{"conversation_id":"m-recupere","messages":null,"recovered_from":"m"}])"},
  };
  // The loop uses EXPECT, so one failing row does not hide the later ones, and c.what tells which
  // rule broke.
  for (const auto& c : cases) EXPECT_EQ(merged(c.history, c.copy), c.result) << c.what;
}

TEST_F(Recovery, StatusOfTheCopy) {
  // The full path is part of two expected messages, so the expected statuses are built at run time
  // from this test's own folder.
  const fs::path copy = data / "conversations.unsaved.json";
  struct Case {
    std::optional<std::string> copy;  // none: no file
    ConversationRecoveryStatus status;
  };
  // The last number is the count of conversations on offer. It is 0 for the version 2 copy
  // although that holds two items, and 3 for the version 1 copy [1,2,3], whose items are counted
  // without being checked as conversations. The second flag is true just for that last row.
  const Case cases[] = {
      {std::nullopt, {false, false, "", 0}},
      {"{oops", {true, false,
                 "La copie de récupération est illisible. Elle est conservée et peut être exportée telle quelle. Le "
                 "fichier de récupération des conversations est endommagé : " + copy.string() + ".", 0}},
      {pretty(R"([2,"",[1,2]])"),
       {true, false,
        "La copie de récupération a une version inconnue. Elle est conservée et peut être exportée, mais pas importée. "
        "Elle a été écrite par une autre version de Mirvalde : " + copy.string() + ".",
        0}},
      {pretty(R"([1,"",[1,2,3]])"),
       {true, true,
        "Des échanges n'ont pas été enregistrés dans l'historique principal. Vous pouvez les récupérer ou exporter la "
        "copie.",
        3}},
  };
  for (const auto& c : cases) {
    // Clears the copy left by the previous row, so that a row without a copy really starts with
    // none. Removing a file that is not there is no error for fs::remove.
    fs::remove(data / "conversations.unsaved.json");
    if (c.copy) data.write("conversations.unsaved.json", *c.copy);
    auto r = conversations_recovery_status();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.status) << (c.copy ? *c.copy : "<none>");
  }
  // A folder in its place is said, never taken for no copy.
  fs::remove(data / "conversations.unsaved.json");
  // The name must be free first, which is why the remove above comes before this call.
  fs::create_directory(data / "conversations.unsaved.json");
  // The extra parentheses around the expected value are needed: the preprocessor does not treat
  // braces as grouping, so their commas would otherwise split the macro's arguments.
  EXPECT_EQ(*conversations_recovery_status(),
            (ConversationRecoveryStatus{true, false,
                                        "Le fichier de récupération des conversations n’a pas pu être lu : un dossier "
                                        "occupe sa place, " + copy.string() + ". Il est laissé tel quel ; rien n’y a été écrit.",
                                        0, {}}));
}

// A copy the new one cannot take in is kept aside whole, never replaced.
TEST_F(Recovery, StashKeepsAnEarlierCopyItCannotMergeAside) {
  // The history is unreadable from the start, and the last check of this test shows that stashing
  // neither repairs nor moves it.
  data.write("conversations.json", "unreadable history");
  ConversationStore first;
  // Version 9 can be stashed but not merged, which is what forces the second stash to move this
  // copy away.
  first.schema_version = 9;
  ASSERT_TRUE(conversations_stash_unsaved(first).ok());
  // Read now, because the second stash puts another store under the same name.
  const std::string first_bytes = data.read("conversations.unsaved.json");
  const ConversationStore second = codec::from_text<ConversationStore>(R"([1,"s",[{"conversation_id":"s"}]])").value();
  ASSERT_TRUE(conversations_stash_unsaved(second).ok());
  // The new copy holds the second store alone; nothing of the version 9 store is mixed in. The
  // earlier bytes move to the first numbered name, -1.
  EXPECT_EQ(data.read("conversations.unsaved.json"), codec::to_pretty(second));
  EXPECT_EQ(data.read("conversations.unsaved-1.json"), first_bytes);
  EXPECT_EQ(data.read("conversations.json"), "unreadable history");
}

// Two closes with a damaged history: the second session's copy keeps the
// first one's exchanges, and "Récupérer" then takes them all, the damaged
// history kept aside byte for byte.
TEST_F(Recovery, TwoClosesWithADamagedHistoryKeepBothSessionsAndRecoverTakesThem) {
  // Both histories are unusable for a merge in different ways: "{}" does not decode as a store,
  // while the other decodes but has version 5. Both must take the same path.
  struct Case {
    const char* what;
    std::string history;
  };
  const Case cases[] = {{"not a store", "{}"}, {"another version", pretty(R"([5,"",[]])")}};
  for (const auto& c : cases) {
    // Empties the folder between rows. Without this, the conversations-1.json kept by the first
    // row would still be there, and the second row's history could not be expected under the
    // number 1.
    for (const auto& e : fs::directory_iterator(data.path())) fs::remove_all(e.path());
    data.write("conversations.json", c.history);
    const auto first =
        codec::from_text<ConversationStore>(R"([1,"a",[{"conversation_id":"a","messages":["un"]}]])").value();
    const auto second =
        codec::from_text<ConversationStore>(R"([1,"b",[{"conversation_id":"b","messages":["deux"]}]])").value();
    ASSERT_TRUE(conversations_stash_unsaved(first).ok()) << c.what;
    ASSERT_TRUE(conversations_stash_unsaved(second).ok()) << c.what;
    auto copy = codec::from_text<ConversationStore>(data.read("conversations.unsaved.json"));
    ASSERT_TRUE(copy.ok()) << c.what;
    // The later session comes first: its store is the base, and chat "a" from the copy already on
    // disk is appended after "b".
    EXPECT_EQ(conversations_of(*copy),
              R"([{"conversation_id":"b","messages":["deux"]},{"conversation_id":"a","messages":["un"]}])")
        << c.what;
    // Two stashes leave the damaged history in place; moving it aside is left to the recovery.
    EXPECT_EQ(data.read("conversations.json"), c.history) << c.what;

    // With no usable history to merge into, the recovered store consists of the copy's two chats
    // in the copy's order. The damaged file moves to conversations-1.json before the assertions
    // below look for it there.
    auto r = conversations_recover();
    ASSERT_TRUE(r.ok()) << c.what << r.message();
    EXPECT_EQ(conversations_of(*r),
              R"([{"conversation_id":"b","messages":["deux"]},{"conversation_id":"a","messages":["un"]}])")
        << c.what;
    EXPECT_EQ(data.read("conversations-1.json"), c.history) << c.what;
    // The returned store and the saved file must agree exactly, so a caller can show the result
    // without reading the file again.
    EXPECT_EQ(data.read("conversations.json"), codec::to_pretty(*r)) << c.what;
    EXPECT_FALSE(copy_exists()) << c.what;
  }
}

// What was set aside stays named by the status after the copy is gone:
// the damaged history a recovery replaced and the earlier copy a stash
// could not take, whole paths, histories first; look-alike names are not.
TEST_F(Recovery, StatusNamesTheFilesSetAside) {
  data.write("conversations.json", "{ pas du json");
  ConversationStore odd;
  odd.schema_version = 9;
  // There is no earlier copy yet, so this stash sets nothing aside and kept_copies stays empty.
  // The damaged conversations.json is not listed either, since it still has its own name.
  ASSERT_TRUE(conversations_stash_unsaved(odd).ok());
  auto before = conversations_recovery_status();
  ASSERT_TRUE(before.ok()) << before.message();
  EXPECT_EQ(before->kept_copies, std::vector<std::string>{});

  const auto kept = codec::from_text<ConversationStore>(R"([1,"k",[{"conversation_id":"k","messages":["un"]}]])").value();
  // This version 1 store cannot be merged with the version 9 copy, so that copy becomes
  // conversations.unsaved-1.json while the new one takes the usual name. The status then reports a
  // present copy and a kept one together.
  ASSERT_TRUE(conversations_stash_unsaved(kept).ok());
  auto stashed = conversations_recovery_status();
  ASSERT_TRUE(stashed.ok()) << stashed.message();
  EXPECT_TRUE(stashed->present);
  EXPECT_EQ(stashed->kept_copies, std::vector<std::string>{(data / "conversations.unsaved-1.json").string()});

  // These names come close to the numbered pattern without being kept files: a letter in place of
  // the number, an extra extension, and no number at all. The folder conversations-7.json has a
  // fitting name but is no file. None of the four may show up in kept_copies.
  data.write("conversations-x.json", "autre");
  data.write("conversations-2.json.tmp", "autre");
  data.write("conversations.unsaved-.json", "autre");
  fs::create_directory(data / "conversations-7.json");
  // The copy is now the readable version 1 store, so the recovery succeeds, removes it and sets
  // the damaged history aside. The folder numbered 7 does not push the number up: the history
  // still goes to -1.
  ASSERT_TRUE(conversations_recover().ok());
  auto after = conversations_recovery_status();
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_FALSE(after->present);
  // The order is part of the expectation: the vectors are compared element by element, with the
  // set-aside history before the set-aside copy.
  EXPECT_EQ(after->kept_copies, (std::vector<std::string>{(data / "conversations-1.json").string(),
                                                          (data / "conversations.unsaved-1.json").string()}));
  EXPECT_EQ(data.read("conversations-1.json"), "{ pas du json");
}

TEST_F(Recovery, RecoverMergesSavesAndRemovesTheCopy) {
  // Chat x has messages [1] here and [1,2] in the copy. Longer messages do not replace shorter
  // ones: the history's x stays, and the copy's version is added as x-recupere.
  write_history(R"([1,"",[{"conversation_id":"x","messages":[1],"title":"Chat"}]])");
  write_copy(R"([1,"x2",[{"conversation_id":"x","messages":[1,2],"title":"Chat"},{"conversation_id":"y"}]])");
  auto r = conversations_recover();
  ASSERT_TRUE(r.ok()) << r.message();
  // The active id is taken over as written; no chat in the merged list is called x2.
  EXPECT_EQ(r->active_id, "x2");  // the history had none
  EXPECT_EQ(conversations_of(*r),
            R"([{"conversation_id":"x","messages":[1],"title":"Chat"},)"
            R"j({"conversation_id":"x-recupere","messages":[1,2],"recovered_from":"x","title":"Chat (récupéré)"},)j"
            R"({"conversation_id":"y"}])");
  EXPECT_FALSE(copy_exists());
  EXPECT_EQ(data.read("conversations.json"), codec::to_pretty(*r));
}

// The page's chats carried only "id": the merge used to keep the history's
// chat alone and remove the copy that held the others.
TEST_F(Recovery, RecoverTakesChatsThatCarryOnlyAnId) {
  // Chat "a" is the same on both sides and is not added twice. Chat "b" is new, so it is appended
  // with its "id" key unchanged and without a recovered_from key.
  write_history(R"([1,"a",[{"id":"a","messages":[1],"title":"A"}]])");
  write_copy(R"([1,"b",[{"id":"a","messages":[1],"title":"A"},{"id":"b","messages":[2],"title":"B"}]])");
  auto r = conversations_recover();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(conversations_of(*r),
            R"([{"id":"a","messages":[1],"title":"A"},{"id":"b","messages":[2],"title":"B"}])");
  EXPECT_FALSE(copy_exists());
}

TEST_F(Recovery, RecoverKeepsTheCopyWhenSomeChatsCouldNotBeTaken) {
  write_history(R"([1,"",[]])");
  // The second item has no id, so it cannot be merged, while "k" can. The exact text is held to
  // prove later that the copy was not rewritten without "k".
  const std::string copy = pretty(R"([1,"",[{"conversation_id":"k","messages":[1]},{"messages":[2]}]])");
  data.write("conversations.unsaved.json", copy);
  auto r = conversations_recover();
  // A failed result does not mean that nothing was done here: "k" is already saved in the history,
  // as the reload at the end shows. Callers must tell this case from the failures that leave the
  // history alone.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "Historique mis à jour, mais des échanges de la copie n'avaient pas d'identifiant : la copie est conservée "
            "et peut être exportée.");
  // The page reloads the history by this code, never by the sentence.
  EXPECT_EQ(r.error().code, "history_updated_copy_kept");
  EXPECT_EQ(data.read("conversations.unsaved.json"), copy);
  auto history = load_conversation_store(data / "conversations.json");
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(conversations_of(*history), R"([{"conversation_id":"k","messages":[1]}])");
}

// The counterpart of the case where the history has no active id: "h" is not empty, so the copy's
// "c" is ignored.
TEST_F(Recovery, RecoverKeepsTheHistorysActiveConversation) {
  write_history(R"([1,"h",[]])");
  write_copy(R"([1,"c",[]])");
  auto r = conversations_recover();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->active_id, "h");
}

TEST_F(Recovery, RecoverFailuresLeaveBothFiles) {
  struct Case {
    std::optional<std::string> copy;
    std::optional<std::string> history;
    const char* error;
  };
  // The rows stand for no copy at all, a copy cut off in the middle of its JSON, and a well-formed
  // copy of version 3.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Aucune copie de récupération."},
      {"[1,", std::nullopt, "La copie est illisible. Elle a été conservée."},
      {pretty(R"([3,"",[]])"), std::nullopt, "Version de copie non prise en charge. Le fichier a été conservé."},
  };
  for (const auto& c : cases) {
    // Both files are removed so that each row starts from the same empty state and nothing from
    // the previous row can satisfy its checks.
    fs::remove(data / "conversations.unsaved.json");
    fs::remove(data / "conversations.json");
    if (c.copy) data.write("conversations.unsaved.json", *c.copy);
    if (c.history) data.write("conversations.json", *c.history);
    auto r = conversations_recover();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
    if (c.copy) {
      EXPECT_EQ(data.read("conversations.unsaved.json"), *c.copy);
    }
    if (c.history) {
      EXPECT_EQ(data.read("conversations.json"), *c.history);
    } else {
      // A failed recovery must not leave a new, empty history behind where there was none.
      EXPECT_FALSE(exists("conversations.json"));
    }
  }
}

TEST_F(Recovery, ExportWritesTheCopysBytesUnchangedAndKeepsIt) {
  // Version 2, an unknown key, uneven spacing and a final newline: decoding and encoding this
  // again could not be relied on to give the same text, so the test holds only if the export
  // copies raw bytes.
  const std::string odd = "{\"schema_version\": 2, \"whatever\": [1,2]}\n";
  data.write("conversations.unsaved.json", odd);
  // Neither "out" nor "deeper" exists, so the export has to create both folders.
  const fs::path dest = data / "out" / "deeper" / "conversations-recuperation.json";
  // Must come before the export, which refuses a destination that was not chosen beforehand.
  platform::remember_save_choice(dest);
  auto r = conversations_export_recovery(dest.string());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(test::read_file(dest), odd);
  EXPECT_EQ(data.read("conversations.unsaved.json"), odd);
}

// No save choice is remembered here either, yet the message is about the missing copy, so that is
// what gets reported first.
TEST_F(Recovery, ExportWithoutACopyFails) {
  auto r = conversations_export_recovery((data / "out.json").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Aucune copie de récupération.");
  EXPECT_FALSE(exists("out.json"));
}

TEST_F(Recovery, ExportNeverReplacesTheHistoryOrTheCopyUnderAnyName) {
  const std::string history = pretty(R"([1,"",[{"conversation_id":"keep"}]])");
  const std::string copy = pretty(R"([1,"",[{"conversation_id":"copy"}]])");
  data.write("conversations.json", history);
  data.write("conversations.unsaved.json", copy);
  // The links are made after both files are written, since a hard link needs an existing target.
  fs::create_directory_symlink(data.path(), data / "alias");
  fs::create_symlink(data / "conversations.json", data / "link-to-history.json");
  fs::create_directory(data / "sub");
  // A hard link is a second name for the same file, with no link to follow. Resolving the path
  // still gives sub/hard.json, so comparing paths is not enough to recognise the history here.
  fs::create_hard_link(data / "conversations.json", data / "sub" / "hard.json");

  const std::string dir = data.path().string();
  // The spellings differ by dots, doubled slashes, a parent step, a linked folder, a linked file
  // and a hard link, but each leads to the history or the copy.
  const std::string destinations[] = {
      dir + "/conversations.json",
      dir + "/./conversations.json",
      dir + "//conversations.unsaved.json",
      dir + "/sub/../conversations.json",
      dir + "/alias/conversations.json",
      dir + "/alias/./conversations.unsaved.json",
      dir + "/link-to-history.json",
      dir + "/sub/hard.json",
  };
  for (const auto& d : destinations) {
    auto r = conversations_export_recovery(d);
    ASSERT_FALSE(r.ok()) << d;
    // Nothing was chosen for these destinations, yet the message names the history and the copy,
    // not the missing choice. The rule protecting the two files therefore takes precedence.
    EXPECT_EQ(r.message(), "L'export ne peut pas remplacer l'historique ni la copie.") << d;
  }
  EXPECT_EQ(data.read("conversations.json"), history);
  EXPECT_EQ(data.read("conversations.unsaved.json"), copy);
  // Unchanged contents alone would not show whether the link itself had been replaced by a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(data / "link-to-history.json"));

  // A relative spelling from the working folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is restored before the assertion below,
  // which could leave the test early. From "sub", the relative path leads back to the history.
  fs::current_path(data / "sub");
  auto relative = conversations_export_recovery("../conversations.json");
  fs::current_path(before);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(data.read("conversations.json"), history);

  // Beside them, through the alias, is fine once chosen.
  platform::remember_save_choice(dir + "/alias/export.json");
  ASSERT_TRUE(conversations_export_recovery(dir + "/alias/export.json").ok());
  // Read under its direct name, which shows that the export through the alias landed in the data
  // folder itself.
  EXPECT_EQ(data.read("export.json"), copy);
}

// The page names the destination; only the save dialog, which asked before
// replacing, lets an export replace a file that exists.
TEST_F(Recovery, ExportReplacesAnExistingFileOnlyWhenTheUserChoseItInTheSaveDialog) {
  const std::string copy = pretty(R"([1,"",[{"conversation_id":"copy"}]])");
  data.write("conversations.unsaved.json", copy);
  const std::string refused = "L'export n'écrit que dans un fichier choisi dans la fenêtre d'enregistrement.";
  data.write("home/.bashrc", "echo start\n");
  data.write("elsewhere/target.json", "old");
  fs::create_symlink(data / "elsewhere" / "target.json", data / "link.json");
  // One destination is a regular file and the other a symbolic link to a file in another folder,
  // so the rule is tested on both.
  const fs::path existing[] = {data / "home" / ".bashrc", data / "link.json"};
  for (const auto& d : existing) {
    SCOPED_TRACE(d.string());
    const std::string before = test::read_file(d);
    // Not chosen, or another file chosen: refused, nothing changed.
    platform::remember_save_choice(data / "other.json");
    auto r = conversations_export_recovery(d.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), refused);
    EXPECT_EQ(test::read_file(d), before);

    // Chosen in the dialog (under another spelling of the same place): one
    // export replaces it, and the choice is used up.
    platform::remember_save_choice(d.parent_path() / "." / d.filename());
    ASSERT_TRUE(conversations_export_recovery(d.string()).ok());
    EXPECT_EQ(test::read_file(d), copy);
    // The same destination is refused the second time because the first export consumed the
    // choice; a repeated export needs a new answer from the dialog.
    EXPECT_EQ(conversations_export_recovery(d.string()).message(), refused);
  }
  // The history is never replaced, even when chosen.
  data.write("conversations.json", "{}");
  // An explicit choice does not lift the ban on replacing the history, and the message is the same
  // as without a choice.
  platform::remember_save_choice(data / "conversations.json");
  EXPECT_EQ(conversations_export_recovery((data / "conversations.json").string()).message(),
            "L'export ne peut pas remplacer l'historique ni la copie.");
}

// A new file, in a folder that exists or not, is written only where the save
// dialog answered: a page-named ~/.bashrc.d/mirvalde.sh is never created.
TEST_F(Recovery, ExportCreatesAFileOnlyWhereTheUserChoseInTheSaveDialog) {
  const std::string copy = pretty(R"([1,"",[{"conversation_id":"copy"}]])");
  data.write("conversations.unsaved.json", copy);
  data.write("home/.bashrc", "echo start\n");
  const std::string refused = "L'export n'écrit que dans un fichier choisi dans la fenêtre d'enregistrement.";
  // The first destination lies in an existing folder, the second in one that would have to be
  // created.
  const fs::path fresh[] = {data / "home" / "new.json", data / "home" / ".bashrc.d" / "mirvalde.sh"};
  // Both refusals run before any allowed export, because the second allowed export creates
  // .bashrc.d and the check for its absence would then fail.
  for (const auto& d : fresh) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(conversations_export_recovery(d.string()).message(), refused);
    EXPECT_FALSE(fs::exists(d));
    EXPECT_FALSE(fs::exists(data / "home" / ".bashrc.d")) << "no folder is made on a refusal";
  }
  for (const auto& d : fresh) {
    SCOPED_TRACE(d.string());
    // Remembered inside the loop, since a choice covers a single export.
    platform::remember_save_choice(d);
    ASSERT_TRUE(conversations_export_recovery(d.string()).ok());
    EXPECT_EQ(test::read_file(d), copy);
  }
}

TEST_F(Recovery, NoLocationIsReportedByEveryCommand) {
  // Lifts the fixture's override, which would otherwise still supply a data folder. The fixture
  // has already unset MVD_DATA_DIR and MVD_CONVERSATIONS_DIR, so the three variables unset below
  // are the remaining ones to clear.
  set_data_dir_override(std::nullopt);
  test::ScopedEnv env;
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  const std::string unavailable = "conversation storage is unavailable";
  EXPECT_EQ(conversations_stash_unsaved(ConversationStore{}).message(), unavailable);
  EXPECT_EQ(conversations_recovery_status().message(), unavailable);
  EXPECT_EQ(conversations_recover().message(), unavailable);
  // The destination is an absolute path that needs no data folder, but the copy to export does, so
  // the command stops with the same message as the others.
  EXPECT_EQ(conversations_export_recovery("/tmp/x.json").message(), unavailable);
}

}  // namespace
}  // namespace mvd
