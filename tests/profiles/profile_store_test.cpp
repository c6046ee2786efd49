// The active profile file and the five profile commands, through the real
// mvd-ipc tool and its dispatcher, each test in a fresh data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/data_dir.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/profile_text.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using profile::default_profile;

// An `ok` of false covers both a refusal by the tool and a line that could not be read as an
// object; `raw` is empty in the second case.
struct Answer {
  bool ok = false;
  std::string raw;    // the tool's whole line
  json::Value value;  // the value, or the error text as a string
  // A string comes back without its JSON quotes, so error messages compare as plain text; any
  // other value is written as compact JSON.
  std::string text() const { return value.is_string() ? value.as_string() : json::to_compact(value); }
};

class ProfileStore : public ::testing::Test {
 protected:
  // The environment is set before a test starts a tool, since a child process receives it at
  // start. `active` is only a computed path: nothing is created here, and some tests rely on the
  // file being absent.
  ProfileStore() {
    env.set("MVD_DATA_DIR", data.path().string()).set("HOME", home.path().string());
    active = data.path() / "profiles" / "active.mvdprofile";
  }

  // `args` is pasted in as raw JSON, so callers pass a complete object and run strings through
  // quoted() first. No answer becomes an empty line, which does not parse: the expectation fails
  // and an empty Answer goes back, so the test goes on to its own checks.
  Answer call(test::LineProcess& tool, const std::string& cmd, const std::string& args = "{}") {
    const std::string line = tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}").value_or("");
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok() && v->is_object()) << cmd << ": " << line;
    if (!v.ok() || !v->is_object()) return {};
    const json::Value* ok = v->get("ok");
    // A successful line carries its payload under "value" and a refused one under "error"; a
    // missing `ok` counts as refused.
    const json::Value* value = v->get(ok != nullptr && ok->as_bool() ? "value" : "error");
    return {ok != nullptr && ok->as_bool(), line, value != nullptr ? *value : json::Value()};
  }

  // The result includes the surrounding quotes, so it goes directly after a colon in the argument
  // text.
  static std::string quoted(const std::string& text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
  }

  // Members are destroyed in reverse order, so `env` goes before the folders its variables point
  // to.
  test::TempDir data, home, outside;
  test::ScopedEnv env;
  fs::path active;
};

TEST_F(ProfileStore, FirstGetCreatesTheDefaultThenAnswersTheCleanedForm) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // The tool is already running at this point, so this shows that the command creates the folder,
  // not the start of the tool.
  ASSERT_FALSE(fs::exists(data.path() / "profiles"));
  Answer first = call(tool, "profile_get_active");
  ASSERT_TRUE(first.ok) << first.text();
  // The whole line is compared, which fixes the member order as well. The answer is compact while
  // the file, checked next, holds the same profile in pretty form.
  EXPECT_EQ(first.raw, R"({"id":1,"ok":true,"value":{"path":)" + quoted(active.string()) + R"(,"profile":)" +
                           default_profile().to_json() + "}}");
  EXPECT_EQ(test::read_file(active), default_profile().to_json_pretty());

  Answer second = call(tool, "profile_get_active");
  ASSERT_TRUE(second.ok) << second.text();
  // This call finds a file and answers what it read after cleaning, where the roles come out in
  // alphabetical order. The first call answered the default profile exactly as built.
  const json::Value* roles = second.value.get("profile")->get("front")->get("roles");
  EXPECT_EQ(json::to_compact(*roles), R"(["front","routing","summary","vision"])");
  // The cleaned form is not written back.
  EXPECT_EQ(test::read_file(active), default_profile().to_json_pretty());
}

