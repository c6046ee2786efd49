// The start-up storage check on real folders: a marked installation folder
// laid out, the refusals that write nothing, and the check as a program
// beside its own marker runs it.
#include "app/installation_storage.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/data_dir_layout.hpp"
#include "app/installation_transfer.hpp"
#include "child_process.hpp"
#include "platform/disk_space.hpp"
#include "platform/known_folders.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "source_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::folder_names;
using test::read_file;
using test::TempDir;
using test::write_file;

// Top-level folders of a laid-out installation, spelled exactly as on disk, accents included. The
// fixture tests below write the same names out by hand, so a renamed folder has to be changed
// there as well.
const std::vector<std::string> kLayout = {
    "Modèles", "Composants Vision", "Runtime Local MVD", "Cache et téléchargements temporaires",
    "Configurations et sauvegardes", "Conversations", "Journaux"};

// Both former places are given as paths that do not exist under home. The run therefore has
// nothing to transfer but must still finish completely: folders, configuration, state and ready
// file.
TEST(InstallationStorage, AMarkedFolderWithNothingToBringInIsLaidOut) {
  TempDir install, home;
  // The extra key shows that a marker may carry more than its schema; it is the schema value that
  // decides acceptance.
  write_file(install / "stockage.mvd.json", R"({"schema":1,"note":"x"})");
  // A marker alone does not make the folder a data directory. The same question is asked again
  // after the run, when the answer must have changed.
  ASSERT_FALSE(is_installation_data_dir(install.path()));

  auto done = organise_installation_storage(install.path(), home / "Mirvalde", home / "local.mirvalde.app");
  ASSERT_TRUE(done.ok()) << done.message();

  EXPECT_TRUE(is_installation_data_dir(install.path()));
  EXPECT_EQ(read_file(install / "stockage.mvd.ready.json"), R"({"schema":1})");
  // A run with no files still records a finished state, with 0 of 0 done. The comparison is on
  // exact bytes, so key order and compact form are part of what is checked.
  EXPECT_EQ(read_file(install / "stockage.mvd.transfert.json"),
            R"({"completed":0,"phase":"terminé","schema":1,"total":0})");
  for (const std::string& folder : kLayout) EXPECT_TRUE(fs::is_directory(install / folder)) << folder;
  const fs::path config = install / "Configurations et sauvegardes";
  EXPECT_EQ(read_file(config / "storage-migration-paths.json"), "[]");
  const std::string root = install.path().string();
  const std::string text = read_file(config / "storage-locations.json");
  // The configuration is searched line by line, with a space after the colon, because this file is
  // written in the indented form while the ready and state files are compact.
  for (const std::string& line :
       {"\"cache_root\": \"" + root + "/Cache et téléchargements temporaires\"", "\"log_root\": \"" + root + "/Journaux\"",
        "\"model_preferred\": \"" + root + "/Modèles\"", "\"runtime_root\": \"" + root + "/Runtime Local MVD\"",
        std::string("\"schema\": 1"), std::string("\"vision_follows_models\": false"),
        "\"vision_root\": \"" + root + "/Composants Vision\""})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Keys come out in sorted order, so the first and the last expected key are enough to notice a
  // change of order.
  EXPECT_LT(text.find("cache_root"), text.find("vision_root"));
  // Nothing was made in the former places.
  EXPECT_TRUE(fs::is_empty(home.path()));

  // Ready: the next start returns at once and writes nothing.
  fs::remove(config / "storage-migration-paths.json");
  // The file removed just before serves as a probe: a second call that did the layout work again
  // would bring it back. The former places can be omitted here because the ready folder is
  // recognised before they matter.
  ASSERT_TRUE(organise_installation_storage(install.path(), std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(fs::exists(config / "storage-migration-paths.json"));
}

// Each refusal is checked by its message and by a listing of the folder. The marker must remain
// the sole entry, which rules out layout folders, state files and leftovers alike.
TEST(InstallationStorage, RefusalsWriteNothing) {
  // The schema must be the integer 1 inside an object: another number, the float 1.0, the string
  // "1" and an array holding 1 all get the same refusal.
  const std::pair<std::string, std::string> markers[] = {
      {R"({"schema":2})", "Organisation du stockage non reconnue. Données conservées."},
      {R"({"schema":1.0})", "Organisation du stockage non reconnue. Données conservées."},
      {R"({"schema":"1"})", "Organisation du stockage non reconnue. Données conservées."},
      {R"([1])", "Organisation du stockage non reconnue. Données conservées."},
  };
  for (const auto& [marker, message] : markers) {
    TempDir install;
    write_file(install / "stockage.mvd.json", marker);
    auto done = organise_installation_storage(install.path(), std::nullopt, std::nullopt);
    ASSERT_FALSE(done.ok()) << marker;
    EXPECT_EQ(done.message(), message) << marker;
    EXPECT_EQ(folder_names(install.path()), std::vector<std::string>{"stockage.mvd.json"}) << marker;
  }

  // Not JSON: the reader's own text.
  TempDir broken;
  write_file(broken / "stockage.mvd.json", "{schema");
  auto done = organise_installation_storage(broken.path(), std::nullopt, std::nullopt);
  ASSERT_FALSE(done.ok());
  // The wording belongs to the JSON reader, so the test asks just for some text and does not tie
  // itself to a particular message.
  EXPECT_FALSE(done.message().empty());
  EXPECT_EQ(folder_names(broken.path()), std::vector<std::string>{"stockage.mvd.json"});

  // The installation folder reached through a link.
  TempDir real, links;
  // The marker behind the link is valid, so the link itself is what causes the refusal. The
  // listing is then taken from the real folder, where a write through the link would show up.
  write_file(real / "stockage.mvd.json", R"({"schema":1})");
  fs::create_directory_symlink(real.path(), links / "install");
  done = organise_installation_storage(links / "install", std::nullopt, std::nullopt);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.message(), "Le dossier d’installation est un lien. Transfert arrêté.");
  EXPECT_EQ(folder_names(real.path()), std::vector<std::string>{"stockage.mvd.json"});
}

// A marked installation folder beside the former places, and the run that
// organises it; every source is checked unchanged after each run.
class InstallationRun : public ::testing::Test {
 protected:
  void SetUp() override { write_file(install / "stockage.mvd.json", R"({"schema":1})"); }
  // The copy hook and the disk reader are set through free functions and outlive a test. Some of
  // the lambdas below capture locals by reference, so leaving one installed would let a later test
  // call into variables that no longer exist.
  void TearDown() override {
    set_transfer_copy_hook({});
    platform::set_disk_free_reader({});
  }
  // The snapshot is taken just before the call, so a test may edit the former folder between two
  // runs. It is compared after failed runs too, and it covers what lies under former; folders
  // elsewhere need a snapshot of their own.
  Result<void> run() {
    test::SourceSnapshot sources(former.path());
    auto done = organise_installation_storage(install.path(), old, old / "local.mirvalde.app");
    sources.expect_unchanged();
    return done;
  }
  std::string state() const { return read_file(install / "stockage.mvd.transfert.json"); }
  std::string pairs() const { return read_file(conf / "storage-migration-paths.json"); }
  // Builds one entry of the recorded path list in compact JSON. The paths are inserted without
  // escaping, which suits names free of quotes and backslashes.
  static std::string pair(const fs::path& from, const fs::path& to) {
    return "[\"" + from.string() + "\",\"" + to.string() + "\"]";
  }
  // These must stay declared before old and conf: members are initialised in declaration order,
  // and both paths are built from these folders.
  TempDir install, former;
  const fs::path old = former / "Mirvalde";
  const fs::path conf = install / "Configurations et sauvegardes";
};

// Three files take three routes: the presets are reformatted into the configuration folder, the
// log goes to the journal folder, and the conversations are copied byte for byte.
TEST_F(InstallationRun, FilesOfTheFormerDataFolderFindTheirPlaces) {
  // The value under "a" names a file that is itself moved, yet it is expected back unchanged. What
  // changes in this file is its form: sorted keys and two-space indentation.
  write_file(old / "agent-presets.json", R"({"z":true,"a":")" + (old / "app.log").string() + R"("})");
  write_file(old / "app.log", "line 1\n");
  // The uneven spacing and the unsorted keys are deliberate input: any reformatting of this file
  // would break the exact comparison below.
  write_file(old / "conversations.json", R"({"b":1,  "a":2})");
  ASSERT_TRUE(run().ok());

  EXPECT_EQ(read_file(conf / "agent-presets.json"), "{\n  \"a\": \"" + (old / "app.log").string() + "\",\n  \"z\": true\n}");
  EXPECT_EQ(read_file(install / "Journaux" / "app.log"), "line 1\n");
  EXPECT_EQ(read_file(install / "Conversations" / "conversations.json"), R"({"b":1,  "a":2})");
  // The recorded pairs are compared as one string, so their order counts as well as their content.
  EXPECT_EQ(pairs(), "[" + pair(old / "agent-presets.json", conf / "agent-presets.json") + "," +
                         pair(old / "app.log", install / "Journaux" / "app.log") + "," +
                         pair(old / "conversations.json", install / "Conversations" / "conversations.json") + "]");
  EXPECT_EQ(state(), R"({"completed":3,"phase":"terminé","schema":1,"total":3})");
  EXPECT_TRUE(is_installation_data_dir(install.path()));
}

// Model folders are numbered in the order they are found. The preferred one goes straight into the
// models folder, and later ones get a subfolder numbered from 2: b is 2, the former data folder's
// own models are 3, and the folder of the front model is 4. Folder a is named twice in the
// configuration but takes one place.
TEST_F(InstallationRun, ModelFoldersAndStorageLocationsOfTheFormerConfiguration) {
  TempDir places;
  const fs::path a = places / "Models", b = places / "More", other = places / "Other", runtime = places / "rt";
  write_file(a / "a.gguf", "A");
  write_file(b / "b.gguf", "B");
  write_file(old / "models" / "c.gguf", "C");
  // The upper-case extension checks that the file is brought over with its name unchanged.
  write_file(other / "m.GGUF", "M");
  // This folder exists but lacks the n.gguf that coding_model names below, so it must not receive
  // a place; number 5 is checked to be absent.
  write_file(places / "Missing" / "readme.txt", "no model here");
  write_file(runtime / "bin" / "llama-server", "RT");
  // Mode 0711 on the source makes the result telling: the copy must keep the owner's execute bit
  // and lose those of group and others.
  fs::permissions(runtime / "bin" / "llama-server", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_file(old / "cache" / "x.bin", "X");
  write_file(old / "agent-presets.json",
             R"({"front_model":")" + (other / "m.GGUF").string() + R"(","coding_model":")" +
                 (places / "Missing" / "n.gguf").string() + R"("})");
  // Besides known keys, the configuration holds a custom object with a path inside folder a. It
  // must survive the run with that path pointing into the new models folder.
  write_file(old / "storage-locations.json",
             R"({"schema":1,"model_preferred":")" + a.string() + R"(","model_roots":[")" + a.string() + R"(",")" +
                 b.string() + R"("],"runtime_root":")" + runtime.string() + R"(","cache_root":")" +
                 (old / "cache").string() + R"(","custom":{"path":")" + (a / "a.gguf").string() + R"("}})");
  // These folders lie outside former, so the snapshot inside run() does not cover them.
  const test::SourceSnapshot placed(places.path());
  ASSERT_TRUE(run().ok());
  placed.expect_unchanged();

  const fs::path models = install / "Modèles";
  EXPECT_EQ(read_file(models / "a.gguf"), "A");
  EXPECT_EQ(read_file(models / "Ancien emplacement 2" / "b.gguf"), "B");
  EXPECT_EQ(read_file(models / "Ancien emplacement 3" / "c.gguf"), "C");
  EXPECT_EQ(read_file(models / "Ancien emplacement 4" / "m.GGUF"), "M");
  EXPECT_FALSE(fs::exists(models / "Ancien emplacement 5"));
  const fs::path server = install / "Runtime Local MVD" / "Ancien runtime" / "bin" / "llama-server";
  EXPECT_EQ(read_file(server), "RT");
  // The mode goes from 0711 to 0700 for the program, while a plain model file ends at 0600.
  // Without the execute bit the copied runtime could not be started.
  EXPECT_EQ(fs::status(server).permissions() & fs::perms::all, fs::perms::owner_all) << "still a program";
  EXPECT_EQ(fs::status(models / "a.gguf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The cache inside the former data folder came with it as its item
  // "cache", and only so.
  const fs::path cache = install / "Cache et téléchargements temporaires";
  EXPECT_EQ(read_file(cache / "x.bin"), "X");
  EXPECT_EQ(folder_names(cache), std::vector<std::string>{"x.bin"});

  // Entries of the former data folder come first, then the model folders in the order of their
  // numbers, then the runtime.
  EXPECT_EQ(pairs(), "[" + pair(old / "agent-presets.json", conf / "agent-presets.json") + "," +
                         pair(old / "cache", cache) + "," + pair(a, models) + "," +
                         pair(b, models / "Ancien emplacement 2") + "," +
                         pair(old / "models", models / "Ancien emplacement 3") + "," +
                         pair(other, models / "Ancien emplacement 4") + "," +
                         pair(runtime, install / "Runtime Local MVD" / "Ancien runtime") + "]");

  // The new configuration: the former one with its paths carried over and
  // the layout's own places set.
  auto config = json::parse(read_file(conf / "storage-locations.json"));
  ASSERT_TRUE(config.ok());
  const std::string root = install.path().string();
  // The two former model roots become the single new models folder, since the numbered subfolders
  // lie below it. The custom path becomes the new place of a.gguf, and the log and vision roots
  // are added although the former file had none.
  auto expected = json::parse(R"({"cache_root":")" + root + R"(/Cache et téléchargements temporaires",)" +
                              R"("custom":{"path":")" + root + R"(/Modèles/a.gguf"},"log_root":")" + root +
                              R"(/Journaux","model_preferred":")" + root + R"(/Modèles","model_roots":[")" + root +
                              R"(/Modèles"],"runtime_root":")" + root + R"(/Runtime Local MVD","schema":1,)" +
                              R"("vision_follows_models":false,"vision_root":")" + root + R"(/Composants Vision"})");
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*config, *expected) << read_file(conf / "storage-locations.json");
  // The value comparison above gives a readable failure; this one also fixes the written form,
  // indentation included.
  EXPECT_EQ(read_file(conf / "storage-locations.json"), json::to_pretty(*expected));
}

