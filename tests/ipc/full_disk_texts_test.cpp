// Every write of a state file that fails says in French what could not be
// saved and why, with the system's words after "Détails techniques : ",
// and keeps what was there: each command that writes one, through the real
// mvd-ipc tool, once on a full disk (a small tmpfs, skipped where none can
// be mounted) and once with a folder in the file's place.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Mounts a tiny tmpfs as the data folder, points the tool's environment at it and checks what
// commands answer when they cannot write. The first test walks a table: for each row it lets the
// tool create the file, takes a snapshot, fills the disk, expects a refusal, then puts a folder in
// the file's place and expects another. The second does the same for a manual backup and its
// restore. Snapshots are taken while the filler is absent, since it would otherwise count as a
// difference. Answers are compared as raw JSON text, so the line break in this constant is a
// backslash followed by an n.
constexpr const char* kDetails = "\\nDétails techniques : ";

class FullDisk : public ::testing::Test {
 protected:
  // The mount comes first because everything below the data folder must land on the small disk.
  // The environment has to be complete before a test starts a tool, since a running process does
  // not see later changes.
  void SetUp() override {
    fs::create_directory(data);
    // Mounting usually needs privileges. The result is kept because a skip leaves SetUp here and
    // the test body does not run, yet TearDown still does.
    mounted = ::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Paths under `data` are on the small disk, while the home and XDG folders stay beside it, on
    // the ordinary file system. The variables that are unset could otherwise bring in values from
    // the caller's environment, and the rows expect the files under `data`. The bus address names
    // a socket inside the temporary folder, which keeps the session bus of the machine out of the
    // test.
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (data / "local").string())
        .set("HOME", (dir.path() / "home").string())
        .set("XDG_CONFIG_HOME", (dir.path() / "xdg-config").string())
        .set("XDG_DATA_HOME", (dir.path() / "xdg-data").string())
        .set("MVD_ONBOARDING_STATE", (data / "onboarding-state.json").string())
        .set("MVD_LOCAL_RUNTIME_FILE", (data / "local-runtime.json").string())
        .unset("MVD_SSH_PROFILES")
        .unset("MVD_STORAGE_CONFIG")
        .unset("MVD_MODEL_STORE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MODEL_RESIDENCY_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_CONVERSATIONS_DIR")
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  }
  void TearDown() override {
    // Without a mount of its own, `data` is a plain folder and there is nothing to detach. The
    // lazy detach works even if something still holds the file system open, and it happens before
    // the members, and with them the temporary folder, are destroyed.
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  }

  // Fills what is left of the file system.
  void fill() {
    std::ofstream out(data / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The stream's failure is what ends the loop; the bound is only a backstop. 1024 blocks of
    // 4096 bytes make 4 MiB, eight times the 512 KiB disk. Flushing after each block brings the
    // error out at once instead of leaving data in the buffer.
    for (int i = 0; i < 1024 && out; ++i) out.write(block.data(), block.size()), out.flush();
  }
  // Empties the folder but does not remove it, because it is the mount point and has to serve the
  // next row too.
  void clear() {
    for (const auto& e : fs::directory_iterator(data)) fs::remove_all(e.path());
  }

  test::TempDir dir;
  test::ScopedEnv env;
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path data = dir.path() / "data";
  bool mounted = false;
};

// `args` is pasted in as it is, so it must be a complete JSON value: "{}" for
// profile_reset_default gives {"id":1,"cmd":"profile_reset_default","args":{}}. The fixed id 1 is
// the one that error_of expects in the answer.
std::string ask(test::LineProcess& tool, const std::string& cmd, const std::string& args) {
  return tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 30000).value_or("<no answer>");
}

// Cuts off the fixed start of a refusal and leaves the rest JSON-escaped, with the closing quote
// and brace still at the end. Callers therefore compare with starts_with and not for equality. Any
// other answer comes back with a marker in front, so that the comparison fails and prints the
// whole answer.
std::string error_of(const std::string& answer) {
  const std::string head = R"({"id":1,"ok":false,"error":")";
  if (!answer.starts_with(head)) return "<not a refusal> " + answer;
  return answer.substr(head.size());
}