// The reset replaces a profile that does not read only after keeping it
// aside whole, and its answer says where.
TEST_F(ProfileStore, AnInvalidActiveFileIsKeptUntilResetThenSetAside) {
  // An empty file counts as damaged, not as absent: the default is not written over it. The
  // position is column 0 because no character was read.
  test::write_file(active, "");
  test::LineProcess tool({MVD_IPC_TOOL});
  Answer got = call(tool, "profile_get_active");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text(), "Profil actif invalide: le profil actif est endommagé. Il est conservé tel quel à sa place : " +
                            active.string() + ". Rien n’y a été écrit.\nDétails techniques : EOF while parsing a value at "
                            "line 1 column 0");
  EXPECT_EQ(test::read_file(active), "");

  // Well-formed JSON with another version gets the version message alone, without the text about a
  // damaged file.
  const std::string newer = test::replaced(default_profile().to_json_pretty(), "\"1.0\"", "\"2.0\"");
  test::write_file(active, newer);
  got = call(tool, "profile_get_active");
  EXPECT_EQ(got.text(), "schema_version non supporté: 2.0 (supporté: 1.0)");

  // Reset is what replaces the unreadable file here; the two gets before it only report.
  Answer reset = call(tool, "profile_reset_default");
  ASSERT_TRUE(reset.ok) << reset.text();
  const fs::path aside = active.parent_path() / "active-1.mvdprofile";
  // Searched in the raw line because "notices" stands beside "value" in the answer, and call()
  // keeps only the value. The closing brace before it in the expected text marks the end of that
  // value.
  EXPECT_NE(reset.raw.find(R"(,"profile":)" + default_profile().to_json() + R"(},"notices":["Le profil actif est )"
                           R"(endommagé : il a été mis de côté sous )" + aside.string() +
                           R"(, sans être effacé, avant l’enregistrement."]})"),
            std::string::npos)
      << reset.raw;
  EXPECT_EQ(test::read_file(active), default_profile().to_json_pretty());
  // The file set aside is the one present at the reset, byte for byte, not the empty one from the
  // start of the test.
  EXPECT_EQ(test::read_file(aside), newer);
  EXPECT_TRUE(call(tool, "profile_get_active").ok);
}

TEST_F(ProfileStore, SizeLimitIsOneMebibyteInclusive) {
  const std::string text = default_profile().to_json_pretty();
  // 1048576 is 1024 times 1024. The padding is white space, which the reader accepts after the
  // document, so the size alone decides the outcome. The subtraction is unsigned and relies on the
  // default text being shorter than the limit.
  test::write_file(active, text + std::string(1048576 - text.size(), ' '));
  test::LineProcess tool({MVD_IPC_TOOL});
  EXPECT_TRUE(call(tool, "profile_get_active").ok);
  // One byte more than the limit, and the message gives the exact size found.
  test::write_file(active, text + std::string(1048577 - text.size(), '\n'));
  EXPECT_EQ(call(tool, "profile_get_active").text(), "Profil trop volumineux: 1048577 octets (maximum 1048576 octets).");
  // The size is unchanged, so the refusal neither cut nor replaced the file.
  EXPECT_EQ(fs::file_size(active), 1048577u);
}

TEST_F(ProfileStore, WhatCannotBeReadIsReportedAndLeftInPlace) {
  test::LineProcess tool({MVD_IPC_TOOL});
  // Makes a folder with the file's own name, along with its parent.
  fs::create_directories(active);
  EXPECT_EQ(call(tool, "profile_get_active").text(), "Impossible de lire le profil: un dossier occupe la place du fichier " +
                                                         active.string() + ".\nDétails techniques : Is a directory");
  EXPECT_TRUE(fs::is_directory(active));
  fs::remove(active);
  // The link's target does not exist. A tool that followed it would take the profile for absent
  // and could create the default at the far end, which the last check on the target rules out.
  fs::create_symlink(data.path() / "nowhere.mvdprofile", active);
  EXPECT_EQ(call(tool, "profile_get_active").text(),
            "Impossible de lire le profil: un lien occupe la place du fichier " + active.string() +
                " : Mirvalde ne suit pas un tel lien et ne le remplace pas.");
  // is_symlink looks at the link itself, whereas exists would follow it and report false.
  EXPECT_TRUE(fs::is_symlink(active));
  EXPECT_FALSE(fs::exists(data.path() / "nowhere.mvdprofile"));
  // Invalid bytes are a read error too.
  fs::remove(active);
  // The byte 0xff occurs nowhere in valid UTF-8. The expected prefix is the one for reading, not
  // the one for an invalid profile, so the bytes are refused before the JSON is judged.
  test::write_file(active, "{\"id\": \"\xff\"}");
  EXPECT_EQ(call(tool, "profile_get_active").text().rfind("Impossible de lire le profil: ", 0), 0u);
}

