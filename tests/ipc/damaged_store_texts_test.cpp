// A state file that is there but does not read as its record is named in
// the commands' answers through the real mvd-ipc tool: damaged, and kept in
// place with nothing written over it, never an empty list or the defaults
// without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/file_rights.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Cut off after the colon of "id", so the text ends before the value and does not parse as JSON.
// The tests also compare the file with these bytes after a command: equal bytes mean the tool
// wrote nothing there.
constexpr const char* kDamaged = "{ \"models\": [ {\"id\": ";

// `kind` opens the sentence and brings its own article; the rest agrees with a masculine noun, so
// a feminine one would not fit. The path is spelled as fs::path::string() gives it and has to
// match the tool's answer byte for byte.
std::string damaged_text(const std::string& kind, const fs::path& path) {
  return kind + " est endommagé. Il est conservé tel quel à sa place : " + path.string() + ". Rien n’y a été écrit.";
}

// The full answer line for request id 1, the id that ask() sends. The text goes in unescaped, so a
// line break in a message is passed as a backslash and an n, the way JSON writes it:
// error_answer("x") gives {"id":1,"ok":false,"error":"x"}.
std::string error_answer(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

// Gives each test its own data folder and environment. A test plants a file, starts the tool, then
// compares the tool's answers and the file's bytes. Further changes to the environment are made
// before the LineProcess is built, so that the tool starts with them.
class DamagedStore : public ::testing::Test {
 protected:
  // Points the folders the tool may use into the temporary folder and clears the variables that
  // could name another file, so a setting on the developer's machine can't redirect a test. The
  // bus address names a socket that nothing creates, which keeps the real session bus out of
  // reach.
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (dir.path() / "local").string())
        .set("HOME", (dir.path() / "home").string())
        .set("XDG_CONFIG_HOME", (dir.path() / "xdg-config").string())
        .set("XDG_DATA_HOME", (dir.path() / "xdg-data").string())
        .unset("MVD_STORAGE_CONFIG")
        .unset("MVD_MODEL_STORE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MANAGED_RUNTIME_DIR")
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    // Creating a symlink does not create its parent folder, so the tests that plant a link
    // directly under data need this folder to exist already.
    fs::create_directories(data);
  }
  // `args` is spliced in as ready JSON, not as a string to quote. Requests go one at a time, so
  // the fixed id 1 is never ambiguous. No answer within 30 seconds becomes "<no answer>", which
  // makes the comparison fail with readable text instead of reading an empty optional.
  std::string ask(test::LineProcess& tool, const std::string& cmd, const std::string& args = "{}") {
    return tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 30000).value_or("<no answer>");
  }

  // The order of these members matters: data is initialised from dir.path(), so dir has to be
  // built first. Destruction runs the other way, so env ends while the folder still exists.
  test::TempDir dir;
  test::ScopedEnv env;
  fs::path data = dir.path() / "data";
};

// The error names the index file, because an empty list would look the same as a library with no
// models in it.
TEST_F(DamagedStore, TheModelIndexIsNamedInsteadOfAnEmptyLibrary) {
  const fs::path index = data / "models" / "index.json";
  test::write_file(index, kDamaged);
  test::LineProcess tool({MVD_IPC_TOOL});
  EXPECT_EQ(ask(tool, "model_store_list"),
            error_answer(damaged_text("L’index de la bibliothèque de modèles", index)));
  EXPECT_EQ(test::read_file(index), kDamaged);

  // Mended, the library lists again.
  test::write_file(index, R"({"models":[]})");
  // The same process is asked again, so the earlier failure must not be remembered: the list has
  // to come from the file as it now stands.
  EXPECT_EQ(ask(tool, "model_store_list"), R"({"id":1,"ok":true,"value":[]})");
}

