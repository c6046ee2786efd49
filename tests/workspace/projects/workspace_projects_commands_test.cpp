// The two project-list commands through the real mvd-ipc: argument errors
// come from the command layer and leave the file alone; the answers are the
// store's.
#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/workspace_ipc.hpp"

namespace mvd {
namespace {
namespace fs = std::filesystem;

// The base class supplies the scratch data folder, the call and the texts of the expected ok and
// error answers.
class ProjectsCommands : public test::WorkspaceIpc {
 protected:
  fs::path file() const { return data.path() / "workspace-projects.json"; }
};

TEST_F(ProjectsCommands, LoadAndSaveAnswerTheStoresValuesAndSentences) {
  EXPECT_EQ(call(1, "workspace_projects_load", "{}"), ok(1, R"({"schema_version":1,"projects":[]})"));
  // Loading answers the empty list without creating the file.
  EXPECT_FALSE(fs::exists(file()));

  struct Row {
    const char* what;
    std::string args;
    std::string want;
  };
  const std::string prefix = "invalid args `store` for command `workspace_projects_save`: ";
  // The rows that start with the prefix fail while the argument is decoded, and the message names
  // the type or count expected. The last row has the right shape, so it reaches the store and gets
  // the store's own sentence without a prefix.
  const Row refused[] = {
      {"no store", "{}",
       prefix + "command workspace_projects_save missing required key store"},
      {"a null store", R"({"store":null})", prefix + "invalid type: null, expected struct Projects"},
      {"a short project array", R"({"store":[1,[["p","n","/w"]]]})",
       prefix + "invalid length 3, expected struct Project with 5 elements"},
      {"a short list array", R"({"store":[1]})", prefix + "invalid length 1, expected struct Projects with 2 elements"},
      {"null notes", R"({"store":{"schema_version":1,"projects":[{"id":"p","name":"n","workspace":"/w","chats":[],"notes":null}]}})",
       prefix + "invalid type: null, expected a string"},
      {"a string for the list", R"({"store":"x"})", prefix + R"(invalid type: string "x", expected struct Projects)"},
      {"a chat in two projects",
       R"({"store":{"schema_version":1,"projects":[{"id":"a","name":"A","workspace":"/a","chats":["c"]},{"id":"b","name":"B","workspace":"/b","chats":["c"]}]}})",
       "Une discussion ne peut appartenir qu’à un projet."},
  };
  // The rows take ids 10 to 16, so an answer carrying the wrong request's id would not match.
  int id = 10;
  for (const Row& row : refused) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(call(id, "workspace_projects_save", row.args), err(id, row.want));
    EXPECT_FALSE(fs::exists(file()));
    ++id;
  }

  // The array form sent below has no notes; they come back as an empty string under named keys.
  // The spaces around " Site " are kept.
  const std::string value =
      R"({"schema_version":1,"projects":[{"id":"project-1","name":" Site ","workspace":"/home/a/site","chats":["c1"],"notes":""}]})";
  EXPECT_EQ(call(30, "workspace_projects_save",
                 R"({"store":[1,[["project-1"," Site ","/home/a/site",["c1"]]]]})"),
            ok(30, "null"));
  EXPECT_EQ(call(31, "workspace_projects_load", "{}"), ok(31, value));

  // A file cut off after its first brace blocks save as well as load, since save reads what is
  // there before replacing it. The last check shows that the one byte is still in place.
  test::write_file(file(), "{");
  const std::string damaged = "Projets illisibles. Le fichier existant est conservé. Le fichier des projets est "
                              "endommagé : " + file().string() + ".";
  EXPECT_EQ(call(32, "workspace_projects_load", "{}"), err(32, damaged));
  EXPECT_EQ(call(33, "workspace_projects_save", R"({"store":{"schema_version":1,"projects":[]}})"), err(33, damaged));
  EXPECT_EQ(test::read_file(file()), "{");
}

}  // namespace
}  // namespace mvd
