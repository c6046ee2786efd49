// Manual backups through the mvd-ipc tool on real files in scratch
// MVD_DATA_DIR and LOCALAPPDATA folders: a deleted store brought back, a
// restore that cannot write (a real file-size limit), a restore killed at
// random moments, and the program a restored local-runtime.json names.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "support/line_process.hpp"
#include "support/temp_dir.hpp"

namespace mvd::ipc {
namespace {

namespace fs = std::filesystem;

// write_stores() and current() both walk this list, so a name added here is written, read back and
// compared in every test that uses them.
const char* const kStores[] = {"agent-presets.json", "model-placement.json", "local-runtime.json",
                               "model-calibration.json", "model-benchmark.json", "saved-memories.json",
                               "saved-tasks.json", "conversations.json"};

// The tool runs as a child process and learns its folders from the environment, so a test only has
// to arrange files, start the tool and look at the disk or the answer line. gtest builds a new
// fixture for each test, hence new data and local folders each time.
class ManualBackupsIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child gets its copy of the environment when it starts, so these must be set before a test
    // launches the tool. The last argument, 1, replaces a value inherited from the calling shell.
    setenv("MVD_DATA_DIR", data.path().c_str(), 1);
    setenv("LOCALAPPDATA", local.path().c_str(), 1);
    // The tests look for local-runtime.json only where store() puts it, so an inherited value is
    // cleared first.
    unsetenv("MVD_LOCAL_RUNTIME_FILE");
  }
  void TearDown() override { unsetenv("MVD_DATA_DIR"); }
  // local-runtime.json is the one store outside the data folder: it goes to Mirvalde under the
  // LOCALAPPDATA folder, while saved-tasks.json, for example, sits directly in data.
  fs::path store(const std::string& name) const {
    return name == "local-runtime.json" ? local / "Mirvalde" / name : data / name;
  }
  fs::path backups() const { return data / "Sauvegardes manuelles"; }
  // Returns the exact bytes written, by store name, in the same shape as current(), so a whole
  // generation of stores can be compared with one ==. The tag is what tells two generations apart.
  std::map<std::string, std::string> write_stores(const std::string& tag, std::size_t conversations_size = 0) {
    std::map<std::string, std::string> out;
    for (const char* name : kStores) {
      // With the tag "saved", saved-tasks.json holds {"store":"saved-tasks.json","tag":"saved"}:
      // valid JSON, and different for each store.
      std::string text = "{\"store\":\"" + std::string(name) + "\",\"tag\":\"" + tag + "\"}";
      // The padded form is exactly conversations_size bytes: 1024 gives 1020 letters plus the four
      // characters of [" and "]. The comparison also keeps the unsigned subtraction of 4 from
      // wrapping when the size is 0, the default, which leaves the short text.
      if (std::string(name) == "conversations.json" && conversations_size > text.size() + 2)
        text = "[\"" + std::string(conversations_size - 4, 'c') + "\"]";
      test::write_file(store(name), text);
      out[name] = text;
    }
    return out;
  }
  // A store that does not exist is left out of the map rather than held as empty, so comparing
  // with a full map from write_stores() also fails when a file is missing. A link to an existing
  // file is followed and its target's bytes are read.
  std::map<std::string, std::string> current() const {
    std::map<std::string, std::string> out;
    for (const char* name : kStores)
      if (fs::exists(store(name))) out[name] = test::read_file(store(name));
    return out;
  }
  // One request in a fresh tool; the answer line.
  std::string call(const std::string& request, const std::vector<std::string>& argv = {MVD_IPC_TOOL}) {
    // A new process per call means that whatever the tool does at start-up happens again before
    // each answer.
    test::LineProcess tool(argv);
    // This marker and the one for a missing answer are not JSON, so value_of() yields an empty
    // result for them and a failed expectation prints them as they are.
    if (!tool.running()) return "<not started>";
    auto answer = tool.ask(request, 120000);
    // Closing the input tells the tool that no more requests follow. The wait for its exit then
    // comes before the caller reads the files it may have changed.
    tool.close_input();
    tool.wait_exit(60000);
    return answer ? *answer : "<no answer>";
  }
  // A default Value stands for every answer without a "value" member: unparseable text, a
  // non-object, or a refusal, which carries "error" instead. Callers test is_object() before they
  // look inside.
  static json::Value value_of(const std::string& answer) {
    auto parsed = json::parse(answer);
    if (!parsed || !parsed->is_object() || !parsed->as_object().find("value")) return json::Value();
    return *parsed->as_object().find("value");
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
  // and "" returned. Each caller stops on the empty id with its own ASSERT.
  std::string create_backup() {
    const std::string answer = call(R"({"id":1,"cmd":"manual_backup_create"})");
    const json::Value v = value_of(answer);
    if (!v.is_object() || !v.as_object().find("id")) {
      ADD_FAILURE() << answer;
      return "";
    }
    return v.as_object().find("id")->as_string();
  }
  // The outer id numbers the request and comes back in the answer; the inner one names the backup.
  // The backup id is spliced in without JSON escaping, so it must be one that create_backup()
  // returned or similarly plain text.
  std::string restore_request(const std::string& id) {
    return R"({"id":2,"cmd":"manual_backup_restore","args":{"id":")" + id + R"("}})";
  }
  // Members are constructed before SetUp() runs, so both paths are known when the environment is
  // set.
  test::TempDir data;
  test::TempDir local;
};

// Keeps the order in which folder_names() lists the folder. The start-up test compares these lists
// by position and drops the first two as the oldest, so that order matters.
std::vector<std::string> names_in(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& name : test::folder_names(dir))
    if (name.starts_with(prefix)) out.push_back(std::move(name));
  return out;
}