// Reading and saving must give the same refusal. A save that went ahead would replace a choice the
// tool could not read.
TEST_F(DamagedStore, TheRuntimeSelectionIsNamedAfterRuntimeIndisponible) {
  const fs::path selection = data / "runtime-selection.json";
  test::write_file(selection, kDamaged);
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string refused =
      error_answer("Runtime indisponible. " + damaged_text("Le choix des modèles et des services", selection));
  EXPECT_EQ(ask(tool, "runtime_settings_get"), refused);
  // The update is well formed, so the refusal can only come from the stored file. The byte check
  // that follows covers both the read and this save.
  EXPECT_EQ(ask(tool, "runtime_settings_save",
                R"({"update":{"runtime_id":"ollama","front_model":"a","coding_model":"b","base_url":""}})"),
            refused);
  EXPECT_EQ(test::read_file(selection), kDamaged);
}

// Whatever stands in the storage settings' place and does not read as them
// (bad or cut bytes, a folder, a link to nowhere) is named in the status
// and at the start, and no apply writes over it: the defaults the views
// show in its stead would drop the user's model folders.
TEST_F(DamagedStore, TheStorageSettingsAreNamedInTheStatusAndNeverReplaced) {
  const fs::path config = data / "storage-locations.json";
  {
    // Nothing is planted yet, so this asks about an absent file. The inner block ends this process
    // before the rows below start their own.
    test::LineProcess tool({MVD_IPC_TOOL});
    // Sound or absent, the status carries no notice.
    EXPECT_NE(ask(tool, "storage_status").find(R"("notice":"")"), std::string::npos);
  }
  const std::string kept_models = (dir.path() / "mes-modeles").string();
  // Each row puts one kind of unusable thing at config. The lambdas capture by reference, which
  // works because config, dir and kept_models are declared earlier and outlive the table.
  const struct {
    const char* name;
    std::function<void()> plant;
    // Empty for the two rows of bad bytes; the loop then builds the common damaged_text sentence.
    // The folder and link rows give their whole sentence here.
    std::string said;  // what is said of it, when it is not bad bytes: a folder or a link is said as such
  } rows[] = {
      {"bad bytes", [&] { test::write_file(config, kDamaged); }, ""},
      {"cut short",
       [&] {
         // The text stops inside a string of model_roots, after a complete schema and
         // model_preferred. Those readable first keys must not be salvaged: the file as a whole
         // counts as damaged.
         test::write_file(config, R"({"schema":1,"model_preferred":")" + kept_models + R"(","model_roots":[")");
       },
       ""},
      {"a folder in its place", [&] { test::write_file(config / "mine.txt", "à moi"); },
       "Le fichier des emplacements de stockage n’a pas pu être lu : un dossier occupe sa place, " + config.string() +
           ". Il est laissé tel quel ; rien n’y a été écrit."},
      {"a link to nowhere", [&] { fs::create_symlink(dir.path() / "gone.json", config); },
       "Le fichier des emplacements de stockage n’a pas été lu : un lien occupe sa place, " + config.string() +
           ", et Mirvalde ne suit pas de lien à la place de ses fichiers. Rien n’y a été écrit."},
      {"a link to a good file",
       [&] {
         // The target is a complete record, so what is refused here is the link itself and not the
         // content behind it.
         test::write_file(dir.path() / "real.json", R"({"schema":1,"model_preferred":")" + kept_models + R"("})");
         fs::create_symlink(dir.path() / "real.json", config);
       },
       "Le fichier des emplacements de stockage n’a pas été lu : un lien occupe sa place, " + config.string() +
           ", et Mirvalde ne suit pas de lien à la place de ses fichiers. Rien n’y a été écrit."},
  };
  // A null value or an absent key gives "<missing>", which equals none of the expected sentences.
  // The test then fails showing that word instead of following a null pointer.
  const auto string_at = [](const json::Value* v, const char* key) {
    const std::string* s = v ? v->get_string(key) : nullptr;
    return s ? *s : std::string("<missing>");
  };
  // Describes what stands at config so that a change of kind shows as well as a change of bytes. A
  // link to the good file gives "link:" with its target, then "file:" with the bytes; a plain file
  // with the same bytes would lack the first part. A link to nowhere gives only "link:" and its
  // target.
  const auto snapshot = [&] {
    std::string out = fs::is_symlink(config) ? "link:" + fs::read_symlink(config).string() : "";
    // is_directory and is_regular_file follow links while is_symlink does not, so a link to a
    // folder has to be excluded here by hand.
    if (fs::is_directory(config) && !fs::is_symlink(config)) out += "folder:" + test::read_file(config / "mine.txt");
    else if (fs::is_regular_file(config)) out += "file:" + test::read_file(config);
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row planted, since a link can't be created over an existing name
    // and a file can't be written under a config that is itself a file. For a link, remove_all
    // deletes the link and leaves its target.
    fs::remove_all(config);
    row.plant();
    const std::string before = snapshot();
    const std::string text = row.said.empty() ? damaged_text("Le fichier des emplacements de stockage", config) : row.said;
    // A new process for every row, so nothing read for an earlier row can answer for this one.
    test::LineProcess tool({MVD_IPC_TOOL});
    const auto status = json::parse(ask(tool, "storage_status"));
    ASSERT_TRUE(status);
    // The status command still succeeds over an unusable file; the trouble is carried in its
    // notice field, not as an error.
    ASSERT_TRUE(status->get("ok")->as_bool());
    EXPECT_EQ(string_at(status->get("value"), "notice"), text);
    const auto started = json::parse(ask(tool, "onboarding_status", R"({"replay":false,"preview":false})"));
    ASSERT_TRUE(started);
    const auto& notices = started->get("value")->get("start_notices")->as_array();
    // Looks for the sentence among the notices instead of comparing the whole list, so another
    // notice at start does not fail the row.
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                            [&](const json::Value& n) { return n.is_string() && n.as_string() == text; }))
        << json::to_compact(*started);

    // Outside the data folder and not created by the test, so its existence after the two applies
    // would show that a refused apply had already begun its work.
    const fs::path chosen = dir.path() / "elsewhere";
    // Both modes ask to move the cache, which has nothing to do with the model folders named in
    // the file. The change is still refused, with the same sentence as the status notice.
    for (const char* mode : {"keep", "move"}) {
      SCOPED_TRACE(mode);
      const auto applied = json::parse(ask(
          tool, "storage_apply", R"({"category":"cache","path":")" + chosen.string() + R"(","mode":")" + mode + R"("})"));
      ASSERT_TRUE(applied);
      EXPECT_EQ(string_at(&*applied, "error"), text) << json::to_compact(*applied);
    }
    // Compared after both modes have run, so neither may have touched the file, the folder or the
    // link.
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(chosen)) << "a refused apply makes no folder";
  }
}

