// Vision projector bindings on real files: which files pass the check, the
// association's file (atomic, one binding per model text), its location,
// the lookup the launcher makes, and the launcher's command line for a bound
// model.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "models/storage/projector_bindings.hpp"
#include "runtime/server_args.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
// One text serves both a file that fails the check and a projector that is the model itself, so
// the message does not tell which rule refused.
constexpr const char* kRefused = "Identifiant de modèle refusé.";

// Gives each test a data folder of its own and two small GGUF files, a model and a projector.
// Associating writes the companions file and looking up reads it, so a test can plant or inspect
// that file between the calls.
class ProjectorBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .unset("MVD_MODEL_COMPANIONS_FILE");
    model = gguf("model.gguf");
    projector = gguf("mmproj.gguf");
  }
  std::string gguf(const std::string& name) {
    const fs::path p = dir / name;
    test::write_file(p, test::GgufBuilder().add_string("general.architecture", "llama").bytes());
    return p.string();
  }
  fs::path companions() const { return dir / "data" / "model-companions.json"; }

  // Members are destroyed in reverse order, so the environment is restored before the folder it
  // points to is removed.
  test::TempDir dir;
  test::ScopedEnv env;
  std::string model, projector;
};

TEST_F(ProjectorBindings, TheFileCheck) {
  // Only the first four bytes are GGUF and the rest is no valid header, yet this file is accepted:
  // the check looks at the extension and the magic, not at the structure.
  test::write_file(dir / "upper.GGUF", "GGUFrest");
  test::write_file(dir / "x.gguf.part", "GGUFrest");
  test::write_file(dir / "noext", "GGUFrest");
  // A name that is only .gguf has no extension by the rules of std::filesystem; all of it is the
  // stem.
  test::write_file(dir / ".gguf", "GGUFrest");
  test::write_file(dir / "short.gguf", "GGU");
  test::write_file(dir / "lower.gguf", "ggufrest");
  test::write_file(dir / "other.gguf", "PK\x03\x04");
  fs::create_directories(dir / "folder.gguf");
  // Opening a pipe for reading normally blocks until a writer comes, so this row also shows that
  // the check returns at all.
  ASSERT_EQ(::mkfifo((dir / "fifo.gguf").c_str(), 0600), 0);
  const struct {
    std::string text;
    bool accepted;
  } rows[] = {
      {"", false},
      {"   ", false},
      {(dir / "folder.gguf").string(), false},
      {(dir / "missing.gguf").string(), false},
      {(dir / "upper.GGUF").string(), true},
      {"  " + (dir / "upper.GGUF").string() + "\t", true},
      {(dir / "x.gguf.part").string(), false},
      {(dir / "noext").string(), false},
      {(dir / ".gguf").string(), false},
      {(dir / "short.gguf").string(), false},
      {(dir / "lower.gguf").string(), false},
      {(dir / "other.gguf").string(), false},
      {(dir / "fifo.gguf").string(), false},
      {(dir / "upper.GGUF").string() + std::string("\0x", 2), false},
      {model, true},
  };
  for (const auto& row : rows) {
    const auto r = models::check_projector_file(row.text);
    if (row.accepted) {
      ASSERT_TRUE(r.ok()) << row.text;
      // The result is the given text without its surrounding white space, not a canonical path.
      EXPECT_EQ(r->string(), std::string(trim_unicode_space(row.text)));
    } else {
      ASSERT_FALSE(r.ok()) << row.text;
      EXPECT_EQ(r.message(), kRefused) << row.text;
    }
  }
}

TEST_F(ProjectorBindings, AssociatingKeepsOneBindingPerModelText) {
  const std::string second = gguf("mmproj-2.gguf");
  const std::string other = gguf("other.gguf");
  // The spaces are trimmed before storing, which is why the third call, with the bare path,
  // replaces this binding instead of adding another.
  ASSERT_TRUE(models::model_projector_associate(" " + model + " ", projector).ok());
  ASSERT_TRUE(models::model_projector_associate(other, projector).ok());
  ASSERT_TRUE(models::model_projector_associate(model, second).ok());
  // Replacing drops the old entry and appends the new one, so the model bound first now comes
  // after the other.
  EXPECT_EQ(test::read_file(companions()), "{\n  \"projectors\": [\n    {\n      \"model_path\": \"" + other +
                                                "\",\n      \"projector_path\": \"" + projector +
                                                "\"\n    },\n    {\n      \"model_path\": \"" + model +
                                                "\",\n      \"projector_path\": \"" + second + "\"\n    }\n  ]\n}");
  EXPECT_EQ(models::projector_for_model(model), second);
  EXPECT_EQ(models::projector_for_model(other), projector);
  EXPECT_EQ(models::projector_for_model(" " + model), std::nullopt) << "the text must match byte for byte";
  // The same file under another spelling is refused.
  const std::string doubled = (dir.path().string() + "//./model.gguf");
  const auto same = models::model_projector_associate(model, doubled);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.message(), kRefused);
  EXPECT_FALSE(models::model_projector_associate(model, dir.path().string() + "/notes.txt").ok());
}