// Every entry beneath `root` with its bytes, folders as "<dir>".
std::string tree(const fs::path& root) {
  std::string out;
  // A root that is not a folder gives its bytes, or "<gone>" if it does not exist, so a snapshot
  // can be compared even after a folder was replaced or removed.
  if (!fs::is_directory(fs::symlink_status(root))) return fs::exists(root) ? test::read_file(root) : "<gone>";
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root))
    lines.push_back(e.path().string() + "=" + (e.is_directory() ? "<dir>" : test::read_file(e.path())));
  // Directory iteration has no fixed order; without the sort, two snapshots of the same files
  // could differ.
  std::sort(lines.begin(), lines.end());
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Counts the bare words, without the line break and colon of kDetails, so a second mention is
// found even if it is punctuated differently. A count of two would mean that an error already
// carrying its details was wrapped in another one.
std::size_t details_count(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("Détails techniques"); at != std::string::npos; at = text.find("Détails techniques", at + 1))
    ++n;
  return n;
}

// One command that writes a state file: what makes the file exist first,
// and what it answers on a full disk and with a folder in the file's place
// (each before its technical details).
struct WriteRow {
  // Names the row in failure messages through SCOPED_TRACE, as the checks are the same for all
  // rows.
  const char* label;
  std::string cmd;
  std::string args;
  // Must be a regular file once `prepare` has run; the test stops if it is not.
  fs::path file;
  std::string full_disk;
  // Often differs from `full_disk` in more than the cause. For the history, the projects or the
  // presets, the expected text speaks of a failed read, whereas a full disk is reported as a
  // failed save.
  std::string folder;
  std::vector<std::pair<std::string, std::string>> prepare;  // run while there is room
};

// `kind` brings its own article: "les projets" gives "Disque plein : impossible d'enregistrer les
// projets. Les fichiers existants sont conservés." The comparison is by bytes, so the straight
// apostrophe here and the curly ones in some of the rows are not interchangeable.
std::string disk_full(const std::string& kind) {
  return "Disque plein : impossible d'enregistrer " + kind + ". Les fichiers existants sont conservés.";
}
// The path goes in unescaped although the answer is JSON text, so this matches only for paths
// without quotes or backslashes.
std::string folder_there(const std::string& kind, const fs::path& file) {
  return "Impossible d'enregistrer " + kind + " : un dossier occupe la place du fichier " + file.string() +
         ". Il est laissé tel quel ; rien n’y a été écrit.";
}