// What a command told besides its answer, as the answer ends with it.
std::string told(const std::string& text) { return R"(,"notices":[")" + text + "\"]}"; }

// Takes two ways an index can exist without being readable: a folder under its name, then a file
// whose mode forbids reading. Each has its own sentence, and neither uses the word for damaged
// bytes.
TEST_F(DamagedStore, AModelIndexThatCannotBeReadIsNamedNeverAnEmptyLibrary) {
  const fs::path index = data / "models" / "index.json";
  fs::create_directories(index);
  // A file inside the folder, read again later, shows that the folder was neither emptied nor
  // replaced.
  test::write_file(index / "inside.txt", "the user's");
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    EXPECT_EQ(ask(tool, "model_store_list"),
              error_answer("Impossible de lire l’index de la bibliothèque. L’index de la bibliothèque de modèles n’a "
                           "pas pu être lu : un dossier occupe sa place, " + index.string() +
                           ". Il est laissé tel quel ; rien n’y a été écrit."));
  }
  EXPECT_EQ(test::read_file(index / "inside.txt"), "the user's");
  fs::remove_all(index);
  test::write_file(index, R"({"models":[]})");
  fs::permissions(index, fs::perms::none);
  // Mode bits do not stop a process with root's rights, so the command goes through
  // bound_by_file_modes. Without a refusal from the system, this valid index would simply list as
  // empty.
  test::LineProcess tool(test::bound_by_file_modes({MVD_IPC_TOOL}));
  EXPECT_EQ(ask(tool, "model_store_list"),
            error_answer("Impossible de lire l’index de la bibliothèque. L’index de la bibliothèque de modèles est "
                         "illisible : Mirvalde n’a pas le droit de le lire. Il est conservé tel quel à sa place : " +
                         index.string() + ". Rien n’y a été écrit.\\nDétails techniques : Permission denied"));
}

