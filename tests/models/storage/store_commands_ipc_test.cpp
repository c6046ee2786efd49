// The store's commands through the real dispatcher (the mvd-ipc tool) on a
// scratch store: listing, import, uninstall and partial file removal with
// their JSON and texts, and a model that a server started by the launcher
// serves (the scripted stand-in as llama-server) kept until it stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "store_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Builds a shell script that passes for llama-server. The two probe options print and exit.
// Otherwise it picks out the port and context size, writes the size to props.json and replaces
// itself with the HTTP peer, so the launched process is the server itself and no shell is left
// between. It reads help.txt, script.json and slots.json from its own folder, so a test must put
// them there. A start without --ctx-size would write invalid JSON, {"n_ctx":}.
std::string stand_in_server() {
  return std::string("#!/bin/sh\n"
                     "here=$(dirname \"$0\")\n"
                     "case \"$1\" in\n"
                     "  --help) cat \"$here/help.txt\"; exit 0;;\n"
                     "  --list-devices) echo 'Available devices:'; exit 0;;\n"
                     "esac\n"
                     "port=''; ctx=''\n"
                     "while [ $# -gt 0 ]; do\n"
                     "  case \"$1\" in --port) port=\"$2\"; shift;; --ctx-size) ctx=\"$2\"; shift;; esac\n"
                     "  shift\n"
                     "done\n"
                     "printf '{\"n_ctx\":%s}' \"$ctx\" > \"$here/props.json\"\n"
                     "exec '") +
         MVD_HTTP_PEER +
         "' --stand-in agent --port \"$port\" --until-killed --script \"$here/script.json\" "
         "--route /props \"$here/props.json\" --route /slots \"$here/slots.json\" < /dev/null\n";
}

// Fixture that talks to the real tool one line at a time. A test keeps the same process for all
// its commands, so a server started by one command is known to the next.
class StoreCommandsIpc : public test::StoreFixture {
 protected:
  std::string ask(const std::string& cmd, const std::string& args = "", int timeout_ms = 30000) {
    // Started on the first request, not in SetUp. A child's environment is fixed when it starts,
    // so a test must set its variables before its first ask.
    if (!tool) tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    // Arguments are spliced in as ready JSON, without escaping. Without them the line is, for
    // example, {"id":1,"cmd":"model_store_list"}.
    const std::string line = R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? "" : R"(,"args":)" + args) + "}";
    return tool->ask(line, timeout_ms).value_or("<no answer>");
  }
  // Both helpers build the complete expected line with the id 1 that ask sends. Their text is
  // inserted as it stands, so it must already be valid JSON content.
  static std::string ok(const std::string& value) { return R"({"id":1,"ok":true,"value":)" + value + "}"; }
  static std::string err(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + R"("})"; }
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(StoreCommandsIpc, ListImportDeleteAndRemoveAPart) {
  // The answers carry resolved paths. The parent is resolved because canonical fails on a path
  // that does not exist, and the root may not have been created yet.
  const std::string a = fs::canonical(fs::path(root_a()).parent_path()).string() + "/A";
  configure({a, root_b()});
  put(fs::path(a) / "org" / "m.gguf", test::gguf_bytes(3, 1, 30));
  put(fs::path(a) / "org" / "m.gguf.part", "12345");
  put(fs::path(a) / "notes.txt", "x");
  put(fs::path(cache()) / "stale.gguf.part", "123");
  // Files on disk are not listed until they are imported: the list comes from the index.
  EXPECT_EQ(ask("model_store_list"), ok("[]"));
  // The first refusal concerns the file type, inside a root; the second the place, with a proper
  // .gguf name outside the roots.
  EXPECT_EQ(ask("model_store_import", R"({"path":")" + a + R"(/notes.txt"})"), err("Choisissez un fichier GGUF."));
  EXPECT_EQ(ask("model_store_import", R"({"path":")" + (dir / "elsewhere.gguf").string() + R"("})"),
            err("Ce fichier n’est pas dans un dossier de modèles MVD, ou passe par un lien."));
  // The id is built from local: and the path relative to the root, and the hash stays null after
  // an import.
  const std::string view = R"({"id":"local:org/m.gguf","repository":"local","file":"m.gguf","bytes":54,"path":")" +
                           a + R"(/org/m.gguf","sha256":null})";
  EXPECT_EQ(ask("model_store_import", R"({"path":")" + a + R"(/org/m.gguf"})"), ok(view));
  EXPECT_EQ(ask("model_store_list"), ok("[" + view + "]"));
  // A right id with a wrong path is refused, and the next request shows that nothing was lost: it
  // still finds the entry.
  EXPECT_EQ(ask("model_store_delete", R"({"id":"local:org/m.gguf","path":")" + a + R"(/other.gguf"})"),
            err("Modèle absent ou emplacement ambigu : relancez le scan."));
  // 54 bytes for the model plus 5 for the partial file beside it.
  EXPECT_EQ(ask("model_store_delete", R"({"id":"local:org/m.gguf","path":null})"),
            ok(R"({"removed_files":[")" + a + R"(/org/m.gguf",")" + a + R"(/org/m.gguf.part"],"removed_bytes":59})"));
  // The emptied folder goes too, while notes.txt stays in the root.
  EXPECT_FALSE(fs::exists(fs::path(a) / "org"));
  EXPECT_EQ(ask("model_store_list"), ok("[]"));

  // An unfinished request, closed by each call with false} or true}, so the path is the same in
  // all three.
  const std::string part = R"({"path":")" + cache() + R"(/stale.gguf.part","confirm":)";
  EXPECT_EQ(ask("storage_remove_part", part + "false}"), err("confirmation"));
  EXPECT_EQ(ask("storage_remove_part", part + "true}"), ok("null"));
  EXPECT_FALSE(fs::exists(fs::path(cache()) / "stale.gguf.part"));
  // The file is gone after the confirmed removal, so repeating the request is an error and not a
  // silent success.
  EXPECT_EQ(ask("storage_remove_part", part + "true}"), err("hors emplacement MVD, lien ou fichier invalide"));
}

