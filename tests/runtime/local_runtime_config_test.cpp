// The runtime settings file: where it is, what reads, backups, the saved
// form, and the status built from the registry.
#include <fcntl.h>
#include <unistd.h>

#include "platform/save_choices.hpp"
#include "records/codec/codec.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/runtime_commands.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

// Captures what is written to the error stream during one scope.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so writes that go round stdio are caught as well. The flush
  // comes first, or text buffered earlier would land in the capture.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  // Ends the capture and must be called once: it puts the real error stream back, closes both the
  // saved descriptor and the file, and returns the text. The flush has to come while descriptor 2
  // still leads to the file.
  std::string text() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Descriptor 2 shared its offset with the file, so the position is at the end after the
    // writes.
    std::rewind(file_);
    std::string out;
    // An int, because a char could not tell the byte 0xFF from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    std::fclose(file_);
    return out;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

TEST_F(RuntimeTest, ConfigPathFollowsTheOverrideThenTheUserDataHome) {
  EXPECT_EQ(local_runtime_config_path(), data / "localappdata" / "Mirvalde" / "local-runtime.json")
      << "an ordinary MVD_DATA_DIR does not move the file";
  // An override of spaces counts as none, so the path under the user data home stays.
  env.set("MVD_LOCAL_RUNTIME_FILE", "   ");
  EXPECT_EQ(local_runtime_config_path(), data / "localappdata" / "Mirvalde" / "local-runtime.json");
  // White space around the override is trimmed, and a relative path is given back relative.
  env.set("MVD_LOCAL_RUNTIME_FILE", "  rel/dir/rt.json \n");
  EXPECT_EQ(local_runtime_config_path(), std::filesystem::path("rel/dir/rt.json"));
  // These bytes are not UTF-8, and such an override is passed over like a blank one.
  env.set("MVD_LOCAL_RUNTIME_FILE", "\xff\xfe");
  EXPECT_EQ(local_runtime_config_path(), data / "localappdata" / "Mirvalde" / "local-runtime.json");
}