// A damaged residency policy or onboarding state is said where it is read
// (the defaults stand in for it) and at start; the next save keeps it aside.
TEST_F(DamagedStore, DamagedSettingsAreSaidThenKeptAsideBeforeTheNextSave) {
  // One state file with the command that reads it and the command that saves it. `kind` is the
  // opening of both sentences: the one said on reading and the one said on saving.
  struct Row {
    const char* file;
    const char* kind;
    const char* read;
    const char* read_args;
    std::string save_cmd;
    std::string save_args;
  };
  const Row rows[] = {
      {"model-residency.json", "Le réglage des modèles en mémoire", "residency_get", "{}", "residency_save",
       R"({"mode":"one","keepFront":false,"keepAgent":false,"keepVision":false})"},
      {"onboarding-state.json", "L’état de l’accueil", "onboarding_status", R"({"replay":false,"preview":false})",
       "onboarding_finish",
       R"({"profile":"balanced","preview":false})"},
  };
  // Cleared before any tool starts, so that both files are looked for under data, where the rows
  // plant them.
  env.unset("MVD_MODEL_RESIDENCY_FILE").unset("MVD_ONBOARDING_STATE");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path file = data / row.file;
    test::write_file(file, kDamaged);
    test::LineProcess tool({MVD_IPC_TOOL});
    const std::string damaged =
        damaged_text(row.kind, file) + " Le prochain enregistrement le mettra de côté sous un nom à lui, sans l’effacer.";
    // The first command sent to this process; its answer has to contain the sentence whichever of
    // the two files is damaged.
    const std::string status = ask(tool, "onboarding_status", R"({"replay":false,"preview":false})");
    EXPECT_NE(status.find(damaged), std::string::npos) << "a start notice: " << status;
    const std::string read = ask(tool, row.read, row.read_args);
    EXPECT_NE(read.find("\"ok\":true"), std::string::npos) << read;
    // told() closes the answer object, so ends_with also demands that this sentence be the only
    // entry in the notices of the answer.
    EXPECT_TRUE(read.ends_with(told(damaged))) << read;
    EXPECT_EQ(test::read_file(file), kDamaged);

    // The name is the stem plus "-1": model-residency.json is set aside as model-residency-1.json
    // in the same folder.
    const fs::path aside = data / (file.stem().string() + "-1.json");
    // Sent to the process that has just answered with defaults. The sentence turns from what the
    // next save will do into what it did, and now gives the new name.
    const std::string saved = ask(tool, row.save_cmd, row.save_args);
    EXPECT_NE(saved.find("\"ok\":true"), std::string::npos) << saved;
    EXPECT_TRUE(saved.ends_with(told(std::string(row.kind) + " est endommagé : il a été mis de côté sous " +
                                     aside.string() + ", sans être effacé, avant l’enregistrement.")))
        << saved;
    EXPECT_EQ(test::read_file(aside), kDamaged) << "kept whole";
  }
}