TEST_F(FullDisk, EveryWriteSaysWhatAndWhyInFrenchAndKeepsTheFile) {
  // These request strings are built once, with the path inside them. Each row writes the model
  // again at the same path, so they remain valid after clear().
  const std::string model = (data / "models" / "m.gguf").string();
  const std::string empty_store = R"({"store":{"schema_version":1,"active_id":"","conversations":[]}})";
  const std::string preset = R"({"preset":{"id":"","name":"Un","model_file":")" + model +
                             R"(","runtime_id":"mvd-local-gguf","backend":"cpu","gpu_mode":"auto","cpu_weights":"auto"}})";
  const std::string task =
      R"({"task":{"id":"t","scope":"personal","workspace":"","conversationId":"","title":"Un","objective":"",)"
      R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}})";
  const std::string memory = R"({"id":null,"scope":"personal","workspace":"","text":"Un"})";
  const std::string ssh =
      R"({"draft":{"id":"","name":"Box","host":"box.lan","port":22,"username":"me","auth":"password",)"
      R"("key_path":"","remote_root":"/srv","secret":""}})";
  const std::string selection =
      R"({"update":{"runtime_id":"ollama","front_model":"a","coding_model":"b","base_url":""}})";
  const std::string residency = R"({"mode":"one","keepFront":false,"keepAgent":false,"keepVision":false})";
  const std::string runtime = R"({"executable":"","modelFile":"","developerOverride":false})";
  const std::string backend = R"({"backend":"cpu","gpuLayers":null,"tryAnyway":false})";
  const std::string projects = R"({"store":{"schema_version":1,"projects":[]}})";
  const std::string placement = R"({"choice":{"instance_id":"","role":"front","model_file":")" + model +
                                R"(","action":"apply","context_tokens":4096}})";
  const fs::path profiles = data / "profiles" / "active.mvdprofile";
  // Lies under the folder given as LOCALAPPDATA, which SetUp places on the small disk.
  const fs::path provider = data / "local" / "Mirvalde" / "agent-provider.json";
  const fs::path index = data / "models" / "index.json";
  const std::string projector = (data / "models" / "mmproj-m.gguf").string();
  const std::string associate = R"({"modelPath":")" + model + R"(","projectorPath":")" + projector + R"("})";
  const fs::path companions = data / "model-companions.json";
  const fs::path storage = data / "storage-locations.json";
  // The chosen folders lie off the full disk: only the settings file is on it.
  const auto keep_at = [&](const char* name) {
    // `prepare` asks for "first" and the tested request for "second", so the refused command would
    // really have changed the stored setting.
    return R"({"category":"cache","path":")" + (dir.path() / name).string() + R"(","mode":"keep"})";
  };

  // Apart from privacy, storage settings and model import, `prepare` sends the same request that
  // is refused later, so a repeated request is expected to report the failed write as well.
  // Privacy is first set to false and then refused true. The local runtime and local backend rows
  // go through different commands but share local-runtime.json. Model import has nothing to
  // prepare, because its index is written by the loop.
  std::vector<WriteRow> rows = {
      {"saved tasks", "saved_task_save", task, data / "saved-tasks.json", disk_full("les tâches mémorisées"),
       folder_there("les tâches mémorisées", data / "saved-tasks.json"), {{"saved_task_save", task}}},
      {"saved memories", "saved_memory_save", memory, data / "saved-memories.json",
       disk_full("les informations mémorisées"), folder_there("les informations mémorisées", data / "saved-memories.json"),
       {{"saved_memory_save", memory}}},
      {"history", "conversations_save", empty_store, data / "conversations.json",
       disk_full("l’historique des conversations"),
       "Impossible de lire les conversations : un dossier occupe la place du fichier " + (data / "conversations.json").string() + ".",
       {{"conversations_save", empty_store}}},
      {"history stash", "conversations_stash_unsaved", empty_store, data / "conversations.unsaved.json",
       disk_full("la copie de récupération des conversations"),
       folder_there("la copie de récupération des conversations", data / "conversations.unsaved.json"),
       {{"conversations_stash_unsaved", empty_store}}},
      {"projects", "workspace_projects_save", projects, data / "workspace-projects.json", disk_full("les projets"),
       "Lecture des projets impossible. Un dossier occupe la place du fichier " + (data / "workspace-projects.json").string() + ".",
       {{"workspace_projects_save", projects}}},
      {"privacy", "privacy_set", R"({"enabled":true})", data / "privacy.json", disk_full("le mode local uniquement"),
       folder_there("le mode local uniquement", data / "privacy.json"), {{"privacy_set", R"({"enabled":false})"}}},
      {"residency", "residency_save", residency, data / "model-residency.json",
       disk_full("le réglage des modèles en mémoire"),
       folder_there("le réglage des modèles en mémoire", data / "model-residency.json"), {{"residency_save", residency}}},
      {"runtime settings", "runtime_settings_save", selection, data / "runtime-selection.json",
       disk_full("le choix des modèles et des services"),
       "Runtime indisponible. Le choix des modèles et des services n’a pas pu être lu : un dossier occupe sa place, " +
           (data / "runtime-selection.json").string() + ". Il est laissé tel quel ; rien n’y a été écrit.",
       {{"runtime_settings_save", selection}}},
      {"local runtime", "local_runtime_save", runtime, data / "local-runtime.json",
       disk_full("les réglages du runtime local"),
       folder_there("les réglages du runtime local", data / "local-runtime.json"), {{"local_runtime_save", runtime}}},
      {"local backend", "local_backend_choose", backend, data / "local-runtime.json",
       disk_full("les réglages du runtime local"),
       folder_there("les réglages du runtime local", data / "local-runtime.json"), {{"local_backend_choose", backend}}},
      {"presets", "agent_preset_create", preset, data / "agent-presets.json",
       "Impossible d’enregistrer les préréglages. Les sauvegardes existantes ont été conservées. Le disque est plein.",
       "Impossible de lire les préréglages. Le fichier est conservé. Un dossier occupe la place du fichier " +
           (data / "agent-presets.json").string() + ".",
       {{"agent_preset_create", preset}}},
      {"SSH profiles", "ssh_profile_save", ssh, data / "ssh-profiles.json", disk_full("les profils SSH"),
       "Le fichier des profils SSH n’a pas pu être lu : un dossier occupe sa place, " +
           (data / "ssh-profiles.json").string() + ". Il est laissé tel quel ; rien n’y a été écrit.",
       {{"ssh_profile_save", ssh}}},
      {"onboarding", "onboarding_finish", R"({"profile":"balanced","preview":false})", data / "onboarding-state.json",
       disk_full("l’état de l’accueil"), folder_there("l’état de l’accueil", data / "onboarding-state.json"),
       {{"onboarding_finish", R"({"profile":"balanced","preview":false})"}}},
      {"placement", "hardware_configure", placement, data / "model-placement.json",
       disk_full("le placement des modèles"), folder_there("le placement des modèles", data / "model-placement.json"),
       {{"hardware_configure", placement}}},
      {"agent provider", "agent_provider_set", R"({"providerId":"mvd-native"})", provider,
       "Cannot save agent provider setting: le disque est plein.",
       "Cannot save agent provider setting: un dossier occupe la place du fichier " + provider.string() + ".",
       {{"agent_provider_set", R"({"providerId":"mvd-native"})"}}},
      {"profile", "profile_reset_default", "{}", profiles, "Impossible d'écrire le profil: le disque est plein.",
       "Impossible d'écrire le profil: un dossier occupe la place du fichier " + profiles.string() + ".",
       {{"profile_reset_default", "{}"}}},
      {"close trace", "close_trace_append", R"({"step":"save-ok","elapsedMs":1})", data / "close-trace.log",
       disk_full("le journal de fermeture"), folder_there("le journal de fermeture", data / "close-trace.log"),
       {{"close_trace_append", R"({"step":"save-ok","elapsedMs":1})"}}},
      {"projector binding", "model_projector_associate", associate, companions,
       "Échec. Disque plein : impossible d'enregistrer les projecteurs associés aux modèles. Les fichiers existants sont "
       "conservés.",
       "Échec. Le fichier des projecteurs associés aux modèles n’a pas pu être lu : un dossier occupe sa place, " +
           companions.string() + ". Il est laissé tel quel ; rien n’y a été écrit.",
       {{"model_projector_associate", associate}}},
      {"storage settings", "storage_apply", keep_at("second"), storage,
       "storage: Disque plein : impossible d'enregistrer les emplacements de stockage. Les fichiers existants sont "
       "conservés.",
       "Le fichier des emplacements de stockage n’a pas pu être lu : un dossier occupe sa place, " + storage.string() +
           ". Il est laissé tel quel ; rien n’y a été écrit.",
       {{"storage_apply", keep_at("first")}}},
      {"model import", "model_store_import", R"({"path":")" + model + R"("})", index,
       "Impossible d’enregistrer le modèle dans la bibliothèque. Le disque est plein.",
       "Impossible de lire l’index de la bibliothèque. L’index de la bibliothèque de modèles n’a pas pu être lu : un "
       "dossier occupe sa place, " + index.string() + ". Il est laissé tel quel ; rien n’y a été écrit.",
       {}},
  };

  for (const WriteRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Also takes away the folder that the previous row left in its file's place.
    clear();
    fs::create_directories(data / "models");
    // Small valid GGUF files, each with one tensor of two floats, so that the requests naming a
    // model or projector find one. They have to be written while there is room.
    test::write_file(model, test::GgufBuilder().add_string("general.name", "m").add_tensor_f32("w", {2}, {1, 2}).bytes());
    test::write_file(projector, test::GgufBuilder().add_string("general.name", "p").add_tensor_f32("w", {2}, {1, 2}).bytes());
    // The import row has no `prepare` command, so an empty index is put there by hand; otherwise
    // the check for a regular file below would fail.
    if (row.cmd == "model_store_import") test::write_file(index, R"({"models":[]})");
    {
      // This process goes out of scope before the snapshots are taken. The later requests each get
      // a fresh process, which has to start from what is on the disk and not from anything this
      // one remembered.
      test::LineProcess tool({MVD_IPC_TOOL});
      for (const auto& [cmd, args] : row.prepare) {
        const std::string answer = ask(tool, cmd, args);
        // If preparation fails, the later comparisons mean nothing, so this ends the whole test
        // and not just the row.
        ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
      }
    }
    ASSERT_TRUE(fs::is_regular_file(row.file)) << row.file;
    const std::string before = test::read_file(row.file);
    // The file, its generations and everything beside them.
    const std::string files_before = tree(data);

    // Comes after both snapshots: the preparation needed the space, and the filler must not appear
    // in `files_before`.
    fill();
    {
      test::LineProcess tool({MVD_IPC_TOOL});
      const std::string refused = error_of(ask(tool, row.cmd, row.args));
      // The details must follow the expected sentence directly, so extra words between the two
      // fail as well.
      EXPECT_TRUE(refused.starts_with(row.full_disk + kDetails)) << refused;
      EXPECT_EQ(details_count(refused), 1u) << refused;
    }
    // Read while the disk is still full, before anything is cleaned up.
    EXPECT_EQ(test::read_file(row.file), before) << "the file is kept";
    // The filler was not in the snapshot, so it has to go before the trees are compared.
    fs::remove(data / "filler");
    EXPECT_EQ(tree(data), files_before) << "no generation moved";
    // Not covered by the comparison above: a temporary file left by the preparation would be in
    // both trees and pass unnoticed there.
    for (const auto& e : fs::recursive_directory_iterator(data))
      EXPECT_FALSE(e.path().filename().string().ends_with(".mvd-tmp")) << e.path();

    fs::remove(row.file);
    fs::create_directory(row.file);
    // With a file inside, the folder cannot be removed by a plain, non-recursive delete, and any
    // loss of its content shows in the snapshot.
    test::write_file(row.file / "inside.txt", "the user's");
    const std::string folder_before = tree(row.file);
    // Taken again because the tree now holds a folder where `files_before` has the file.
    const std::string around_before = tree(data);
    {
      test::LineProcess tool({MVD_IPC_TOOL});
      const std::string refused = error_of(ask(tool, row.cmd, row.args));
      EXPECT_TRUE(refused.starts_with(row.folder)) << refused;
      // At most one here, not exactly one: the message may be complete without any words from the
      // system.
      EXPECT_LE(details_count(refused), 1u) << refused;
    }
    EXPECT_EQ(tree(row.file), folder_before) << "the folder is left as it was";
    EXPECT_EQ(tree(data), around_before) << "no generation moved";
  }
}