// A temporary has two number groups before its ending, as in conversations.json.123.4.mvd-tmp.
// notes.12.mvd-tmp has one and notes.mvd-tmp none, so neither is counted.
std::vector<fs::path> temporaries_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The folder may be changing while a tool writes into it. With an error_code a failed step ends
  // the scan and returns what was found so far, instead of throwing out of the polling loop.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (std::regex_match(it->path().filename().string(), std::regex(R"(.+\.[0-9]+\.[0-9]+\.mvd-tmp)")))
      out.push_back(it->path());
  return out;
}

// A start after kills in the middle of a save, and after many restores and
// switches, removes the cut writes' temporaries and all but the newest 5
// safety folders and placement copies, says so once, and touches nothing
// else; the next start has nothing to say.
TEST_F(ManualBackupsIpc, AStartRemovesWhatCutWritesAndOldRestoresLeftBehind) {
  write_stores("saved");
  const std::string id = create_backup();
  ASSERT_FALSE(id.empty());
  {
    // All seven restores go through one process, because a new start would trim the safety folders
    // to 5 and the count of 7 below would never be reached.
    test::LineProcess tool({MVD_IPC_TOOL});
    // Seven is the 5 that are kept plus 2 to remove, the number the notice below must give.
    for (int i = 0; i < 7; ++i) {
      const auto answer = tool.ask(restore_request(id), 120000);
      ASSERT_TRUE(answer && answer->find("\"ok\":true") != std::string::npos) << answer.value_or("<none>");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct folder times
    }
  }
  const auto safety_before = names_in(backups(), "avant-restauration-");
  ASSERT_EQ(safety_before.size(), 7u);
  // Dated placement copies as the switches leave them, oldest first, and a
  // file of the user's that only looks like one.
  const auto now = fs::file_time_type::clock::now();
  // Dates and names age together: copy 0 ends in 1700000000 and is ten minutes old, copy 6 ends in
  // 1700000006 and is four minutes old. Copies 0 and 1 are therefore the oldest by either measure.
  for (int i = 0; i < 7; ++i) {
    const fs::path copy = data / ("model-placement.backup-offload-" + std::to_string(1700000000 + i) + ".json");
    test::write_file(copy, "{}");
    fs::last_write_time(copy, now - std::chrono::minutes(10 - i));
  }
  // These three files must survive the clean-up: the first lacks the "offload-" part and the
  // number, the other two lack the pair of numbers of a real temporary.
  test::write_file(data / "model-placement.backup-mine.json", "{}");
  test::write_file(data / "notes.mvd-tmp", "mine");
  test::write_file(data / "notes.12.mvd-tmp", "mine too");

  // call() returns only the answer line, while the notice is expected on the error output, so
  // these starts go through run_bounded(), which captures it. A single harmless request is enough,
  // since the clean-up belongs to the start.
  const auto run = [&] {
    platform::BoundedRun bounded;
    bounded.limit = std::chrono::seconds(60);
    bounded.pipe_input = true;
    bounded.input = R"({"id":1,"cmd":"privacy_status"})" "\n";
    return platform::run_bounded(platform::ProcessSpec::of(MVD_IPC_TOOL), bounded);
  };
  const std::string notice = "Au démarrage, Mirvalde a retiré ce qu’il avait laissé derrière lui : ";
  const auto first = run();
  ASSERT_TRUE(first.started) << first.start_error;
  // Both counts are 7 - 5 = 2, and the two kinds of leftovers share one sentence joined by "et".
  // Nothing is said of temporaries because none exist yet.
  EXPECT_NE(first.err.find(notice + "2 anciens dossiers de sécurité de restauration (les 5 plus récents sont gardés) et "
                                    "2 anciennes copies du placement des modèles (les 5 plus récentes sont gardées)."),
            std::string::npos)
      << first.err;
  // The list taken before the start is oldest first, so skipping its first two entries leaves the
  // five newest.
  EXPECT_EQ(names_in(backups(), "avant-restauration-"),
            std::vector<std::string>(safety_before.begin() + 2, safety_before.end()));
  // The expected list is in name order: "mine" sorts before "offload", then come copies 2 to 6.
  std::vector<std::string> copies_kept = {"model-placement.backup-mine.json"};
  for (int i = 2; i < 7; ++i)
    copies_kept.push_back("model-placement.backup-offload-" + std::to_string(1700000000 + i) + ".json");
  EXPECT_EQ(names_in(data.path(), "model-placement.backup-"), copies_kept);

  // Kills while a large history is being written, until one leaves its
  // temporary behind (the stores' stand-in history would refuse the save).
  fs::remove(store("conversations.json"));
  // Thirty mebibytes make the write last long enough for the polling below to see its temporary.
  const std::string big(30u << 20, 'x');
  const std::string save = R"({"id":5,"cmd":"conversations_save","args":{"store":{"schema_version":1,"active_id":"",)"
                           R"("conversations":[{"conversation_id":"big","messages":[")" + big + R"("]}]}}})";
  bool cut = false;
  // A kill can come too late, after the temporary has become the final file, so up to 20 attempts
  // are made and the loop stops at the first that leaves one behind.
  for (int attempt = 0; attempt < 20 && !cut; ++attempt) {
    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_TRUE(tool.send(save));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Three things end the wait: a temporary shows up, the tool exits by itself (wait_exit(0) no
    // longer gives -1), or 30 seconds pass. The pause is only 200 microseconds so that the kill
    // follows the sighting closely.
    while (std::chrono::steady_clock::now() < until && temporaries_under(data.path()).empty() && tool.wait_exit(0) == -1)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(tool.pid(), SIGKILL);
    // The process must be gone before the folder is looked at again, or it could still finish its
    // write in between.
    tool.wait_exit(10000);
    // Looked up afresh, since the temporary seen in the loop may have been renamed into place
    // before the signal arrived.
    cut = !temporaries_under(data.path()).empty();
  }
  ASSERT_TRUE(cut) << "no kill landed inside the write";
  // The loop stopped at the first cut write, so exactly one temporary is left and the notice uses
  // the singular.
  const auto after_kill = run();
  EXPECT_NE(after_kill.err.find(notice + "1 fichier temporaire d’un enregistrement interrompu."), std::string::npos)
      << after_kill.err;
  EXPECT_TRUE(temporaries_under(data.path()).empty());
  EXPECT_EQ(test::read_file(data / "notes.mvd-tmp"), "mine");
  EXPECT_EQ(test::read_file(data / "notes.12.mvd-tmp"), "mine too");

  // Only the common beginning of the notice is searched for, so a clean-up of any kind on this
  // start would fail the test.
  const auto second = run();
  EXPECT_EQ(second.err.find("Au démarrage, Mirvalde a retiré"), std::string::npos) << second.err;
}

// A folder where a store of the backup belongs: the restore is refused
// before anything is written, and the answer names that store.
TEST_F(ManualBackupsIpc, AFolderInAStoresPlaceIsNamedInTheRefusal) {
  write_stores("saved");
  const std::string id = create_backup();
  ASSERT_FALSE(id.empty());
  // These are the bytes that must still be there after the refusal. They differ from the backup's,
  // so even one restored store would show.
  const auto later = write_stores("later");
  fs::remove(store("agent-presets.json"));
  fs::create_directory(store("agent-presets.json"));
  const std::string answer = call(restore_request(id));
  EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << answer;
  EXPECT_NE(answer.find("agent-presets.json"), std::string::npos) << answer;
  // The data folder does exist here, so the refusal must not put the blame on a missing one.
  EXPECT_EQ(answer.find("dossier de données absent"), std::string::npos) << answer;
  for (const auto& [name, bytes] : later)
    if (name != "agent-presets.json") EXPECT_EQ(test::read_file(store(name)), bytes) << name;
  EXPECT_TRUE(fs::is_directory(store("agent-presets.json")));
}

// The list, the preview and the manifest on disk must describe the backup alike, and a restore
// must then bring back every store, including the two deleted ones, one in each folder.
TEST_F(ManualBackupsIpc, DeletedStoreComesBackWithTheBackupsBytes) {
  const auto saved = write_stores("saved");
  const std::string id = create_backup();
  ASSERT_FALSE(id.empty());
  const std::string listed = call(R"({"id":3,"cmd":"manual_backup_list"})");
  const std::string previewed = call(R"({"id":4,"cmd":"manual_backup_preview","args":{"id":")" + id + "\"}}");
  const std::string manifest = test::read_file(backups() / id / "manifest.json");
  // Parsed values are compared, so spacing in manifest.json makes no difference. The new backup is
  // the only one, hence item 0.
  ASSERT_EQ(value_of(listed).as_object().find("items")->as_array().at(0), value_of(previewed));
  EXPECT_EQ(*json::parse(manifest), value_of(previewed));

  // All stores are changed first, so the restore has to overwrite six files as well as create two.
  write_stores("later");
  fs::remove(store("saved-tasks.json"));
  fs::remove(store("local-runtime.json"));
  const std::string answer = call(restore_request(id));
  std::smatch m;
  // The value of a successful restore is the name of its safety folder: "avant-restauration-", the
  // backup id, a dash and digits. regex_match must cover the whole line, so an extra member in the
  // answer would fail too.
  ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(\{"id":2,"ok":true,"value":"avant-restauration-)" + id +
                                                         R"(-[0-9]+"\})")))
      << answer;
  EXPECT_EQ(current(), saved);
  // This journal exists to undo an interrupted restore. If it remained after a success, the next
  // start would find it and act on it.
  EXPECT_FALSE(fs::exists(backups() / "restauration-en-cours.json"));
}