// The placement file of which nothing reads: a change is refused naming it,
// never answered as an instance that cannot be found.
TEST_F(DamagedStore, APlacementFileThatDoesNotLoadRefusesTheChangeAndSaysWhy) {
  const fs::path file = data / "model-placement.json";
  fs::create_directories(file);
  test::write_file(file / "inside.txt", "the user's");
  test::LineProcess tool({MVD_IPC_TOOL});
  // No instance inst-1 was ever set up, so a tool that took the folder for an empty placement
  // would complain about the instance. The answer must name the file instead.
  const std::string refused =
      ask(tool, "hardware_configure",
          R"({"choice":{"instance_id":"inst-1","role":"front","model_file":"/m.gguf","action":"detach"}})");
  EXPECT_EQ(refused, error_answer("No valid saved state: " + file.string() +
                                  ". Le fichier du placement des modèles n’a pas pu être lu : un dossier occupe sa "
                                  "place, " + file.string() + ". Il est laissé tel quel ; rien n’y a été écrit."));
  EXPECT_EQ(test::read_file(file / "inside.txt"), "the user's");
}

// The recovery copy that is there but cannot be read is said, never taken
// for no copy; a folder in its place is never moved by a stash.
TEST_F(DamagedStore, ARecoveryCopyThatCannotBeReadIsSaidAndAFolderThereIsLeftAlone) {
  const fs::path copy = data / "conversations.unsaved.json";
  fs::create_directories(copy);
  test::write_file(copy / "inside.txt", "the user's");
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string said = "Le fichier de récupération des conversations n’a pas pu être lu : un dossier occupe sa "
                           "place, " + copy.string() + ". Il est laissé tel quel ; rien n’y a été écrit.";
  // The status succeeds, with present true and readable false, so a copy that can't be read stays
  // distinct from no copy. The zero count and empty list stand beside that message. The comparison
  // is exact, so it fixes the order of the keys too.
  EXPECT_EQ(ask(tool, "conversations_recovery_status"),
            R"({"id":1,"ok":true,"value":{"present":true,"readable":false,"message":")" + said +
                R"(","conversations":0,"kept_copies":[]}})");
  EXPECT_EQ(ask(tool, "conversations_recover"), error_answer(said));
  // The store sent is well formed and empty, so the refusal comes from the folder that occupies
  // the file's place.
  const std::string stashed =
      ask(tool, "conversations_stash_unsaved", R"({"store":{"schema_version":1,"active_id":"","conversations":[]}})");
  EXPECT_EQ(stashed, error_answer("Impossible d'enregistrer la copie de récupération des conversations : un dossier "
                                  "occupe la place du fichier " + copy.string() +
                                  ". Il est laissé tel quel ; rien n’y a été écrit.\\nDétails techniques : Is a directory"));
  EXPECT_EQ(test::read_file(copy / "inside.txt"), "the user's");
  // The "-1" name is where a damaged file would be set aside; its absence shows that the folder
  // was not renamed there.
  EXPECT_FALSE(fs::exists(data / "conversations.unsaved-1.json"));
}

// "Récupérer" over a damaged history keeps it aside and says where.
TEST_F(DamagedStore, RecoveringOverADamagedHistoryNamesWhereItWasKept) {
  const fs::path history = data / "conversations.json";
  test::write_file(history, kDamaged);
  test::LineProcess tool({MVD_IPC_TOOL});
  // A recovery needs a copy to recover, so the stash has to succeed first, and it does so while
  // the history is already damaged.
  ASSERT_NE(ask(tool, "conversations_stash_unsaved",
                R"({"store":{"schema_version":1,"active_id":"c","conversations":[{"conversation_id":"c","messages":[]}]}})")
                .find("\"ok\":true"),
            std::string::npos);
  const fs::path aside = data / "conversations-1.json";
  const std::string recovered = ask(tool, "conversations_recover");
  EXPECT_NE(recovered.find("\"ok\":true"), std::string::npos) << recovered;
  // The damaged history is set aside before the recovered one is saved, and the answer ends with
  // the place where it went.
  EXPECT_TRUE(recovered.ends_with(told("L’historique des conversations est endommagé : il a été mis de côté sous " +
                                       aside.string() + ", sans être effacé, avant l’enregistrement.")))
      << recovered;
  EXPECT_EQ(test::read_file(aside), kDamaged);
}

