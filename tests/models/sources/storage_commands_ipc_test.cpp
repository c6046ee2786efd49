// The migration and projector commands through the real dispatcher (the
// mvd-ipc tool), from a fresh user's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Each test has its own data folder and its own tool process, started by the first request, so no
// state passes from one test to the next.
class StorageCommandsIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool inherits these when it starts, so they come before the first request. With the
    // companions variable unset, the pairs are written under the data folder, where the projector
    // test looks for them.
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .unset("MVD_MODEL_COMPANIONS_FILE");
  }
  std::string ask(const std::string& cmd, const std::string& args = "") {
    if (!tool) tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    const std::string line = R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? "" : R"(,"args":)" + args) + "}";
    return tool->ask(line, 30000).value_or("<no answer>");
  }
  std::string gguf(const std::string& name) {
    // A small GGUF with a single metadata entry is enough for the projector command to take the
    // file as a model.
    test::write_file(dir / name, test::GgufBuilder().add_string("general.architecture", "llama").bytes());
    return (dir / name).string();
  }
  test::TempDir dir;
  test::ScopedEnv env;
  // Destroyed first, as the last member: the tool is gone before its environment is restored and
  // its folder removed.
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(StorageCommandsIpc, MigrationStatusAndCancel) {
  const std::string idle =
      R"({"id":1,"ok":true,"value":{"active":false,"phase":"","completed":0,"total":0,"detail":""}})";
  EXPECT_EQ(ask("storage_migration_status"), idle);
  EXPECT_EQ(ask("storage_migration_cancel"), idle);
  // An argument the command does not know is ignored rather than refused.
  EXPECT_EQ(ask("storage_migration_status", R"({"x":1})"), idle);
}

TEST_F(StorageCommandsIpc, ProjectorAssociation) {
  const std::string model = gguf("model.gguf");
  const std::string projector = gguf("mmproj.gguf");
  // The extension is right and the content is not, so the refusal below rests on what the file
  // holds.
  test::write_file(dir / "notes.gguf", "not a model");
  EXPECT_EQ(
      ask("model_projector_associate", R"({"modelPath":")" + model + R"(","projectorPath":")" + projector + R"("})"),
      R"({"id":1,"ok":true,"value":null})");
  // The answer is only null, so the saved file is read to see that the projector was recorded.
  EXPECT_NE(test::read_file(dir / "data" / "model-companions.json").find(projector), std::string::npos);
  EXPECT_EQ(ask("model_projector_associate",
                R"({"modelPath":")" + model + R"(","projectorPath":")" + (dir / "notes.gguf").string() + R"("})"),
            R"({"id":1,"ok":false,"error":"Identifiant de modèle refusé."})");
  // The wording of the error is left open, but it must name the missing argument.
  const std::string missing = ask("model_projector_associate", R"({"modelPath":")" + model + R"("})");
  EXPECT_NE(missing.find(R"("ok":false)"), std::string::npos) << missing;
  EXPECT_NE(missing.find("projectorPath"), std::string::npos) << missing;
}

// A prepared installation folder as the data folder hands the page the
// pairs it wrote, in file order; anything else is no pairs at all.
TEST_F(StorageCommandsIpc, MigrationPathsOfAPreparedFolder) {
  const fs::path data = dir / "data";
  const fs::path pairs_file = data / "Configurations et sauvegardes" / "storage-migration-paths.json";
  const std::string none = R"({"id":1,"ok":true,"value":[]})";
  // Out of alphabetical order on purpose of the check: "/old/z" comes before "/old/a b", so a
  // sorted answer would fail.
  const std::string two = R"([["/old/z","/inst/Modèles"],["/old/a b","/inst/Journaux"]])";

  // A plain data folder: its own file is not read.
  test::write_file(data / "storage-migration-paths.json", two);
  // The pairs are in their proper place now, but without the two marker files the folder is still
  // a plain one and the list is empty.
  test::write_file(pairs_file, two);
  EXPECT_EQ(ask("storage_migration_paths"), none);

  // With both markers written, the same running tool returns the pairs: the folder is looked at
  // again on each request.
  test::write_file(data / "stockage.mvd.json", R"({"schema":1})");
  test::write_file(data / "stockage.mvd.ready.json", R"({"schema":1})");
  EXPECT_EQ(ask("storage_migration_paths"), R"({"id":1,"ok":true,"value":)" + two + "}");
  // Blanks and line feeds around the array are accepted; the list is simply empty.
  test::write_file(pairs_file, " \n[]\n");
  EXPECT_EQ(ask("storage_migration_paths"), none);

  // An object, text after the array, three members, a number, a string in place of a pair, a
  // cut-off array and an empty file: each gives an empty list and not an error.
  for (const char* malformed : {"{}", R"([["/a","/b"]] x)", R"([["/a","/b","/c"]])", R"([["/a",1]])", R"(["/a"])",
                                "[[", ""}) {
    test::write_file(pairs_file, malformed);
    EXPECT_EQ(ask("storage_migration_paths"), none) << malformed;
  }
  // A missing file counts as no pairs too, even in a prepared folder.
  fs::remove(pairs_file);
  EXPECT_EQ(ask("storage_migration_paths"), none);
}

}  // namespace
}  // namespace mvd