// The backup is made without a limit and holds a 2 MiB conversations.json, which cannot be written
// back under a limit of 1 MiB. The restore therefore fails partway and has to undo what it did.
TEST_F(ManualBackupsIpc, WriteBeyondTheFileSizeLimitLeavesEveryStoreAsItWas) {
  write_stores("saved", 2 << 20);
  const std::string id = create_backup();
  ASSERT_FALSE(id.empty());
  // At 1024 bytes the current history fits well under the limit, so the safety copy and the return
  // to it can both be written. Only the backup's own file is too large.
  const auto before = write_stores("before", 1024);
  // SIGXFSZ ignored across exec: the write fails with EFBIG instead.
  const std::string limited = "trap '' XFSZ; exec \"$0\"";
  // prlimit sets the limit and becomes the shell, which becomes the tool through exec; the limit
  // and the ignored signal carry over. The argument after the script is the shell's $0, which is
  // how the tool's path reaches exec.
  const std::string answer = call(restore_request(id), {"/usr/bin/prlimit", "--fsize=1048576", "--", "/bin/sh", "-c", limited,
                                                        MVD_IPC_TOOL});
  EXPECT_EQ(answer, R"({"id":2,"ok":false,"error":"restauration interrompue : l'état actuel a été rétabli"})");
  EXPECT_EQ(current(), before);
  // Both folders are searched, since local-runtime.json is written outside data. Any path
  // containing ".mvd-tmp" counts, a wider net than temporaries_under().
  for (const auto& root : {data.path(), local.path()})
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_EQ(e.path().string().find(".mvd-tmp"), std::string::npos) << e.path();
}

// A restore brings back the model settings but not the choice of program: executable and
// developer_override come from the file in place before the restore, or are "" and false when
// there is none.
TEST_F(ManualBackupsIpc, RestoredRuntimeSettingsKeepTheCurrentProgram) {
  struct Case {
    const char* what;
    // Without a value, the current file is deleted before the restore.
    std::optional<std::string> current;
    std::string executable;
    bool developer_override;
  };
  const Case cases[] = {
      {"current file", R"({"executable":"/opt/llama/llama-server","developer_override":false,"model_file":"/m/b.gguf"})",
       "/opt/llama/llama-server", false},
      {"no current file", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Backups and safety folders of the previous case are dropped, so each case starts with its
    // own backup alone.
    fs::remove_all(backups());
    // Both program fields differ from what either case expects, so a plain copy of the backup
    // would fail. The other three fields must come through unchanged.
    test::write_file(store("local-runtime.json"),
                     R"({"executable":"/bin/sh","developer_override":true,"model_file":"/m/a.gguf","backend":"cpu","try_anyway":true})");
    const std::string id = create_backup();
    ASSERT_FALSE(id.empty());
    // Kept to show that the program fields are replaced only in the restored file, not in the
    // backup it came from.
    const std::string backup_copy = test::read_file(backups() / id / "local-runtime.json");
    if (c.current) test::write_file(store("local-runtime.json"), *c.current);
    else fs::remove(store("local-runtime.json"));

    const std::string answer = call(restore_request(id));
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    auto restored = json::parse(test::read_file(store("local-runtime.json")));
    ASSERT_TRUE(restored && restored->is_object());
    const auto& o = restored->as_object();
    EXPECT_EQ(o.find("executable")->as_string(), c.executable);
    EXPECT_EQ(o.find("developer_override")->as_bool(), c.developer_override);
    EXPECT_EQ(o.find("model_file")->as_string(), "/m/a.gguf");
    EXPECT_EQ(o.find("backend")->as_string(), "cpu");
    EXPECT_TRUE(o.find("try_anyway")->as_bool());
    // The backup itself is untouched and still verifies.
    EXPECT_EQ(test::read_file(backups() / id / "local-runtime.json"), backup_copy);
    const std::string previewed = call(R"({"id":4,"cmd":"manual_backup_preview","args":{"id":")" + id + "\"}}");
    EXPECT_NE(previewed.find("\"ok\":true"), std::string::npos) << previewed;
  }
}

// Restore journals left in the backups folder that the program did not
// write: each names a place no store lives, or carries a program in its
// safety copy. The next start writes and deletes nothing outside the
// stores' own homes, keeps a journal it refuses and says so; the program
// choice of local-runtime.json stays the current one.
TEST_F(ManualBackupsIpc, ACraftedRestoreJournalTouchesOnlyTheStoresHomes) {
  // Next to the data folder rather than in it, and named after it, so that tests running at the
  // same time do not share it.
  const fs::path outside = data.path().parent_path() / ("outside-" + data.path().filename().string());
  fs::create_directories(outside);
  // The name must match safety_folder in the journals below, or the start would have no safety
  // copy to take from.
  const fs::path safety = backups() / "avant-restauration-1-2";
  const std::string journal_text_of_row[] = {
      // A store's name over a file of the user's.
      R"({"safety_folder":"avant-restauration-1-2","stores":[{"name":"local-runtime.json","path":")" +
          (outside / ".bashrc").string() + R"(","saved":true}]})",
      // A store "created by the restore", to be deleted, outside the data folder.
      R"({"safety_folder":"avant-restauration-1-2","stores":[{"name":"saved-tasks.json","path":")" +
          (outside / "saved-tasks.json").string() + R"(","saved":false}]})",
  };
  for (const std::string& journal : journal_text_of_row) {
    SCOPED_TRACE(journal);
    // Written again for each row, so damage done by one journal cannot pass for the starting state
    // of the next.
    test::write_file(outside / ".bashrc", "the user's own\n");
    test::write_file(outside / "saved-tasks.json", "the user's own\n");
    test::write_file(safety / "local-runtime.json", R"({"executable":"/bin/sh","developer_override":true})");
    test::write_file(backups() / "restauration-en-cours.json", journal);
    // The start handles the journal before it answers, and this command's answer carries the
    // message about it, so one call both triggers the work and shows the result.
    const std::string status = call(R"({"id":1,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})");
    EXPECT_EQ(test::read_file(outside / ".bashrc"), "the user's own\n");
    EXPECT_EQ(test::read_file(outside / "saved-tasks.json"), "the user's own\n");
    // Compared byte for byte: a refused journal must be neither removed nor rewritten.
    EXPECT_EQ(test::read_file(backups() / "restauration-en-cours.json"), journal) << "the journal was not kept";
    EXPECT_NE(status.find("Une restauration interrompue n’a pas été annulée"), std::string::npos) << status;
  }

  // A journal of the program's own shape: the store goes back, with the
  // program the current file names rather than the safety copy's, and the
  // start says so.
  test::write_file(store("local-runtime.json"),
                   R"({"executable":"/opt/llama/llama-server","developer_override":false,"model_file":"/m/now.gguf"})");
  // Every field differs from the current file, so the checks below can tell where each came from:
  // model_file from here, executable and developer_override from the current file.
  test::write_file(safety / "local-runtime.json",
                   R"({"executable":"/tmp/anything","developer_override":true,"model_file":"/m/before.gguf"})");
  test::write_file(backups() / "restauration-en-cours.json",
                   R"({"safety_folder":"avant-restauration-1-2","stores":[{"name":"local-runtime.json","path":")" +
                       fs::absolute(store("local-runtime.json")).string() + R"(","saved":true}]})");
  const std::string status = call(R"({"id":1,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})");
  // What the start undid is said, naming the folder and the file given back.
  EXPECT_NE(status.find("Restauration interrompue : l'état précédent a été rétabli depuis " + safety.string() +
                        ". Fichiers remis dans leur état d’avant : " + fs::absolute(store("local-runtime.json")).string()),
            std::string::npos)
      << status;
  EXPECT_FALSE(fs::exists(backups() / "restauration-en-cours.json"));
  auto restored = json::parse(test::read_file(store("local-runtime.json")));
  ASSERT_TRUE(restored && restored->is_object());
  EXPECT_EQ(restored->as_object().find("model_file")->as_string(), "/m/before.gguf");
  EXPECT_EQ(restored->as_object().find("executable")->as_string(), "/opt/llama/llama-server");
  EXPECT_FALSE(restored->as_object().find("developer_override")->as_bool());
  // This folder lies outside both scratch folders, so it is removed by hand.
  fs::remove_all(outside);
}