// A state file that is a link is said at start and where it is read, and
// no save puts a plain file in its place.
TEST_F(DamagedStore, AStateFileThatIsALinkIsSaidAndNeverReplaced) {
  env.unset("MVD_PRIVACY_FILE");
  const fs::path file = data / "privacy.json";
  const fs::path target = dir.path() / "elsewhere.json";
  // Holds false while the save below asks for true. Writing through the link would change these
  // bytes, and replacing the link would make it a plain file; the last two checks cover one case
  // each.
  test::write_file(target, R"({"local_only":false})");
  fs::create_symlink(target, file);
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string said = "Le réglage de confidentialité n’a pas été lu : un lien occupe sa place, " + file.string() +
                           ", et Mirvalde ne suit pas de lien à la place de ses fichiers. Rien n’y a été écrit.";
  EXPECT_NE(ask(tool, "onboarding_status", R"({"replay":false,"preview":false})").find(said), std::string::npos);
  EXPECT_EQ(ask(tool, "privacy_set", R"({"enabled":true})"),
            error_answer("Impossible d'enregistrer le mode local uniquement : un lien occupe la place du fichier " +
                         file.string() + ". Mirvalde ne remplace pas un lien par un fichier : rien n’a été écrit."));
  // symlink_status looks at the link itself. A status that follows links would report the plain
  // file behind it.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(test::read_file(target), R"({"local_only":false})");
}