TEST_F(ProfileStore, ImportChecksTheFileAndAsksBeforeAProgram) {
  {
    // The inner block ends this tool before the imports start theirs on the same data folder.
    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_TRUE(call(tool, "profile_get_active").ok);
  }
  // Kept so that the refused imports can be shown to leave the active profile untouched, down to
  // the byte.
  const std::string before = test::read_file(active);
  // Each import in a tool whose open dialog answered that file.
  const auto import = [&](const fs::path& p, const std::string& extra = "") {
    // The dialog answer is fixed when the tool starts, so each file needs a tool of its own.
    // `extra` goes inside the argument object and has to begin with a comma.
    test::LineProcess tool({MVD_IPC_TOOL, "--dialog-answer", p.string()});
    return call(tool, "profile_import", R"({"path":)" + quoted(p.string()) + extra + "}");
  };

  outside.write("v2.mvdprofile", test::with(R"("schema_version":"1.0")", R"("schema_version":"2.0")"));
  EXPECT_EQ(import(outside / "v2.mvdprofile").text(), "schema_version non supporté: 2.0 (supporté: 1.0)");
  outside.write("broken.json", "{\"id\":");
  // The text is six characters long and stops where a value is due, hence column 6.
  EXPECT_EQ(import(outside / "broken.json").text(), ".mvdprofile invalide: EOF while parsing a value at line 1 column 6");
  EXPECT_EQ(import(outside / "absent.mvdprofile").text(),
            ".mvdprofile illisible: Impossible de lire le profil: le chemin de " + (outside / "absent.mvdprofile").string() +
                " n’existe pas ou passe par un lien brisé.\nDétails techniques : No such file or directory");
  EXPECT_EQ(test::read_file(active), before);

  // The endpoint has a blank on each side. The question has to show the trimmed path, which is
  // also what the active file holds after the import.
  const std::string program = test::with(
      R"({"mode":"standard","provider":"MVD Standard","executable_or_endpoint":null)",
      R"({"mode":"external","provider":"Vérif","executable_or_endpoint":" /opt/vérif/run ")");
  outside.write("program.mvdprofile", program);
  Answer refused = import(outside / "program.mvdprofile");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text(), "Ce profil désigne un programme à lancer : /opt/vérif/run. Confirme l’import pour l’accepter.");
  // The page asks the question by this code, never by the sentence.
  EXPECT_NE(refused.raw.find(R"("code":"profile.import_program")"), std::string::npos) << refused.raw;
  // An explicit false gives the same answer as leaving the argument out.
  EXPECT_EQ(import(outside / "program.mvdprofile", R"(,"confirmProgram":false)").text(), refused.text());
  EXPECT_EQ(test::read_file(active), before);

  Answer taken = import(outside / "program.mvdprofile", R"(,"confirmProgram":true)");
  ASSERT_TRUE(taken.ok) << taken.text();
  EXPECT_EQ(*taken.value.get_string("path"), active.string());
  EXPECT_NE(taken.raw.find(
                R"("guardrail":{"mode":"external","provider":"Vérif","executable_or_endpoint":"/opt/vérif/run","fail_closed":true})"),
            std::string::npos)
      << taken.raw;
  // The file is checked as well as the answer: what is stored is the trimmed path that the user
  // confirmed.
  EXPECT_NE(test::read_file(active).find("\"/opt/vérif/run\""), std::string::npos);
  // The same program again is what the user already runs.
  EXPECT_TRUE(import(outside / "program.mvdprofile").ok);
  // The imported file itself is left as it was.
  EXPECT_EQ(outside.read("program.mvdprofile"), program);
}