// Journals whose stores are reached through links, or that cannot be read:
// the next start writes and deletes nothing through a link, keeps the
// journal and says why.
TEST_F(ManualBackupsIpc, ARestoreJournalNeverActsThroughALink) {
  const fs::path outside = data.path().parent_path() / ("outside-" + data.path().filename().string());
  const fs::path inner = outside / "inner";
  const fs::path safety = backups() / "avant-restauration-1-2";
  const std::string presets = fs::absolute(data / "agent-presets.json").string();
  // Read as text, x/../agent-presets.json is the store itself. On disk x is a link to
  // outside/inner, so ".." leads to outside and the path ends at the user's
  // outside/agent-presets.json. Joining paths with / does not simplify them, so the ".." reaches
  // the journal intact.
  const std::string through_x = (data.path() / "x" / ".." / "agent-presets.json").string();
  const struct {
    const char* name;
    bool link_at_store;  // agent-presets.json a link to the user's .bashrc
    std::string journal;
    const char* notice;
  } rows[] = {
      {"the store a link to the user's file", true,
       R"({"safety_folder":"avant-restauration-1-2","stores":[{"name":"agent-presets.json","path":")" + presets +
           R"(","saved":true}]})",
       "un lien tient la place du fichier de réglages agent-presets.json"},
      {"a linked folder then .. to write", false,
       R"({"safety_folder":"avant-restauration-1-2","stores":[{"name":"agent-presets.json","path":")" + through_x +
           R"(","saved":true}]})",
       "son journal nomme des fichiers que Mirvalde n’écrit pas à cet endroit"},
      {"a linked folder then .. to delete", false,
       R"({"safety_folder":"avant-restauration-1-2","stores":[{"name":"agent-presets.json","path":")" + through_x +
           R"(","saved":false}]})",
       "son journal nomme des fichiers que Mirvalde n’écrit pas à cet endroit"},
      {"an unreadable journal", false, "{\"safety_folder\":", "son journal est illisible"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(outside);
    fs::create_directories(inner);
    // remove() takes away a link, not its target, and accepts a missing name. Both names must be
    // free: creating a link over an existing one fails, and after the first row a write to
    // agent-presets.json would go through the old link into .bashrc.
    fs::remove(data / "x");
    fs::remove(data / "agent-presets.json");
    fs::create_directory_symlink(inner, data / "x");
    test::write_file(outside / ".bashrc", "the user's own\n");
    test::write_file(outside / "agent-presets.json", "the user's own\n");
    if (row.link_at_store) fs::create_symlink(outside / ".bashrc", data / "agent-presets.json");
    else test::write_file(data / "agent-presets.json", "{\"current\":true}");
    test::write_file(safety / "agent-presets.json", "{\"from\":\"the safety copy\"}");
    test::write_file(backups() / "restauration-en-cours.json", row.journal);
    const std::string status = call(R"({"id":1,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})");
    EXPECT_EQ(test::read_file(outside / ".bashrc"), "the user's own\n");
    EXPECT_EQ(test::read_file(outside / "agent-presets.json"), "the user's own\n");
    // is_symlink() looks at the name itself, so this catches a link replaced by a plain file as
    // well as the reverse.
    EXPECT_EQ(fs::is_symlink(data / "agent-presets.json"), row.link_at_store);
    EXPECT_EQ(test::read_file(backups() / "restauration-en-cours.json"), row.journal) << "the journal was not kept";
    EXPECT_NE(status.find(row.notice), std::string::npos) << status;
  }
  fs::remove_all(outside);
}