// A backup and a restore on a full disk, and with a folder where they write.
TEST_F(FullDisk, BackupsAndRestoresSayTheCauseAndKeepTheStores) {
  const std::string task =
      R"({"task":{"id":"t","scope":"personal","workspace":"","conversationId":"","title":"Un","objective":"",)"
      R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}})";
  std::string id;
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    // Gives the backup a store to hold, the same one that the restore is later asked to put back.
    ASSERT_NE(ask(tool, "saved_task_save", task).find("\"ok\":true"), std::string::npos);
    const std::string made = ask(tool, "manual_backup_create", "{}");
    // The pattern requires a quote after the colon, so the numeric id of the answer itself cannot
    // match; the search also starts past it. The pattern is six characters long, so the value
    // starts at `at` + 6 and runs to the next quote: from "id":"abc" it takes abc.
    const auto at = made.find(R"("id":")", 10);
    ASSERT_NE(at, std::string::npos) << made;
    id = made.substr(at + 6, made.find('"', at + 6) - at - 6);
  }
  const std::string before = test::read_file(data / "saved-tasks.json");
  fill();
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    EXPECT_TRUE(error_of(ask(tool, "manual_backup_create", "{}")).starts_with(std::string("Le disque est plein.") + kDetails));
    // Uses the id of the backup made while there was room. It goes to the process that has just
    // refused a backup, so it also shows that the tool still answers after such a failure.
    const std::string restore = error_of(ask(tool, "manual_backup_restore", R"({"id":")" + id + R"("})"));
    EXPECT_TRUE(restore.starts_with(std::string("Le disque est plein.") + kDetails)) << restore;
  }
  EXPECT_EQ(test::read_file(data / "saved-tasks.json"), before);
  // Frees the space for the folders created below, and makes sure that the next refusals come from
  // them and not from the full disk.
  fs::remove(data / "filler");

  // A folder where the record of the last good backup goes, then where a
  // store is restored: said, and left as it was.
  const fs::path last = data / "Sauvegardes manuelles" / "dernier-succes.json";
  // The folder can be created only because the successful backup already made its parent.
  fs::remove(last);
  fs::create_directory(last);
  fs::remove(data / "saved-tasks.json");
  fs::create_directory(data / "saved-tasks.json");
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    const std::string made = error_of(ask(tool, "manual_backup_create", "{}"));
    // Both folders are in place by now, and this message does not say which file is blocked; the
    // restore below must name the store and give its path.
    EXPECT_TRUE(made.starts_with(std::string("Un dossier occupe la place d’un des fichiers à écrire.") + kDetails)) << made;
    const std::string restore = error_of(ask(tool, "manual_backup_restore", R"({"id":")" + id + R"("})"));
    EXPECT_TRUE(restore.starts_with("Restauration refusée : à la place du fichier saved-tasks.json se trouve autre chose "
                                    "qu’un fichier (" + (data / "saved-tasks.json").string() + ")."))
        << restore;
  }
  // Both folders were created empty, so it is enough to check that they are still folders.
  EXPECT_TRUE(fs::is_directory(last));
  EXPECT_TRUE(fs::is_directory(data / "saved-tasks.json"));
}

}  // namespace
}  // namespace mvd
