// Everything the program writes for itself is the user's own: after each
// writer below, run into a data folder (and LOCALAPPDATA) that does not
// exist yet under a umask that would leave group and others reading, every
// folder it made is 0700 and every file 0600, logs and backups included.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "agent/front/image_staging.hpp"
#include "app/onboarding.hpp"
#include "components/agent_providers.hpp"
#include "components/component_registry.hpp"
#include "app/privacy.hpp"
#include "app/trace_log.hpp"
#include "hardware/placement_store.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/storage/store_index.hpp"
#include "profiles/preset_store.hpp"
#include "runtime/job_process.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_commands.hpp"
#include "runtime/runtime_logs.hpp"
#include "stores/conversation_recovery.hpp"
#include "stores/conversation_store.hpp"
#include "stores/saved_memories.hpp"
#include "stores/saved_tasks.hpp"
#include "support/file_modes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {
namespace fs = std::filesystem;


// Takes any result that has ok() and message(), so a row's writer can stay one expression. EXPECT
// rather than ASSERT: a failed write is reported with its message and the row still goes on to the
// file checks.
template <class R>
void expect_ok(const R& r) {
  EXPECT_TRUE(r.ok()) << r.message();
}

// The loop gives each row an empty root and its own environment, runs the writer, then walks
// whatever appeared under that root. Side files a writer leaves, such as a backup, are therefore
// held to the same modes as the file the row names. A new writer is covered by adding a row.
TEST(PrivateModes, EveryStoreLogAndFolderTheProgramMakes) {
  struct Row {
    const char* writer;
    const char* made;  // a file the writer must have made, under the root
    std::function<void(const fs::path& root)> write;
  };
  const ConversationStore store{};
  // Kept in a named string because the row stores only its c_str(): it must outlive the table. The
  // pid is part of the name the staging gives the image, so the path can't be a literal.
  const std::string staged = "deep/data/vision-stage/paste-" + std::to_string(::getpid()) + ".png";
  const Row rows[] = {
      {"privacy state", "deep/data/privacy.json", [](const fs::path&) { expect_ok(privacy_set(true)); }},
      {"onboarding state", "deep/data/onboarding-state.json",
       [](const fs::path&) { expect_ok(onboarding_finish("b", false)); }},
      {"close trace", "deep/data/close-trace.log",
       [](const fs::path&) { expect_ok(close_trace_append("close-received", 3)); }},
      {"ask trace", "deep/data/ask-trace.log",
       [](const fs::path&) { expect_ok(ask_trace_append("route", "chat")); }},
      {"conversation history", "deep/data/conversations.json",
       [&store](const fs::path&) { expect_ok(conversations_save(store)); }},
      {"recovery copy", "deep/data/conversations.unsaved.json",
       [&store](const fs::path&) { expect_ok(conversations_stash_unsaved(store)); }},
      {"saved tasks and their backup", "deep/data/saved-tasks.json.bak",
       [](const fs::path&) {
         // Saved twice because the root starts empty: the first save has no earlier file to keep,
         // so the .bak this row names is expected only after the second.
         SavedTask t;
         t.scope = "personal";
         t.title = "Titre";
         expect_ok(saved_task_save(t));
         expect_ok(saved_task_save(t));
       }},
      {"a staged image", staged.c_str(),
       [](const fs::path&) { expect_ok(vision_stage_image("iVBORw0KGgpoZWxsbw==")); }},
      {"saved memories", "deep/data/saved-memories.json",
       [](const fs::path&) { expect_ok(saved_memory_save(std::nullopt, "personal", "", "note")); }},
      {"local runtime settings beside LOCALAPPDATA", "lad/Mirvalde/local-runtime.json",
       [](const fs::path&) { expect_ok(local_backend_choose_body("cpu", std::nullopt, false)); }},
      {"instance placements", "deep/data/model-placement.json",
       [](const fs::path&) {
         InstanceRecord r;
         r.id = "inst-1";
         r.model_file = "/m.gguf";
         expect_ok(save_instance_records({r}));
       }},
      {"runtime logs", "deep/data/runtime-generation-slow.log",
       [](const fs::path&) {
         // These calls return nothing to check. The row names the slow log alone; files left by
         // the other two calls are still met by the walk over the root.
         log_runtime_startup("launched", 1, 2, 0, "detail");
         log_generation(1, "start", {{"model", "m"}});
         log_generation_slow(1, "slow", {{"model", "m"}});
       }},
      {"a runtime log found readable by others", "deep/data/runtime-startup.log",
       [](const fs::path& root) {
         // The first call makes the log, which is then widened to 0644. The second must bring it
         // back to 0600, so tightening the mode only when a log is created would fail here.
         log_runtime_startup("launched", 1, 2, 0, "first");
         fs::permissions(root / "deep/data/runtime-startup.log", fs::perms(0644));
         log_runtime_startup("launched", 1, 2, 0, "detail");
       }},
      {"agent presets", "deep/data/agent-presets.json",
       [](const fs::path& root) { expect_ok(PresetFile::save(root / "deep/data/agent-presets.json", PresetFile{})); }},
      {"residency policy", "deep/data/model-residency.json",
       [](const fs::path&) { expect_ok(residency_save("one", false, false, false, std::nullopt)); }},
      {"agent provider setting beside LOCALAPPDATA", "lad/Mirvalde/agent-provider.json",
       [](const fs::path& root) {
         expect_ok(components::AgentProviderSetting::save(root / "lad/Mirvalde/agent-provider.json",
                                                          components::kNativeProviderId));
       }},
      {"component registry beside LOCALAPPDATA", "lad/Mirvalde/components/registry.json",
       [](const fs::path&) { expect_ok(components::save_machine_local_registry({})); }},
      {"calibration records", "deep/data/model-calibration.json",
       [](const fs::path& root) {
         CalibrationRecord record;
         record.model_path = "/m.gguf";
         expect_ok(store_calibration_record(root / "deep/data/model-calibration.json", record));
       }},
      {"benchmark records", "deep/data/model-benchmark.json", [](const fs::path&) { save_benchmark_records({}); }},
      {"a model store's index", "deep/data/models/index.json",
       [](const fs::path& root) { expect_ok(models::save_store_index(root / "deep/data/models", models::Catalog{})); }},
      {"a measurement run's error log", "deep/data/runs/one/stderr.log",
       [](const fs::path& root) {
         // The folder runs/one does not exist yet, so the spawn has to make it along with the log.
         // The shell writes to stderr so that the log gets real output.
         auto job = spawn_in_job("/bin/sh", {"-c", "echo oops >&2"}, {}, root, root / "deep/data/runs/one/stderr.log");
         ASSERT_TRUE(job.ok()) << job.message();
         // Waits for the child before the modes are read, but for 500 polls of 10 ms at most,
         // about 5 seconds, so a stuck child cannot hang the test.
         for (int i = 0; i < 500 && process_running(*job); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.writer);
    // Declaration order matters: locals are destroyed in reverse, so the umask and the environment
    // go before the folder they were set up for.
    test::TempDir root;
    test::ScopedEnv env;
    // The data folder is two levels down and neither level exists, so the parent "deep" is checked
    // for 0700 as well as the folder itself.
    env.set("MVD_DATA_DIR", (root / "deep/data").string()).set("LOCALAPPDATA", (root / "lad").string());
    // Values inherited from the shell that runs the tests could send a writer outside the root,
    // where the walk would not see its file.
    for (const char* v : {"MVD_PRIVACY_FILE", "MVD_ONBOARDING_STATE", "MVD_CONVERSATIONS_DIR", "MVD_LOCAL_RUNTIME_FILE",
                          "MVD_MODEL_PLACEMENT", "MVD_MODEL_RESIDENCY_FILE", "MVD_MODEL_BENCHMARK"})
      env.unset(v);
    // With 022, a file created as 0666 ends up 0644 and a folder created as 0777 ends up 0755, so
    // a writer that leaves its modes to the umask fails.
    const test::ScopedUmask umask(022);
    row.write(root.path());
    // Without this, a writer that made nothing would pass, the walk having nothing to look at.
    EXPECT_TRUE(fs::exists(root / row.made)) << row.made;
    // The iterator yields what is under the root, not the root itself, whose mode is the test's
    // own business. Entries that are neither folders nor regular files are passed over.
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      const std::string mode = test::mode_text(e.path());
      if (e.is_directory()) EXPECT_EQ(mode, "0700") << e.path();
      else if (e.is_regular_file()) EXPECT_EQ(mode, "0600") << e.path();
    }
  }
}

}  // namespace
}  // namespace mvd