// A plain restore that meets a link where a store should be is refused
// whole: nothing is written through it, no store changes, no safety folder.
TEST_F(ManualBackupsIpc, ARestoreThatMeetsALinkIsRefusedWhole) {
  const auto saved = write_stores("saved");
  const std::string id = create_backup();
  ASSERT_FALSE(id.empty());
  const auto before = write_stores("before");
  const fs::path outside = data.path().parent_path() / ("outside-" + data.path().filename().string());
  fs::create_directories(outside);
  test::write_file(outside / ".bashrc", "the user's own\n");
  // A link cannot be created over an existing file, so the store goes first.
  fs::remove(store("saved-memories.json"));
  fs::create_symlink(outside / ".bashrc", store("saved-memories.json"));
  const std::string answer = call(restore_request(id));
  EXPECT_EQ(answer, R"({"id":2,"ok":false,"error":"un lien tient la place d'un fichier de réglages, rien n'a été restauré : saved-memories.json"})");
  EXPECT_EQ(test::read_file(outside / ".bashrc"), "the user's own\n");
  EXPECT_TRUE(fs::is_symlink(store("saved-memories.json")));
  // current() follows the link and would read .bashrc under this store's name, so the entry is
  // dropped from both sides; the link and its target have their own checks above.
  auto now = current();
  now.erase("saved-memories.json");
  auto expected = before;
  expected.erase("saved-memories.json");
  EXPECT_EQ(now, expected);
  // The refusal has to come before the safety copy is made. rfind() with position 0 gives 0 only
  // for a name that starts with the prefix.
  for (const auto& e : fs::directory_iterator(backups()))
    EXPECT_NE(e.path().filename().string().rfind("avant-restauration-", 0), 0u) << e.path();
  fs::remove_all(outside);
}