// The link points to a readable regular file and sits beside an ordinary one, so nothing but its
// being a link can stop the run. The untouched installation shows that the sources are examined
// before the first folder is created.
TEST_F(InstallationRun, ALinkBelowAFormerFolderStopsBeforeAnythingIsWritten) {
  TempDir elsewhere;
  write_file(old / "profiles" / "a.json", "{}");
  write_file(elsewhere / "b.json", "{}");
  fs::create_symlink(elsewhere / "b.json", old / "profiles" / "b.json");
  auto done = run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.message(),
            "Un lien ou une jonction empêche le transfert automatique. Les données originales sont conservées.");
  EXPECT_EQ(folder_names(install.path()), std::vector<std::string>{"stockage.mvd.json"});
}

// A FIFO left in the former folders (at the top and inside a runtime) holds
// nothing to copy: the run goes on past it instead of waiting for a writer.
TEST_F(InstallationRun, AFifoInAFormerFolderIsLeftWhereItIs) {
  write_file(old / "agent-presets.json", "{}");
  write_file(old / "runtime" / "bin" / "llama-server", "RT");
  // One pipe lies at the top of the former folder and one deep inside a runtime, because both
  // levels have to be passed over.
  ASSERT_EQ(::mkfifo((old / "mvd.pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((old / "runtime" / "bin" / "pipe").c_str(), 0600), 0);
  // The run goes on another thread because opening a FIFO for reading blocks until a writer
  // appears. Called directly, a regression would hang the whole test program instead of failing
  // after 60 seconds.
  auto running = std::async(std::launch::async, [&] { return run(); });
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Free the run, which waits on the FIFO, before failing.
    for (const fs::path& fifo : {old / "mvd.pipe", old / "runtime" / "bin" / "pipe"}) {
      // Opening for writing without blocking fails at once when nobody is reading, so this
      // clean-up cannot hang in turn. When the run is waiting on the pipe, the open releases it,
      // and closing straight away gives it end of file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    // The run uses the fixture's folders, so it must be over before the test leaves them to be
    // destroyed.
    running.wait();
    FAIL() << "the run waited on a FIFO";
  }
  const Result<void> done = running.get();
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(read_file(conf / "agent-presets.json"), "{}");
  EXPECT_EQ(read_file(install / "Runtime Local MVD" / "bin" / "llama-server"), "RT");
  // The status is taken of the entry itself, so a pipe or a dangling link at that place would be
  // noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(install / "Runtime Local MVD" / "bin" / "pipe")));
  EXPECT_EQ(pairs().find("mvd.pipe"), std::string::npos) << pairs();
  EXPECT_TRUE(is_installation_data_dir(install.path()));
}

// Ten files of 100 bytes are copied, and the fourth copy is spoiled. The first run must keep the
// three finished files and record where it stopped; the second must do just the remaining seven.
TEST_F(InstallationRun, AnInterruptedRunIsResumedWithoutCopyingAgain) {
  for (int i = 0; i < 10; ++i) write_file(old / "models" / ("m" + std::to_string(i) + ".gguf"), std::string(100, 'a' + i));
  const fs::path models = install / "Modèles";
  int copies = 0;
  // The hook runs once a temporary copy exists and before it is verified. Overwriting the fourth
  // one makes its check fail, and as the files go in name order that is m3.
  set_transfer_copy_hook([&](const TransferItem&, const fs::path& temporary) {
    if (++copies == 4) write_file(temporary, "broken");
  });
  auto first = run();
  ASSERT_FALSE(first.ok());
  const std::string message = "Transfert interrompu sur " + (models / "m3.gguf").string() +
                              " : La vérification d’une copie a échoué. Original conservé.";
  EXPECT_EQ(first.message(), message);
  // The state file keeps the count of finished files and the error text. Its phase is what lets
  // the next run know that it is resuming.
  EXPECT_EQ(state(), R"({"completed":3,"error":")" + message + R"(","phase":"interrompu","schema":1,"total":10})");
  EXPECT_FALSE(fs::exists(models / "m3.gguf"));
  EXPECT_FALSE(fs::exists(install / "stockage.mvd.ready.json"));

  // Modification times are kept in nanoseconds because a file written again with the same bytes
  // could not be told apart by its content.
  std::vector<std::int64_t> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(test::mtime_ns(models / ("m" + std::to_string(i) + ".gguf")));
  copies = 0;
  set_transfer_copy_hook([&](const TransferItem&, const fs::path&) { ++copies; });
  ASSERT_TRUE(run().ok());
  // m0 to m2 are already in place, so 10 - 3 = 7 copies remain, the spoiled m3 among them.
  EXPECT_EQ(copies, 7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::mtime_ns(models / ("m" + std::to_string(i) + ".gguf")), kept[i]) << i;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(read_file(models / ("m" + std::to_string(i) + ".gguf")), std::string(100, 'a' + i)) << i;
  // The first run left its spoiled temporary file behind; resuming must reuse or replace it and
  // leave none.
  EXPECT_FALSE(fs::exists(models / "m3.gguf.mvd-transfert"));
  EXPECT_EQ(state(), R"({"completed":10,"phase":"terminé","schema":1,"total":10})");
}

// A destination changed by hand goes to the backups only when the former
// run was cut short; otherwise the run stops without touching it.
TEST_F(InstallationRun, AChangedDestinationIsMovedAsideOnlyWhenResumed) {
  write_file(old / "notes.txt", "from the former folder");
  const fs::path backup = conf / "Sauvegardes de transfert" / "Configurations et sauvegardes" / "notes.txt";
  // None of these counts as a run cut short: no state file, a finished run, a state of another
  // schema, and text that is not JSON. In each case the file changed by hand has to stay.
  for (const char* previous : {"", R"({"schema":1,"phase":"terminé","completed":1,"total":1})",
                               R"({"schema":2,"phase":"copie","completed":0,"total":1})", "{copie"}) {
    SCOPED_TRACE(previous);
    write_file(conf / "notes.txt", "changed by hand");
    // The empty string means that no state file is written at all, which is not the same as an
    // empty one.
    if (*previous) write_file(install / "stockage.mvd.transfert.json", previous);
    auto done = run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "Transfert interrompu sur " + (conf / "notes.txt").string() +
                                  " : Un fichier différent existe déjà dans " + (conf / "notes.txt").string() +
                                  ". Aucun original n’a été supprimé.");
    EXPECT_EQ(read_file(conf / "notes.txt"), "changed by hand");
    // The refused run leaves a state of its own. Kept, it would make the next round look resumed,
    // and the changed file would be moved aside.
    fs::remove(install / "stockage.mvd.transfert.json");
  }
  for (const char* phase : {"copie", "interrompu"}) {
    SCOPED_TRACE(phase);
    // Once a round has succeeded, the ready file would make the following run return at once. In
    // the first round there is nothing to remove, which is not an error.
    fs::remove(install / "stockage.mvd.ready.json");
    write_file(conf / "notes.txt", std::string("changed by hand ") + phase);
    write_file(install / "stockage.mvd.transfert.json",
               std::string(R"({"schema":1,"completed":0,"total":1,"phase":")") + phase + "\"}");
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_file(conf / "notes.txt"), "from the former folder");
  }
  // The two rounds use different texts so that their backups can be told apart. The second finds
  // the name taken and gets the suffix .1, leaving the first backup intact.
  EXPECT_EQ(read_file(backup), "changed by hand copie");
  EXPECT_EQ(read_file(backup.string() + ".1"), "changed by hand interrompu");
}

TEST_F(InstallationRun, TheSpaceCheckKeepsAMarginAboveWhatIsStillToCopy) {
  write_file(old / "models" / "m.gguf", std::string(1000, 'm'));
  write_file(old / "privacy.json", "{}");
  // What is still to copy: 1000 bytes of the model plus the 2 bytes of "{}".
  const std::uint64_t needed = 1002;
  std::vector<fs::path> asked;
  auto free_space = [&](std::uint64_t bytes) {
    // The byte count is captured by value because the parameter is gone by the time the reader is
    // called, whereas asked is shared so that the test can see the questions put.
    platform::set_disk_free_reader([&asked, bytes](const fs::path& p) {
      asked.push_back(p);
      return std::optional<std::uint64_t>(bytes);
    });
  };
  // Room for the data plus 10 MiB is still refused, while 64 MiB more than the data is accepted
  // below. The required margin therefore lies above the first and not beyond the second.
  free_space(needed + 10 * 1024 * 1024);
  auto done = run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.message(), "Espace insuffisant pour transférer les données. Les originaux restent à leur emplacement.");
  EXPECT_EQ(folder_names(install.path()), std::vector<std::string>{"stockage.mvd.json"});

  free_space(needed + 64 * 1024 * 1024);
  ASSERT_TRUE(run().ok());

  // Everything in place: nothing to copy, no question asked.
  fs::remove(install / "stockage.mvd.ready.json");
  asked.clear();
  // With no free space reported, a check that was still made would be likely to fail the run; the
  // empty list then confirms that the reader was not consulted.
  free_space(0);
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(asked.empty());
}