TEST_F(ProfileStore, ExportMakesFoldersAndWritesTheCleanedProfile) {
  // Cleaning has something to do in each part: "HIGH" and "Low" become lower case, "turbo" is
  // dropped, and the default "LOW" becomes "low".
  const std::string sent = test::with(R"("choices":["auto","low","medium","high"],"default":"medium")",
                                      R"("choices":["HIGH","Low","turbo"],"default":"LOW")");
  // Neither folder exists yet, and the blank in the file name has to survive the argument and the
  // answer.
  const fs::path target = outside.path() / "a" / "b" / "mon profil.mvdprofile";
  test::LineProcess tool({MVD_IPC_TOOL, "--dialog-answer", target.string()});
  Answer exported = call(tool, "profile_export", R"({"profile":)" + sent + R"(,"path":)" + quoted(target.string()) + "}");
  ASSERT_TRUE(exported.ok) << exported.text();
  EXPECT_EQ(exported.text(), target.string());
  const std::string written = test::read_file(target);
  // The indentation is part of the expectation, so this also shows that exports are written in
  // pretty form.
  EXPECT_NE(written.find("\"choices\": [\n        \"high\",\n        \"low\"\n      ],\n      \"default\": \"low\""),
            std::string::npos)
      << written;
  EXPECT_FALSE(fs::exists(active)) << "exporting leaves the active profile alone";

  // A file where a folder is needed, asked of a tool of its own (one at a
  // time holds the data folder).
  tool.close_input();
  // Waiting for the exit, not just closing the input, is what frees the data folder before the
  // next tool starts.
  ASSERT_EQ(tool.wait_exit(30000), 0);
  outside.write("plain", "x");
  test::LineProcess blocked_tool({MVD_IPC_TOOL, "--dialog-answer", (outside.path() / "plain" / "p.mvdprofile").string()});
  Answer blocked = call(blocked_tool, "profile_export",
                        R"({"profile":)" + sent + R"(,"path":)" + quoted((outside.path() / "plain" / "p.mvdprofile").string()) + "}");
  // The message names the entry that blocks the path, not the file that was to be written.
  EXPECT_EQ(blocked.text(), "Impossible de créer le dossier de profils: un fichier occupe la place d’un dossier sur le "
                            "chemin de " + (outside.path() / "plain").string() + ".\nDétails techniques : Not a directory");
}