// Each reader of a state file that is there but cannot be read, or does not
// parse, says so in French with the file's place: the text a Part quotes
// first, the system's or the reader's words after "Détails techniques : ".
TEST_F(DamagedStore, EveryReaderSaysWhyItsFileDoesNotRead) {
  env.unset("MVD_CONVERSATIONS_DIR").unset("MVD_SSH_PROFILES");
  // This file sits under the folder that LOCALAPPDATA names, not under data, so it depends on the
  // value given in SetUp.
  const fs::path provider = dir.path() / "local" / "Mirvalde" / "agent-provider.json";
  const fs::path profile = data / "profiles" / "active.mvdprofile";
  struct Row {
    const char* label;
    const char* cmd;
    fs::path file;
    std::string unreadable;  // the answer's error with the file at mode 000
    std::string damaged;     // with bytes that are not the record
  };
  const std::string denied = "\\nDétails techniques : Permission denied";
  const Row rows[] = {
      {"agent provider", "agent_provider_status", provider,
       "agent provider setting is unreadable: Mirvalde n’a pas le droit de lire " + provider.string() + "." + denied,
       "agent provider setting is invalid: "},
      {"profile", "profile_get_active", profile,
       "Impossible de lire le profil: Mirvalde n’a pas le droit de lire " + profile.string() + "." + denied,
       "Profil actif invalide: le profil actif est endommagé. Il est conservé tel quel à sa place : " +
           profile.string() + ". Rien n’y a été écrit.\\nDétails techniques : "},
      {"history", "conversations_load", data / "conversations.json",
       "Impossible de lire les conversations : Mirvalde n’a pas le droit de lire " + (data / "conversations.json").string() +
           "." + denied,
       "Historique de conversations illisible. Le fichier existant a été conservé."},
      {"projects", "workspace_projects_load", data / "workspace-projects.json",
       "Lecture des projets impossible. Mirvalde n’a pas le droit de lire " + (data / "workspace-projects.json").string() +
           "." + denied,
       "Projets illisibles. Le fichier existant est conservé."},
      {"SSH profiles", "ssh_profiles", data / "ssh-profiles.json",
       "Le fichier des profils SSH est illisible : Mirvalde n’a pas le droit de le lire. Il est conservé tel quel à sa "
       "place : " + (data / "ssh-profiles.json").string() + ". Rien n’y a été écrit." + denied,
       damaged_text("Le fichier des profils SSH", data / "ssh-profiles.json")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Written as valid JSON before the rights are taken away, so the first answer can only be
    // about the rights and not about the content.
    test::write_file(row.file, "{}");
    fs::permissions(row.file, fs::perms::none);
    {
      test::LineProcess tool(test::bound_by_file_modes({MVD_IPC_TOOL}));
      const std::string answer = ask(tool, row.cmd);
      // Cuts the closing quote and brace from the expected answer, which makes this a prefix test:
      // error_answer("x") loses its last two characters and ends in x. The tool may add words
      // after the expected text.
      EXPECT_TRUE(answer.starts_with(error_answer(row.unreadable).substr(0, error_answer(row.unreadable).size() - 2)))
          << answer;
    }
    // The rights come back before the damaged bytes are written, because the test process itself
    // may be refused a file of mode 000.
    fs::permissions(row.file, fs::perms::owner_read | fs::perms::owner_write);
    test::write_file(row.file, kDamaged);
    test::LineProcess tool({MVD_IPC_TOOL});
    const std::string answer = ask(tool, row.cmd);
    // Also a prefix test. Some rows stop just before the reader's own description of the fault,
    // whose wording is left open.
    EXPECT_TRUE(answer.starts_with(R"({"id":1,"ok":false,"error":")" + row.damaged)) << answer;
    EXPECT_EQ(test::read_file(row.file), kDamaged);
  }
}

// The presets' file gone with its copies there: the copies are the user's
// presets, said at start and read, never a first start seeded over them.
TEST_F(DamagedStore, PresetsWhoseFileIsGoneComeFromTheirCopy) {
  const fs::path file = data / "agent-presets.json";
  // The first copy does not parse, so loading has to go past it to .bak.2. The file itself is
  // never created in this test.
  test::write_file(file.string() + ".bak", "{damaged");
  test::write_file(file.string() + ".bak.2",
                   R"({"active_id":"p1","presets":[{"id":"p1","name":"Le mien","model_file":"/m/b.gguf"}]})");
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    const auto started = json::parse(ask(tool, "onboarding_status", R"({"replay":false,"preview":false})"));
    ASSERT_TRUE(started);
    const std::string said = "Le fichier des préréglages est introuvable : " + file.string() +
                             ". Sa copie de secours la plus récente a été chargée à sa place : " + file.string() +
                             ".bak.2.";
    const auto& notices = started->get("value")->get("start_notices")->as_array();
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                            [&](const json::Value& n) { return n.is_string() && n.as_string() == said; }))
        << json::to_compact(*started);
    // The answer must carry both the preset's name, which exists only in .bak.2, and the sentence
    // saying where it came from.
    const std::string listed = ask(tool, "agent_presets_get");
    EXPECT_NE(listed.find(R"("name":"Le mien")"), std::string::npos) << listed;
    EXPECT_NE(listed.find(said), std::string::npos) << "told in the answer: " << listed;
  }
  EXPECT_FALSE(fs::exists(file)) << "a reading writes nothing";

  // Only a damaged copy: refused and said, the copy kept as it is.
  fs::remove(file.string() + ".bak.2");
  // A new process, started after the good copy is gone. The earlier one ended with its block, so
  // presets it had already loaded can't serve here.
  test::LineProcess tool({MVD_IPC_TOOL});
  EXPECT_EQ(ask(tool, "agent_presets_get"),
            error_answer("No valid saved state: " + file.string() +
                         ". Le fichier des préréglages est introuvable à sa place, " + file.string() +
                         ", et sa copie de secours ne se lit pas : " + file.string() +
                         ".bak (endommagée). Elle est conservée telle quelle ; rien n’y a été écrit."));
  EXPECT_EQ(test::read_file(file.string() + ".bak"), "{damaged");
}

}  // namespace
}  // namespace mvd