// The former configuration is read after the files have been copied. A bad one therefore leaves
// the copies in place but no new configuration and no ready file, so a later start takes the work
// up again.
TEST_F(InstallationRun, AFormerConfigurationThatCannotBeUsedStopsAfterTheCopy) {
  write_file(old / "privacy.json", R"({"x":1})");
  // The first text is valid JSON but not an object, the second is cut off and cannot be parsed;
  // each has its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"[1,2]", "Configuration du stockage illisible. Originaux conservés."},
      {"{\"schema\":1,", "Ancienne configuration de stockage illisible. Originaux conservés."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    write_file(old / "storage-locations.json", text);
    auto done = run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), message);
    // In the second round this file is already there from the first, and its rewritten form has to
    // be accepted as the expected content.
    EXPECT_EQ(read_file(conf / "privacy.json"), "{\n  \"x\": 1\n}");
    EXPECT_FALSE(fs::exists(conf / "storage-locations.json"));
    EXPECT_FALSE(fs::exists(install / "stockage.mvd.ready.json"));
  }
}

// The program was installed into its former data folder: its own entries
// stay, anything else of it is brought into the layout.
TEST_F(InstallationRun, AFormerDataFolderThatIsTheInstallationItself) {
  // The program's entry is recognised by the name of the running executable, here the test binary,
  // so the file laid down must bear that name.
  const std::string program = platform::executable_path()->filename().string();
  write_file(install / program, "program");
  write_file(install / "mirvalde.exe", "exe");
  write_file(install / "resources" / "r.txt", "r");
  write_file(install / "Journaux" / "app.log", "log");
  write_file(install / "stockage.mvd.erreur.txt", "last error");
  write_file(install / "notes" / "n.txt", "n");
  // Called directly because the installation is passed as its own former folder, which run() does
  // not do. A snapshot would not fit either, since this folder is meant to change.
  auto done = organise_installation_storage(install.path(), install.path(), std::nullopt);
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(read_file(conf / "stockage.mvd.erreur.txt"), "last error");
  EXPECT_EQ(read_file(conf / "notes" / "n.txt"), "n");
  // The full listing shows what was left out: the program files, the resources, the journal folder
  // and the marker do not appear among the configuration files.
  EXPECT_EQ(folder_names(conf), (std::vector<std::string>{"notes", "stockage.mvd.erreur.txt", "storage-locations.json",
                                                     "storage-migration-paths.json"}));
  EXPECT_EQ(folder_names(install / "Journaux"), std::vector<std::string>{"app.log"});
  EXPECT_EQ(read_file(install / program), "program");
  // The error text is copied into the configuration folder and also stays where it was.
  EXPECT_EQ(read_file(install / "stockage.mvd.erreur.txt"), "last error");
}