TEST_F(ProjectorBindings, LexicalSamePath) {
  // Repeated slashes, single dots and a trailing slash are ignored. A double dot is not resolved,
  // since through a link /m/y/../x.gguf may be another file than /m/x.gguf.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"/m/x.gguf", "/m//./x.gguf", true},
      {"/m/x.gguf", "/m/x.gguf/", true},
      {"/m/x.gguf", "/M/x.gguf", false},
      {"/m/x.gguf", "m/x.gguf", false},
      {"/m/x.gguf", "/m/y/../x.gguf", false},
  };
  for (const auto& row : rows) EXPECT_EQ(models::same_path_lexically(row.a, row.b), row.same) << row.a << " " << row.b;
}

TEST_F(ProjectorBindings, WhereTheFileLies) {
  // An override of white space alone counts as unset.
  env.set("MVD_MODEL_COMPANIONS_FILE", "   ");
  EXPECT_EQ(models::model_companions_file_path(), companions());
  // The override is trimmed, and its missing parent folder is made by the association.
  env.set("MVD_MODEL_COMPANIONS_FILE", " " + (dir / "elsewhere" / "c.json").string() + " ");
  ASSERT_TRUE(models::model_projector_associate(model, projector).ok());
  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere" / "c.json"));
  EXPECT_FALSE(fs::exists(companions()));
  EXPECT_EQ(models::projector_for_model(model), projector);
}

TEST_F(ProjectorBindings, AnInvalidFileIsNeitherUsedNorReplaced) {
  // The three texts are cut JSON, an entry without its projector, and a repeated member; each
  // makes the whole file invalid instead of counting as no bindings.
  for (const std::string text : {std::string("{"), std::string(R"({"projectors":[{"model_path":"a"}]})"),
                                 std::string(R"({"projectors":[],"projectors":[]})")}) {
    test::write_file(companions(), text);
    const auto r = models::model_projector_associate(model, projector);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), "Échec. Le fichier des projecteurs associés aux modèles est endommagé. Il est conservé tel "
                           "quel à sa place : " + companions().string() + ". Rien n’y a été écrit.")
        << text;
    EXPECT_EQ(test::read_file(companions()), text);
    EXPECT_EQ(models::projector_for_model(model), std::nullopt) << text;
  }
  // Unknown members are read, and gone after the next association.
  test::write_file(companions(), R"({"v":1,"projectors":[{"model_path":"a","projector_path":"b","x":2}]})");
  ASSERT_TRUE(models::model_projector_associate(model, projector).ok());
  EXPECT_EQ(test::read_file(companions()).find("\"x\""), std::string::npos);
  EXPECT_NE(test::read_file(companions()).find("\"model_path\": \"a\""), std::string::npos);
}

// An association in a child whose files may not grow past 4 KiB fails,
// saying why, and every earlier binding still reads.
TEST_F(ProjectorBindings, AWriteCutShortKeepsEveryBinding) {
  std::string text = R"({"projectors":[)";
  // Sixty entries make 4086 bytes of compact text, ten under the child's limit. Written again with
  // indentation and one more binding, the file must exceed 4096 bytes.
  for (int i = 0; i < 60; ++i)
    text += std::string(i ? "," : "") + R"({"model_path":"/m/model-)" + std::to_string(i) +
            R"(.gguf","projector_path":"/m/mmproj.gguf"})";
  text += "]}";
  test::write_file(companions(), text);
  // The size limit holds for a whole process and cannot be raised again without privilege, so it
  // is set in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG, the "File too large" expected
    // below, instead of killing the child.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The outcome travels as the exit code: 0 for an unexpected success, 3 for the right message,
    // 4 for another one. _exit skips the destructors, so the child does not delete the folder the
    // parent still reads.
    const auto r = models::model_projector_associate(model, projector);
    const std::string said = "Échec. Impossible d'enregistrer les projecteurs associés aux modèles. Les fichiers "
                             "existants sont conservés.\nDétails techniques : File too large";
    ::_exit(r.ok() ? 0 : (r.message() == said ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(test::read_file(companions()), text);
}

TEST_F(ProjectorBindings, ARemovedProjectorIsNotGiven) {
  ASSERT_TRUE(models::model_projector_associate(model, projector).ok());
  // The binding stays in the file; the lookup itself must notice that the projector is gone.
  fs::remove(projector);
  EXPECT_EQ(models::projector_for_model(model), std::nullopt);
}

TEST_F(ProjectorBindings, TheLauncherPassesTheBoundProjector) {
  using Args = std::vector<std::string>;
  // Taken before any binding exists, this is the base line that the projector's two arguments are
  // later appended to.
  EXPECT_EQ(build_server_args(model, 8080), (Args{"-m", model, "--host", "127.0.0.1", "--port", "8080"}));
  ASSERT_TRUE(models::model_projector_associate(model, projector).ok());
  EXPECT_EQ(build_server_args(model, 8080),
            (Args{"-m", model, "--host", "127.0.0.1", "--port", "8080", "--mmproj", projector}));
}

}  // namespace
}  // namespace mvd
