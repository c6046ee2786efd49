// The project list file in a scratch data folder: every answer of load and
// save, and the file's bytes before and after each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/data_dir.hpp"
#include "support/temp_dir.hpp"
#include "workspace/projects/workspace_projects.hpp"

namespace mvd::workspace {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// kNotParsed is for text that does not decode to a project list, kUnsupported for a wrong version
// or too many projects, kInvalid for a field or id that breaks a limit, kChat for a bad or
// repeated chat id. When the fault lies in the file, where() is added to these four.
const std::string kUnreadable = "Lecture des projets impossible.";
const std::string kNotParsed = "Projets illisibles. Le fichier existant est conservé.";
const std::string kUnsupported = "Format des projets non pris en charge.";
const std::string kInvalid = "Projet invalide. Les données existantes sont conservées.";
const std::string kChat = "Une discussion ne peut appartenir qu’à un projet.";

// Every field is valid here, so a test changes just the one it is about.
Project project(std::string id, std::vector<std::string> chats = {}) {
  return Project{std::move(id), "Site", "/home/a/site", std::move(chats), ""};
}

// Numbers the ids from 0, so they are all distinct and a count limit is not hidden by the
// duplicate check.
std::vector<std::string> chat_ids(const std::string& prefix, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

Projects with(std::vector<Project> projects, std::uint32_t version = 1) { return Projects{version, std::move(projects)}; }

// Starts from one valid project with one chat, so the refusal can come only from what the change
// did.
Projects one(const std::function<void(Project&)>& change) {
  Project p = project("p1", {"c1"});
  change(p);
  return with({p});
}

// std::string's own fill constructor repeats a single char, and "é" is two bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The answer as one text: "ok" or the failure.
template <class T>
std::string answer(const Result<T>& r) {
  return r ? std::string("ok") : r.message();
}

class ProjectsStore : public ::testing::Test {
 protected:
  // The writer is shared by the process, so it is reset even when an ASSERT has left the test
  // early.
  ~ProjectsStore() override { set_projects_writer({}); }
  fs::path file() const { return data.path() / "workspace-projects.json"; }
  // What a refusal of the file's content says after the quoted text.
  std::string where() const { return " Le fichier des projets est endommagé : " + file().string() + "."; }
  // nullopt means that no file exists, which an empty string could not tell from an empty file.
  std::optional<std::string> bytes() const {
    if (!fs::exists(file())) return std::nullopt;
    return read_file(file());
  }

  // The order matters: scope needs the path of data, and as members are destroyed in reverse, the
  // override ends while the folder object still exists.
  TempDir data;
  ScopedDataDirOverride scope{data.path()};
};

TEST_F(ProjectsStore, NoFileIsTheEmptyListAndNothingIsMade) {
  auto loaded = workspace_projects_load();
  ASSERT_TRUE(loaded) << loaded.message();
  EXPECT_EQ(loaded->schema_version, 1u);
  EXPECT_TRUE(loaded->projects.empty());
  // Comparing the whole folder also catches a lock or temporary file left by load.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(data.path()), {}), std::vector<fs::path>{});
}

// Values that the store checks, each both saved (into an empty folder) and
// read back as the file's content.
TEST_F(ProjectsStore, LimitsHoldAlikeOnSaveAndOnLoad) {
  const std::string e200 = repeat("é", 100);  // 200 bytes in 100 characters
  struct Row {
    const char* what;
    Projects value;
    std::string want;
  };
  std::vector<Project> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(project("p" + std::to_string(i)));
  std::vector<Project> hundred_one = hundred;
  hundred_one.push_back(project("p100"));
  // Limits come in pairs, the last value accepted and the first refused, and lengths count bytes:
  // 100 "é" are 200 bytes and pass, one more "a" makes 201 and fails. Too many chats is an invalid
  // project, but a chat id that is empty, too long or repeated gets the chat sentence. The last
  // two rows fix the order: projects are checked one after another, so the first faulty one
  // decides which sentence is given.
  const Row rows[] = {
      {"an empty list", with({}), "ok"},
      {"schema version 2", with({project("p1")}, 2), kUnsupported},
      {"schema version 0", with({}, 0), kUnsupported},
      {"100 projects", with(hundred), "ok"},
      {"101 projects", with(hundred_one), kUnsupported},
      {"a name of white space only", one([](Project& p) { p.name = " \u3000\t\u00a0 "; }), kInvalid},
      {"a name of 200 bytes ending in two-byte characters", one([&](Project& p) { p.name = e200; }), "ok"},
      {"a name of 201 bytes", one([&](Project& p) { p.name = "a" + e200; }), kInvalid},
      {"a name with spaces around it", one([](Project& p) { p.name = "  Site  "; }), "ok"},
      {"an empty id", one([](Project& p) { p.id = ""; }), kInvalid},
      {"an id of 100 bytes", one([](Project& p) { p.id = std::string(100, 'i'); }), "ok"},
      {"an id of 101 bytes", one([](Project& p) { p.id = std::string(101, 'i'); }), kInvalid},
      {"an empty workspace", one([](Project& p) { p.workspace = ""; }), kInvalid},
      {"a workspace of 4096 bytes", one([](Project& p) { p.workspace = "/" + std::string(4095, 'w'); }), "ok"},
      {"a workspace of 4097 bytes", one([](Project& p) { p.workspace = "/" + std::string(4096, 'w'); }), kInvalid},
      {"notes of 16000 bytes", one([](Project& p) { p.notes = std::string(16000, 'n'); }), "ok"},
      {"notes of 16001 bytes", one([](Project& p) { p.notes = std::string(16001, 'n'); }), kInvalid},
      {"2000 chats", one([](Project& p) { p.chats = chat_ids("c", 2000); }), "ok"},
      {"2001 chats", one([](Project& p) { p.chats = chat_ids("c", 2001); }), kInvalid},
      {"a chat id of 200 bytes", one([](Project& p) { p.chats = {std::string(200, 'c')}; }), "ok"},
      {"a chat id of 201 bytes", one([](Project& p) { p.chats = {std::string(201, 'c')}; }), kChat},
      {"an empty chat id", one([](Project& p) { p.chats = {"c1", ""}; }), kChat},
      {"a chat twice in one project", one([](Project& p) { p.chats = {"c1", "c2", "c1"}; }), kChat},
      {"a chat in two projects", with({project("p1", {"c1"}), project("p2", {"c2", "c1"})}), kChat},
      {"two projects with one id", with({project("p1"), project("p1")}), kInvalid},
      {"ids differing only in case", with({project("proj"), project("Proj")}), "ok"},
      {"a chat error before a later id error", with({project("p1", {"c", "c"}), project("p1")}), kChat},
      {"an id error before a later chat error", with({project("p1"), project("p1", {"c", "c"})}), kInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Save checks the existing file first, so the bad file left by one row would otherwise decide
    // the answer of the next.
    fs::remove(file());
    EXPECT_EQ(answer(workspace_projects_save(row.value)), row.want);
    if (row.want != "ok") {
      EXPECT_FALSE(bytes().has_value()) << "a refused value is not written";
      // Save refused to write this value, so it is put into the file by hand to see load refuse it
      // too.
      write_file(file(), codec::to_pretty(row.value));
    }
    // Read from the file, the refusal says which file.
    auto loaded = workspace_projects_load();
    // The same fault gets the same sentence both ways; only the one found in the file goes on to
    // name it.
    EXPECT_EQ(answer(loaded), row.want == "ok" ? row.want : row.want + where());
    if (loaded) EXPECT_EQ(*loaded, row.value);
  }
}

// Files that are already there: what load answers, and a save of a good
// list over each, which must leave a bad file byte for byte.
TEST_F(ProjectsStore, AFileThatDoesNotReadAndValidateIsNeverReplaced) {
  const std::string good = R"({"schema_version":1,"projects":[]})";
  struct Row {
    const char* what;
    std::string text;
    std::string want;
  };
  // White space after the value is allowed, any other text is not. Unknown keys are skipped, but a
  // repeated key makes the file unreadable. Notes may be missing but not null, and the array form
  // may leave out just that last value. The final two rows decode well and fail in the later
  // checks, so they get those sentences instead.
  const Row rows[] = {
      {"an empty file", "", kNotParsed},
      {"white space only", " \n", kNotParsed},
      {"text after the object", good + " x", kNotParsed},
      {"a second object", good + good, kNotParsed},
      {"white space after the object", good + "\n\n", "ok"},
      {"not JSON", "projets", kNotParsed},
      {"bytes that are not UTF-8", "{\"schema_version\":1,\"projects\":[[\"p\",\"\xff\",\"/w\",[]]]}", kNotParsed},
      {"a duplicate key", R"({"schema_version":1,"schema_version":1,"projects":[]})", kNotParsed},
      {"schema_version missing", R"({"projects":[]})", kNotParsed},
      {"projects missing", R"({"schema_version":1})", kNotParsed},
      {"null for notes", R"({"schema_version":1,"projects":[{"id":"p","name":"n","workspace":"/w","chats":[],"notes":null}]})",
       kNotParsed},
      {"a number for a name", R"({"schema_version":1,"projects":[{"id":"p","name":3,"workspace":"/w","chats":[]}]})",
       kNotParsed},
      {"a negative schema version", R"({"schema_version":-1,"projects":[]})", kNotParsed},
      {"unknown keys", R"({"schema_version":1,"x":[1],"projects":[{"id":"p","y":{},"name":"n","workspace":"/w","chats":[]}]})",
       "ok"},
      {"a project without notes", R"({"schema_version":1,"projects":[{"id":"p","name":"n","workspace":"/w","chats":[]}]})",
       "ok"},
      {"the array form with four values", R"([1,[["p","n","/w",["c"]]]])", "ok"},
      {"the array form with five values", R"([1,[["p","n","/w",["c"],"notes"]]])", "ok"},
      {"a project array of three values", R"([1,[["p","n","/w"]]])", kNotParsed},
      {"a list array of one value", R"([1])", kNotParsed},
      {"a valid file of schema version 2", R"({"schema_version":2,"projects":[]})", kUnsupported},
      {"a valid file with a chat twice",
       R"({"schema_version":1,"projects":[{"id":"p","name":"n","workspace":"/w","chats":["c","c"]}]})", kChat},
  };
  // Its id and chat occur in none of the rows, so the bytes afterwards show whether the file was
  // replaced.
  const Projects replacement = with({project("new", {"c9"})});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(file(), row.text);
    const std::string said = row.want == "ok" ? row.want : row.want + where();
    EXPECT_EQ(answer(workspace_projects_load()), said);
    // The value saved is valid. The refusal comes from the file already there, with the same text
    // that load gave.
    EXPECT_EQ(answer(workspace_projects_save(replacement)), said);
    if (row.want != "ok") EXPECT_EQ(bytes(), row.text) << "the file is kept as it was";
    else EXPECT_EQ(bytes(), codec::to_pretty(replacement));
  }
}

TEST_F(ProjectsStore, MissingNotesAndTheArrayFormReadAsEmptyNotes) {
  // The list is an array holding one project in array form and one with named keys, as the two
  // forms may be mixed. Both leave out the notes.
  write_file(file(), R"([1,[["p","Nom","/w",["c"]],{"id":"q","name":"Autre","workspace":"/v","chats":[]}]])");
  auto loaded = workspace_projects_load();
  ASSERT_TRUE(loaded) << loaded.message();
  EXPECT_EQ(*loaded, with({Project{"p", "Nom", "/w", {"c"}, ""}, Project{"q", "Autre", "/v", {}, ""}}));
  ASSERT_TRUE(workspace_projects_save(*loaded));
  // Once saved, the missing notes are written out as an empty string.
  EXPECT_NE(read_file(file()).find("\"notes\": \"\""), std::string::npos) << read_file(file());
}

TEST_F(ProjectsStore, TheSavedFileIsIndentedWithoutAFinalLineBreakAndPrivate) {
  // The values hold leading spaces, quotes, an accent and a line break. The file must escape the
  // quotes and the break and keep "à" as its plain UTF-8 bytes.
  const Projects value = with({Project{"p1", "  Site \"web\"", "/home/a/site", {"c1", "c2"}, "à faire\n"},
                               Project{"p2", "Vide", "/srv", {}, ""}});
  ASSERT_TRUE(workspace_projects_save(value));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"name\": \"  Site \\\"web\\\"\",\n"
            "      \"workspace\": \"/home/a/site\",\n"
            "      \"chats\": [\n"
            "        \"c1\",\n"
            "        \"c2\"\n"
            "      ],\n"
            "      \"notes\": \"à faire\\n\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"p2\",\n"
            "      \"name\": \"Vide\",\n"
            "      \"workspace\": \"/srv\",\n"
            "      \"chats\": [],\n"
            "      \"notes\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(workspace_projects_save(with({})));
  // An empty list stays on one line as [], with no break inside the brackets.
  EXPECT_EQ(read_file(file()), "{\n  \"schema_version\": 1,\n  \"projects\": []\n}");
}

TEST_F(ProjectsStore, AFolderWhereTheFileShouldBeCannotBeRead) {
  // This makes a folder with the file's own name and another one inside it. Finding the inner one
  // at the end shows that save did not clear the way for its file.
  fs::create_directories(file() / "inside");
  // The quoted refusal, then what is in the way.
  const std::string refused = std::string(kUnreadable) + " Un dossier occupe la place du fichier " + file().string() +
                              ".\nDétails techniques : Is a directory";
  EXPECT_EQ(answer(workspace_projects_load()), refused);
  EXPECT_EQ(answer(workspace_projects_save(with({project("p1")}))), refused);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(ProjectsStore, AFailingWriteAnswersItsTextAndKeepsThePreviousFile) {
  const Projects first = with({project("p1", {"c1"})});
  ASSERT_TRUE(workspace_projects_save(first));
  const std::string before = read_file(file());
  std::string handed;
  // The writer notes what it was given and fails without touching the disk, so the answer and the
  // file can be checked as after a full disk.
  set_projects_writer([&](const fs::path& target, std::string_view text) -> Result<void> {
    EXPECT_EQ(target, file());
    handed = std::string(text);
    return Error("atomic replace failed: No space left on device");
  });
  const Projects second = with({project("p1", {"c1", "c2"})});
  // The store recognises the full disk in the writer's text and puts its own sentence in front,
  // keeping the writer's words as the technical details.
  EXPECT_EQ(answer(workspace_projects_save(second)),
            "Disque plein : impossible d'enregistrer les projets. Les fichiers existants sont conservés.\nDétails "
            "techniques : atomic replace failed: No space left on device");
  // The writer gets the complete new text in one piece, the same form that a successful save
  // leaves in the file.
  EXPECT_EQ(handed, codec::to_pretty(second));
  EXPECT_EQ(read_file(file()), before);
  // The failed list must not linger in memory either: load still answers the first one.
  auto loaded = workspace_projects_load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, first);
}

TEST_F(ProjectsStore, WithoutADataFolderNothingIsReadOrWritten) {
  // The fixture's override would win over the variables, so it has to go first.
  set_data_dir_override(std::nullopt);
  // No override, no variable and no data home leaves no data folder.
  const char* keep[] = {"MVD_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : keep) {
    const char* v = std::getenv(name);
    // nullopt records a variable that was not set, as distinct from one set to an empty value, so
    // that the restore leaves it unset.
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  // The three results are kept and checked after the environment is back. An ASSERT here would
  // return at once and leave later tests without HOME.
  const bool none = !app_data_dir().has_value();
  const std::string load = answer(workspace_projects_load());
  const std::string save = answer(workspace_projects_save(with({})));
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  // The override is put back before the checks, so that a failing one still leaves the state the
  // fixture set up.
  set_data_dir_override(data.path());
  // If a data folder was found all the same, the two answers below would say nothing about its
  // absence.
  ASSERT_TRUE(none) << "the test's folder is not a prepared installation folder";
  EXPECT_EQ(load, "Dossier de données indisponible.");
  EXPECT_EQ(save, "Dossier de données indisponible.");
}

}  // namespace
}  // namespace mvd::workspace