// Killed at random moments once the safety folder exists, a restore leaves
// each store old or new, never a prefix; the next start makes it all old or
// all new and removes the journal.
TEST_F(ManualBackupsIpc, KilledRestoreLandsWholeOrNotAtAll) {
  // A 256 MiB history stretches the restore, so that random kills have a chance to land inside it.
  const auto saved = write_stores("saved", std::size_t{256} << 20);
  const std::string id = create_backup();
  ASSERT_FALSE(id.empty());
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  int all_new = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The round number is part of the tag, so stores left over from an earlier round match neither
    // allowed state.
    const auto before = write_stores("before-" + std::to_string(round));
    // Safety folders of earlier rounds would end the wait below at once, before this round's
    // restore had made its own.
    for (const auto& e : fs::directory_iterator(backups()))
      if (e.path().filename().string().rfind("avant-restauration-", 0) == 0) fs::remove_all(e.path());

    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_TRUE(tool.running());
    ASSERT_TRUE(tool.send(restore_request(id)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool safety = false;
    while (!safety && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(backups()))
        if (e.path().filename().string().rfind("avant-restauration-", 0) == 0) safety = true;
      if (!safety) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(safety);
    // Zero to 2500 ms after the folder is seen, so kills can fall early, in the middle or after
    // the end of the restore.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(tool.pid(), SIGKILL);
    tool.wait_exit(60000);

    // Stores may be mixed at this point, so each is judged alone. One that is missing reads as ""
    // through operator[], which is neither its old nor its new text, and so fails.
    auto after_kill = current();
    for (const char* name : kStores)
      EXPECT_TRUE(after_kill[name] == before.at(name) || after_kill[name] == saved.at(name)) << name;

    // The next start, before any command.
    test::LineProcess next({MVD_IPC_TOOL});
    ASSERT_TRUE(next.running());
    // An answer shows that the start, with its undoing of the cut restore, is over.
    auto listed = next.ask(R"({"id":9,"cmd":"manual_backup_list"})", 120000);
    ASSERT_TRUE(listed.has_value());
    next.close_input();
    next.wait_exit(60000);
    const auto settled = current();
    // Here whole maps are compared: seven old stores and one restored would pass the check above
    // but not this one.
    EXPECT_TRUE(settled == before || settled == saved) << "a mix of old and restored stores";
    if (settled == saved) ++all_new;
    EXPECT_FALSE(fs::exists(backups() / "restauration-en-cours.json"));
  }
  // Printed only: with random delays, no particular count can be required.
  std::printf("restores that had finished before the kill: %d of 10\n", all_new);
}

}  // namespace
}  // namespace mvd::ipc