// The contents of the inner folder land directly in the interface folder, without the inner
// folder's own name. It must not be taken a second time as an ordinary entry of the former data
// folder.
TEST_F(InstallationRun, TheWebViewsDataGoesToTheInterfaceFolder) {
  write_file(old / "local.mirvalde.app" / "localstorage" / "mvd_localhost_0.localstorage", "stored");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read_file(install / "Cache et téléchargements temporaires" / "Interface" / "localstorage" /
                      "mvd_localhost_0.localstorage"),
            "stored");
  EXPECT_FALSE(fs::exists(conf / "local.mirvalde.app"));
  // This transfer is not recorded among the path pairs, unlike the entries of the data folder.
  EXPECT_EQ(pairs(), "[]");
}

// A former model folder that holds the installation (a home folder) brings
// its files, not the installation into itself.
TEST_F(InstallationRun, AModelFolderHoldingTheInstallationIsNotCopiedIntoIt) {
  TempDir home;
  const fs::path inside = home / "apps" / "inst";
  write_file(inside / "stockage.mvd.json", R"({"schema":1})");
  // If the installation were copied along with its parent folder, this file would turn up below
  // apps/inst in the models folder.
  write_file(inside / "m.gguf", "inside");
  write_file(home / "top.gguf", "top");
  write_file(home / "apps" / "other.txt", "other");
  // Naming the home folder as preferred model folder makes it the first one, so its contents go
  // straight into the models folder.
  write_file(old / "storage-locations.json", R"({"schema":1,"model_preferred":")" + home.path().string() + "\"}");
  auto done = organise_installation_storage(inside, old, std::nullopt);
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(read_file(inside / "Modèles" / "top.gguf"), "top");
  EXPECT_EQ(read_file(inside / "Modèles" / "apps" / "other.txt"), "other");
  // The listings at both levels prove the exclusion: apps is brought over with other.txt, but
  // without the inst folder beside it.
  EXPECT_EQ(folder_names(inside / "Modèles"), (std::vector<std::string>{"apps", "top.gguf"}));
  EXPECT_EQ(folder_names(inside / "Modèles" / "apps"), std::vector<std::string>{"other.txt"});
}