// The page names the paths; only the dialogs' answers let the commands read
// or write there (mvd-ipc --dialog-answer speaks for the user). Refused:
// nothing is written and no folder is made.
TEST_F(ProfileStore, ExportAndImportGoOnlyWhereTheUserChoseInTheDialogs) {
  const std::string profile = test::default_profile_text();
  // An existing file that a shell runs at login: its content has to survive an export the user did
  // not pick.
  home.write(".profile", "PATH=$HOME/bin:$PATH\n");
  home.write("elsewhere/target.mvdprofile", "old");
  // The link leads to an existing file, so reading through it gives "old" until a picked export
  // goes there.
  fs::create_symlink(home / "elsewhere" / "target.mvdprofile", home / "link.mvdprofile");
  struct Case {
    const char* title;
    fs::path path;
  };
  const Case cases[] = {
      {"a new file", home / "new.mvdprofile"},
      {"a new folder", home / ".profile.d" / "mirvalde.sh"},
      {"an existing shell start-up file", home / ".profile"},
      {"a link", home / "link.mvdprofile"},
  };
  const auto export_to = [&](test::LineProcess& tool, const fs::path& p) {
    return call(tool, "profile_export", R"({"profile":)" + profile + R"(,"path":)" + quoted(p.string()) + "}");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // exists and read_file follow links, so for the link case these describe the target.
    // folder_existed is false only for the new folder case.
    const bool existed = fs::exists(c.path);
    const bool folder_existed = fs::exists(c.path.parent_path());
    const std::string before = existed ? test::read_file(c.path) : "";
    {
      // This tool's dialog answered a different path, so the path named in the arguments was not
      // chosen. Its block ends before the second tool opens the same data folder.
      test::LineProcess unpicked({MVD_IPC_TOOL, "--dialog-answer", (home / "other.mvdprofile").string()});
      EXPECT_EQ(export_to(unpicked, c.path).text(), "Choisis le fichier d’export dans la fenêtre d’enregistrement.");
    }
    EXPECT_EQ(fs::exists(c.path), existed);
    if (existed) EXPECT_EQ(test::read_file(c.path), before);
    EXPECT_EQ(fs::exists(c.path.parent_path()), folder_existed) << "no folder is made on a refusal";

    test::LineProcess picked({MVD_IPC_TOOL, "--dialog-answer", c.path.string()});
    // Once picked, each of the four places is accepted, the start-up file and the link included.
    ASSERT_TRUE(export_to(picked, c.path).ok);
    const std::string written = test::read_file(c.path);
    EXPECT_NE(written.find("\"schema_version\""), std::string::npos);
    // One pick, one write.
    EXPECT_EQ(export_to(picked, c.path).text(), "Choisis le fichier d’export dans la fenêtre d’enregistrement.");
    // The second, refused export leaves the first one's content in place.
    EXPECT_EQ(test::read_file(c.path), written);
  }

  // Import: only the file the open dialog returned is read.
  const fs::path file = home / "imported.mvdprofile";
  home.write("imported.mvdprofile", test::with(R"("id":"local-universal")", R"("id":"imported-one")"));
  const auto import = [&](test::LineProcess& tool) {
    return call(tool, "profile_import", R"({"path":)" + quoted(file.string()) + "}");
  };
  {
    // Creates the active file first, so that there is content to compare after the refused import.
    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_TRUE(call(tool, "profile_get_active").ok);
  }
  const std::string active_before = test::read_file(active);
  {
    test::LineProcess unpicked({MVD_IPC_TOOL, "--dialog-answer", (home / "other.mvdprofile").string()});
    EXPECT_EQ(import(unpicked).text(), "Choisis le fichier du profil dans la fenêtre d’ouverture.");
  }
  EXPECT_EQ(test::read_file(active), active_before);
  test::LineProcess picked({MVD_IPC_TOOL, "--dialog-answer", file.string()});
  EXPECT_TRUE(import(picked).ok);
  // Unlike an export, an import does not use up the choice: a profile that names a program is
  // refused once and sent again with the confirmation, for the same file.
  EXPECT_TRUE(import(picked).ok) << "asked again after a question, the same answer still holds";
  EXPECT_NE(test::read_file(active).find("\"imported-one\""), std::string::npos);
}