TEST_F(RuntimeTest, ReadingRulesDecideWhichFilesCount) {
  const auto path = data / "rt.json";
  struct Case {
    std::string text;
    bool reads;
    LocalRuntimeConfig expect;
  };
  // The values stand in the order of the fields, which is also the order of the array form:
  // executable, model file, developer override, backend, GPU layers, try anyway.
  LocalRuntimeConfig full{"/x/server", "/m/a.gguf", true, "cpu", 12u, true};
  // Missing keys take their defaults and unknown keys are skipped. Null is accepted for
  // gpu_layers, which is optional, but not for executable. 4294967296 is one more than 32 unsigned
  // bits hold. An array may be shorter than six values, as with the lone executable, but not
  // longer. A repeated key, trailing text or a byte-order mark refuses the file.
  const Case cases[] = {
      {"{}", true, {}},
      {R"({"model_file":"/m/a.gguf","unknown":[1,{"x":null}]})", true, {"", "/m/a.gguf", false, "", {}, false}},
      {R"({"gpu_layers":null})", true, {}},
      {R"(["/x/server","/m/a.gguf",true,"cpu",12,true])", true, full},
      {R"(["/x/server"])", true, {"/x/server", "", false, "", {}, false}},
      {"{}  \n", true, {}},
      {R"({"gpu_layers":-1})", false, {}},
      {R"({"gpu_layers":4294967296})", false, {}},
      {R"({"executable":null})", false, {}},
      {R"({"backend":"cpu","backend":"amd"})", false, {}},
      {R"({} x)", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
      {R"(["a","b",false,"",null,false,7])", false, {}},
  };
  // Each text is read twice: by the codec, which reports a refusal, and from the file by load,
  // which turns the refusal into the defaults.
  for (const auto& c : cases) {
    test::write_file(path, c.text);
    auto read = codec::from_text<LocalRuntimeConfig>(c.text);
    EXPECT_EQ(read.ok(), c.reads) << c.text;
    if (c.reads && read.ok()) {
      EXPECT_EQ(*read, c.expect) << c.text;
      EXPECT_EQ(LocalRuntimeConfig::load(path), c.expect) << c.text;
    } else {
      EXPECT_EQ(LocalRuntimeConfig::load(path), LocalRuntimeConfig{}) << c.text;
    }
  }
}

TEST_F(RuntimeTest, LoadFallsBackToTheNewestGoodBackupAndSaysSo) {
  const auto path = data / "rt.json";
  // The main file does not exist, and the two backups differ in their backend, so the loaded value
  // tells which one was taken: .bak is the newest, .bak.2 is older.
  test::write_file(path.string() + ".bak", R"({"backend":"amd"})");
  test::write_file(path.string() + ".bak.2", R"({"backend":"cpu"})");
  StderrCapture err;
  const auto loaded = LocalRuntimeConfig::load(path);
  EXPECT_EQ(err.text(), "State recovered from backup: " + path.string() + "\nmirvalde: Le fichier des réglages du runtime "
                        "local est introuvable : " + path.string() + ". Sa copie de secours la plus récente a été "
                        "chargée à sa place : " + path.string() + ".bak.\n");
  EXPECT_EQ(loaded.backend, "amd");
  EXPECT_FALSE(std::filesystem::exists(path)) << "the main file is not recreated";

  // Now the main file and both backups are damaged, so load has nothing to fall back to and gives
  // the defaults, as it does for no path at all.
  test::write_file(path, "{broken");
  test::write_file(path.string() + ".bak", "nope");
  test::write_file(path.string() + ".bak.2", "nope");
  EXPECT_EQ(LocalRuntimeConfig::load(path), LocalRuntimeConfig{});
  EXPECT_EQ(LocalRuntimeConfig::load(std::nullopt), LocalRuntimeConfig{});
  // Nothing readable but something there: a save is refused and writes nothing.
  EXPECT_EQ(json_save_local_runtime_config(path, LocalRuntimeConfig{}).message(),
            "Saved data is unreadable; refusing to overwrite it with defaults. Ce fichier et ses copies de secours sont "
            "endommagés. Ils sont conservés tels quels à leur place : " + path.string() + ". Rien n’y a été écrit.");
  EXPECT_EQ(test::read_file(path), "{broken");
}

TEST_F(RuntimeTest, SaveWritesTheSixKeysIndentedAndKeepsThePreviousAsBackup) {
  const auto path = data / "rt.json";
  // An unset layer count must still be written, as null, and the defaults are spelled out too, so
  // the file holds all six keys.
  LocalRuntimeConfig c{"/x/server", "/m/a.gguf", false, "", std::nullopt, false};
  ASSERT_TRUE(json_save_local_runtime_config(path, c).ok());
  EXPECT_EQ(test::read_file(path),
            "{\n  \"executable\": \"/x/server\",\n  \"model_file\": \"/m/a.gguf\",\n  \"developer_override\": false,\n"
            "  \"backend\": \"\",\n  \"gpu_layers\": null,\n  \"try_anyway\": false\n}");
  // The second save moves the first form to .bak: the main file then reads 7 layers, while the
  // backup still has none.
  c.gpu_layers = 7;
  ASSERT_TRUE(json_save_local_runtime_config(path, c).ok());
  EXPECT_EQ(LocalRuntimeConfig::load(path).gpu_layers, 7u);
  EXPECT_EQ(LocalRuntimeConfig::load(path.string() + ".bak").gpu_layers, std::nullopt);
}

TEST_F(RuntimeTest, StatusChoosesTheConfiguredModelThenAnyLoadedOne) {
  LocalRuntimeConfig config;
  // With an empty registry and no configured model the phase is stopped and the text fields are
  // empty, not left out.
  auto s = local_runtime_status_of(config);
  EXPECT_EQ(codec::to_compact(s),
            R"({"phase":"stopped","detail":"","endpoint":"","executable":"","model_file":"","component":"missing","developer_override":false})");

  const auto a = (data / "a.gguf").string(), b = (data / "b.gguf").string();
  add_instance(b, InstanceState::available, "inst-b", 41002);
  // The spaces matter twice: the model is compared without them, as the match with a's instance
  // below shows, yet the status repeats the setting as it was written.
  config.model_file = "  " + a + " ";
  s = local_runtime_status_of(config);
  EXPECT_EQ(s.phase, "available") << "another model's instance stands in";
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:41002/v1");
  EXPECT_EQ(s.model_file, "  " + a + " ") << "copied untrimmed";

  // The configured model's own instance wins although it is still starting and the other one is
  // available: the endpoint goes from port 41002 to 41003.
  const auto ia = add_instance(a, InstanceState::starting, "inst-a", 41003);
  s = local_runtime_status_of(config);
  EXPECT_EQ(s.phase, "starting");
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:41003/v1");
  // The comparison is exact: the same path written differently does not match.
  config.model_file = data.path().string() + "/./a.gguf";
  EXPECT_EQ(local_runtime_status_of(config).endpoint, "http://127.0.0.1:41002/v1");

  // Once its process is gone, a's entry reads crashed and no longer counts, so the status goes
  // back to b on port 41002 even though a is configured.
  kill_entry(ia);
  config.model_file = a;
  s = local_runtime_status_of(config);
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:41002/v1");
  EXPECT_EQ(seen(ia).state, InstanceState::crashed);
}

TEST_F(RuntimeTest, StatusReportsTheManagedRuntimeComponent) {
  std::filesystem::create_directories(data / "rt");
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
  // The folder exists but holds no manifest, which reads as missing.
  EXPECT_EQ(local_runtime_status_of({}).component, "missing");
  // An empty object is no valid manifest, but no validation has run on this folder, and until then
  // the presence of the file is enough for "available".
  data.write("rt/runtime-manifest.json", "{}");
  EXPECT_EQ(local_runtime_status_of({}).component, "available");
}

TEST_F(RuntimeTest, RoleListingGivesOnlyAnAvailableLoopbackEndpoint) {
  const auto a = (data / "a.gguf").string();
  EXPECT_EQ(local_runtime_role_listing(), std::nullopt);
  const auto i = add_instance(a, InstanceState::starting, "inst-a", 41004);
  EXPECT_EQ(local_runtime_role_listing(), std::nullopt) << "starting is not available";
  {
    auto reg = lock_instance_registry();
    // State and endpoint change under one lock. The slash at the end of the endpoint is there to
    // be dropped: the listing gives the address without it.
    reg.entries()[i].state = InstanceState::available;
    reg.entries()[i].endpoint = "http://127.0.0.1:41004/v1/";
  }
  EXPECT_EQ(local_runtime_role_listing(), "http://127.0.0.1:41004/v1");
  EXPECT_EQ(local_runtime_status_current(), "available");
  {
    auto reg = lock_instance_registry();
    // The instance is still available and on the same port, but a host written as localhost is not
    // listed, unlike 127.0.0.1.
    reg.entries()[i].endpoint = "http://localhost:41004/v1";
  }
  EXPECT_EQ(local_runtime_role_listing(), std::nullopt);
}

TEST_F(RuntimeTest, SaveCommandTrimsAndRefusesLineBreaksInside) {
  const auto path = *local_runtime_config_path();
  platform::remember_open_choice("/x/server");  // as the user's pick in the chooser
  // White space at either end is trimmed, the line break after the model path included, so this
  // save is accepted with the bare paths.
  auto s = local_runtime_save_body(" /x/server ", "/m/a.gguf\n", true);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->model_file, "/m/a.gguf");
  EXPECT_EQ(LocalRuntimeConfig::load(path), (LocalRuntimeConfig{"/x/server", "/m/a.gguf", true, "", {}, false}));
  // Compared again at the end, to show that the refused saves leave the file as it was.
  const std::string before = test::read_file(path);
  EXPECT_EQ(local_runtime_save_body("", "/m/a\n.gguf", false).message(), "Le chemin indiqué n’est pas un fichier.");
  // The length of 10 is given because a plain literal would end at the zero byte and become the
  // acceptable-looking "/m/a".
  EXPECT_EQ(local_runtime_save_body("", std::string("/m/a\0.gguf", 10), false).message(),
            "Le chemin indiqué n’est pas un fichier.");
  EXPECT_EQ(test::read_file(path), before);
}