// The check as start-up runs it, from a program beside its own marker.
TEST(InstallationStorage, TheProgramsOwnFolderIsChecked) {
  // Runs the program with home as its LOCALAPPDATA, hands back its output through out and returns
  // its exit code. A timeout or death by signal gives -1, which cannot be mistaken for the
  // expected 0 or 1.
  auto run = [](const fs::path& program, const fs::path& home, std::string& out) {
    test::ChildProcess child({program.string(), "resolve-storage"},
                             {{"MVD_DATA_DIR", std::nullopt}, {"LOCALAPPDATA", home.string()}});
    EXPECT_TRUE(child.started());
    out = child.read_all(std::chrono::seconds(10));
    auto status = child.wait(std::chrono::seconds(10));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  TempDir install, home;
  // The program is copied into the installation because the folder it checks is the one it is
  // started from.
  const fs::path program = install / "mvd_store_child";
  fs::copy_file(MVD_STORE_CHILD, program);
  fs::permissions(program, fs::perms::owner_all);
  std::string out;

  // No marker, or a folder of that name: nothing is touched.
  EXPECT_EQ(run(program, home.path(), out), 0);
  EXPECT_EQ(out, "ok");
  // A directory bearing the marker's name must count as no marker, so the result is the same as
  // without one.
  fs::create_directory(install / "stockage.mvd.json");
  EXPECT_EQ(run(program, home.path(), out), 0);
  EXPECT_EQ(folder_names(install.path()), (std::vector<std::string>{"mvd_store_child", "stockage.mvd.json"}));
  // The directory has to go first, as a file of that name cannot be written while it is there.
  fs::remove(install / "stockage.mvd.json");

  write_file(install / "stockage.mvd.json", R"({"schema":2})");
  // A refusal reaches the caller as exit code 1 with the message as the whole output; success
  // gives 0 and "ok".
  EXPECT_EQ(run(program, home.path(), out), 1);
  EXPECT_EQ(out, "Organisation du stockage non reconnue. Données conservées.");

  write_file(install / "stockage.mvd.json", R"({"schema":1})");
  write_file(home / "Mirvalde" / "profiles.json", R"({"a":1})");
  write_file(home / "Mirvalde" / "local.mirvalde.app" / "storage" / "page.db", "page");
  fs::create_symlink(home / "Mirvalde" / "profiles.json", home / "Mirvalde" / "link.json");
  EXPECT_EQ(run(program, home.path(), out), 1);
  EXPECT_EQ(out, "Un lien ou une jonction empêche le transfert automatique. Les données originales sont conservées.");
  // No state file means that the refusal came before the transfer began, so the next run starts
  // afresh and not as a resumed one.
  EXPECT_FALSE(fs::exists(install / "stockage.mvd.transfert.json"));

  // The former data folder under LOCALAPPDATA, and the web view's data in it.
  fs::remove(home / "Mirvalde" / "link.json");
  EXPECT_EQ(run(program, home.path(), out), 0);
  EXPECT_TRUE(is_installation_data_dir(install.path()));
  EXPECT_EQ(read_file(install / "Configurations et sauvegardes" / "profiles.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(read_file(install / "Cache et téléchargements temporaires" / "Interface" / "storage" / "page.db"), "page");
  // The source keeps its compact text although the copy was reformatted.
  EXPECT_EQ(read_file(home / "Mirvalde" / "profiles.json"), R"({"a":1})");
}

}  // namespace
}  // namespace mvd