TEST_F(ProfileStore, SaveChecksAndArgumentsAreReadStrictly) {
  test::LineProcess tool({MVD_IPC_TOOL});
  // The mode is read whatever its case, and saving an "off" profile also rewrites the provider, so
  // the file says "Disabled" in place of the name that was sent.
  Answer saved = call(tool, "profile_save_active",
                      R"({"profile":)" + test::with(R"("mode":"standard")", R"("mode":"OFF")") + "}");
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(*saved.value.get_string("path"), active.string());
  EXPECT_NE(test::read_file(active).find("\"provider\": \"Disabled\""), std::string::npos);

  // The `id` is present, so the message names schema_version, the first member in the document's
  // order.
  EXPECT_EQ(call(tool, "profile_save_active", R"({"profile":{"id":"x"}})").text(),
            "invalid args `profile` for command `profile_save_active`: missing field `schema_version`");
  // The array form is accepted for arguments too: the 1 lands in the first place, schema_version,
  // and fails on its type before the length matters.
  EXPECT_EQ(call(tool, "profile_save_active", R"({"profile":[1]})").text(),
            "invalid args `profile` for command `profile_save_active`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(call(tool, "profile_save_active", R"({"profile":true})").text(),
            "invalid args `profile` for command `profile_save_active`: invalid type: boolean `true`, expected struct MvdProfile");
  // A key that is absent altogether gets the dispatcher's own wording, not a reader's message.
  EXPECT_EQ(call(tool, "profile_export", R"({"profile":)" + test::default_profile_text() + "}").text(),
            "invalid args `path` for command `profile_export`: command profile_export missing required key path");
  // A blank id has the right type, so the reader accepts it and the profile check refuses it
  // afterwards; that message has no "invalid args" part.
  EXPECT_EQ(call(tool, "profile_save_active", R"({"profile":)" + test::with(R"("id":"local-universal")", R"("id":" ")") + "}").text(),
            "Le profil doit avoir un id et un nom");
}

// In process, every call reads the file again: nothing is cached.
TEST_F(ProfileStore, InProcessReadsTheFileAfresh) {
  // Points this process at the fixture's folder. It has to stay in scope for the whole test, since
  // each call below looks the folder up while it runs.
  ScopedDataDirOverride here(data.path());
  auto first = profile::profile_get_active();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->path, active.string());
  EXPECT_EQ(first->profile.name, "Local Universal");
  // Editing the file behind the module's back is the point: a cached profile would still answer
  // the old name. The blanks show that a get trims it.
  test::write_file(active, test::replaced(test::read_file(active), "\"Local Universal\"", "\"  Atelier  \""));
  auto second = profile::profile_get_active();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->profile.name, "Atelier");
  // Valid JSON in the array form but with no elements, so the error is about length, not syntax;
  // column 2 is the closing bracket.
  test::write_file(active, "[]");
  auto third = profile::profile_get_active();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.message(), "Profil actif invalide: le profil actif est endommagé. Il est conservé tel quel à sa place : " +
                                 active.string() + ". Rien n’y a été écrit.\nDétails techniques : invalid length 0, "
                                 "expected struct MvdProfile with 10 elements at line 1 column 2");
}

// Without a data folder the profile goes to a private folder of this
// process, never to a name others could guess in the shared folder.
TEST_F(ProfileStore, WithoutADataFolderAPrivateFolderHoldsIt) {
  test::TempDir scratch;
  // HOME and MVD_DATA_DIR were set by the fixture, so they have to be removed here too, before the
  // tool starts and inherits the environment.
  env.unset("MVD_DATA_DIR").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME").unset("XDG_RUNTIME_DIR");
  env.set("TMPDIR", scratch.path().string());
  test::LineProcess tool({MVD_IPC_TOOL});
  Answer first = call(tool, "profile_get_active");
  ASSERT_TRUE(first.ok) << first.text();
  const fs::path path = *first.value.get_string("path");
  EXPECT_EQ(path.filename(), "active.mvdprofile");
  // Two levels up from the file: first the "profiles" folder, then the private folder itself,
  // which has to sit directly in TMPDIR.
  const fs::path root = path.parent_path().parent_path();
  EXPECT_EQ(root.parent_path(), scratch.path());
  EXPECT_EQ(root.filename().string().rfind("mvd-profiles-", 0), 0u);
  EXPECT_NE(root.filename().string(), "mvd-profiles-" + std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type. 0700 gives
  // access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same tool has to answer the same path again; a new folder for each call would lose the
  // profile between commands.
  EXPECT_EQ(*call(tool, "profile_get_active").value.get_string("path"), path.string());
}

}  // namespace
}  // namespace mvd