TEST_F(RuntimeTest, BackendChoiceStoresOnlyKnownWordsAndCapsLayers) {
  const auto path = *local_runtime_config_path();
  // A model is saved first, so that the backend choice can be seen to leave the other settings
  // alone.
  ASSERT_TRUE(local_runtime_save_body("", "/m/a.gguf", false).ok());
  // The word is trimmed before it is compared, and the layer count is cut to 64, so 100 is stored
  // as 64 and not refused.
  ASSERT_TRUE(local_backend_choose_body("  cpu ", 100u, true).ok());
  auto c = LocalRuntimeConfig::load(path);
  EXPECT_EQ(c.backend, "cpu");
  EXPECT_EQ(c.gpu_layers, 64u);
  EXPECT_TRUE(c.try_anyway);
  EXPECT_EQ(c.model_file, "/m/a.gguf");
  // An empty backend is a valid choice. Zero layers is stored as 0, which is different from the
  // unset count written further down.
  ASSERT_TRUE(local_backend_choose_body("", 0u, false).ok());
  c = LocalRuntimeConfig::load(path);
  EXPECT_EQ(c.backend, "");
  EXPECT_EQ(c.gpu_layers, 0u);
  ASSERT_TRUE(local_backend_choose_body("amd", std::nullopt, false).ok());
  EXPECT_EQ(LocalRuntimeConfig::load(path).gpu_layers, std::nullopt);
  const std::string before = test::read_file(path);
  // Words are compared exactly, so "CPU" fails where "cpu" passes. "vulkan" and "cuda" are refused
  // too, and none of these attempts may change the file.
  for (const char* bad : {"CPU", "vulkan", "cuda", "gpu"})
    EXPECT_EQ(local_backend_choose_body(bad, 1u, false).message(),
              "Cette variante de runtime n’est pas dans le paquet MVD.")
        << bad;
  EXPECT_EQ(test::read_file(path), before);
}

TEST_F(RuntimeTest, SaveFailsWithTheErrorTextWhenTheFolderCannotBeMade) {
  // A plain file stands where the settings folder should be, so the folder cannot be made and the
  // system answers "Not a directory".
  data.write("blocker", "a file where a folder should be");
  env.set("MVD_LOCAL_RUNTIME_FILE", (data / "blocker" / "rt.json").string());
  // What could not be saved and why, never a bare "Erreur".
  const std::string refused = "Impossible d'enregistrer les réglages du runtime local : un fichier occupe la place d’un "
                              "dossier sur le chemin de " + (data / "blocker").string() +
                              ". Les fichiers existants sont conservés.\nDétails techniques : Not a directory";
  // Both commands save to the same file and have to give the same full message, which names the
  // blocking path and not the settings file.
  EXPECT_EQ(local_runtime_save_body("", "/m/a.gguf", false).message(), refused);
  EXPECT_EQ(local_backend_choose_body("cpu", std::nullopt, false).message(), refused);
}

}  // namespace
}  // namespace mvd