TEST_F(StoreCommandsIpc, AModelServedByTheLauncherStaysUntilItStops) {
  const fs::path runtime = dir / "runtime";
  test::RuntimePackage package(runtime);
  package.main_executable("llama-server", stand_in_server());
  package.write_manifest();
  test::write_file(runtime / "help.txt", "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n");
  test::write_file(runtime / "script.json", "[]");
  test::write_file(runtime / "slots.json", "[]");
  test::write_file(dir / "data" / "local-runtime.json", R"({"backend":"cpu"})");
  // Set before the first ask, because the tool inherits its environment when it starts.
  env.set("MVD_MANAGED_RUNTIME_DIR", runtime.string())
      .set("MVD_LOCAL_RUNTIME_FILE", (dir / "data" / "local-runtime.json").string());
  const std::string model = test::write_tiny_llama_gguf(fs::path(root_a()) / "tiny.gguf").string();
  // The model must be in the index first; otherwise the delete below would be refused for an
  // unknown id and not for the running server.
  ASSERT_NE(ask("model_store_import", R"({"path":")" + model + R"("})").find(R"("ok":true)"), std::string::npos);
  // Starting a server takes longer than a store command, hence twice the default waiting time.
  const std::string started = ask("local_model_start", R"({"modelFile":")" + model + R"("})", 60000);
  ASSERT_NE(started.find(R"("ok":true)"), std::string::npos) << started;
  const std::string remove = R"({"id":"local:tiny.gguf","path":null})";
  EXPECT_EQ(ask("model_store_delete", remove), err("Arrêtez le runtime local avant de retirer ce modèle."));
  EXPECT_TRUE(fs::exists(model));
  (void)ask("local_model_force_stop", R"({"modelFile":")" + model + R"("})");
  // Sent as soon as the forced stop has answered, with no wait between: by then the model must
  // already be released.
  const std::string deleted = ask("model_store_delete", remove);
  EXPECT_NE(deleted.find(R"("ok":true)"), std::string::npos) << deleted;
  EXPECT_FALSE(fs::exists(model));
}

}  // namespace
}  // namespace mvd
