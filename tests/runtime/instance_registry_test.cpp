// The registry's lookups and crash check over real processes, and the
// per-model use counts and stop marks.
#include <limits>

#include "app/message_catalog.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

TEST(ModelPathKey, FollowsTheFileSystemsIdentityOfThePath) {
  test::TempDir dir;
  dir.write("m.gguf", "x");
  const auto p = (dir / "m.gguf").string();
  // Surrounding spaces and line ends are not part of the key.
  EXPECT_EQ(model_path_key("  " + p + "\n"), model_path_key(p));
  // The folder sub is never created, so the key must come out right even when a part of the path
  // that ".." cancels does not exist.
  EXPECT_EQ(model_path_key(dir.path().string() + "/./sub/../m.gguf"), model_path_key(p));
  // Linux names are case-sensitive: another letter case is another file.
  EXPECT_NE(model_path_key((dir / "M.gguf").string()), model_path_key(p));
  // A link gets the key of its target, so both names stand for one model.
  std::filesystem::create_symlink(p, dir / "link.gguf");
  EXPECT_EQ(model_path_key((dir / "link.gguf").string()), model_path_key(p));
  EXPECT_EQ(model_path_key("   "), "");
}

// The model file is never written: counts and marks work from the path's key alone. The count goes
// 0, 0, 1, 2, 1, 0, and the model is in use while it is above 0.
TEST(ModelUseRegistry, CountsStayWithinTheirBoundsAndMarksAreKeyedByFile) {
  test::TempDir dir;
  const auto m = (dir / "use.gguf").string();
  EXPECT_FALSE(model_in_use(m));
  model_use_adjust(m, false);  // lowering 0 stays 0
  EXPECT_FALSE(model_in_use(m));
  model_use_adjust(m, true);
  // The leading space is trimmed, so this raises the same count to 2; the first lowering below
  // must then leave the model in use.
  model_use_adjust(" " + m, true);
  EXPECT_TRUE(model_in_use(m));
  model_use_adjust(m, false);
  EXPECT_TRUE(model_in_use(m));
  model_use_adjust(m, false);
  EXPECT_FALSE(model_in_use(m));
  // A reset drops the count to 0 with no matching lowering.
  model_use_adjust(m, true);
  model_use_reset(m);
  EXPECT_FALSE(model_in_use(m));
  EXPECT_FALSE(model_stop_requested(m));
  model_stop_mark_set(m);
  // The mark was set under another spelling of this path and is found through the shared key.
  EXPECT_TRUE(model_stop_requested(dir.path().string() + "/./use.gguf"));
  EXPECT_FALSE(model_stop_requested((dir / "other.gguf").string()));
  model_stop_mark_clear(m);
  EXPECT_FALSE(model_stop_requested(m));
}

// Some lookups only read the entries, others first check the processes and record a crash. The
// order matters here: the reading lookups must come before running_instance_models, which changes
// the entry.
TEST_F(RuntimeTest, AnAvailableServerEndedFromOutsideShowsAsCrashedAtTheNextCheckedLookup) {
  const auto model = (data / "a.gguf").string();
  const auto i = add_instance(model, InstanceState::available, "inst-1", 41001);
  EXPECT_FALSE(any_instance_running()) << "an available entry is not a launch in progress";
  EXPECT_EQ(running_instance_models(), std::vector<std::string>{model});
  EXPECT_EQ(local_instance_base_url(" " + model + " "), "http://127.0.0.1:41001/v1");
  EXPECT_EQ(instance_for_model(model), pid_of(i));

  // The process ends behind the registry's back, so the entry still says available.
  kill_entry(i);
  // The unchecked lookup only finds no live process.
  EXPECT_EQ(instance_for_model(model), std::nullopt);
  EXPECT_FALSE(model_process_alive(model));
  EXPECT_EQ(seen(i).state, InstanceState::available);

  // This call finds the dead process, moves the entry to crashed, sets its error text and clears
  // its endpoint.
  EXPECT_TRUE(running_instance_models().empty());
  const auto s = seen(i);
  EXPECT_EQ(s.state, InstanceState::crashed);
  EXPECT_EQ(s.last_error, i18n_translate("local.crashed"));
  EXPECT_EQ(s.last_error, "Arrêt inattendu");
  EXPECT_EQ(s.endpoint, "");
}

// Three entries of one file differ only in state, so what each lookup returns depends on the state
// alone.
TEST_F(RuntimeTest, OnlyStartingAndAvailableEntriesCountAsLoaded) {
  const auto model = (data / "b.gguf").string();
  const auto starting = add_instance(model, InstanceState::starting, "inst-s");
  EXPECT_TRUE(any_instance_running());
  const auto stopping = add_instance(model, InstanceState::stopping, "inst-t");
  // The stopping entry's process is dead before the checked lookup runs, the same situation that
  // turns an available entry into a crashed one.
  kill_entry(stopping);
  EXPECT_EQ(running_instance_models(), std::vector<std::string>{model});
  EXPECT_EQ(seen(stopping).state, InstanceState::stopping) << "a stopping entry never becomes crashed";
  // Two live entries of one file are both listed.
  add_instance(model, InstanceState::available, "inst-a");
  EXPECT_EQ(running_instance_models(), (std::vector<std::string>{model, model}));
  const auto plans = running_instance_plans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].instance_id, "inst-s");
  EXPECT_EQ(plans[1].instance_id, "inst-a");
  // The endpoint lookup wants an available entry and the exact trimmed text.
  EXPECT_EQ(local_instance_base_url(model), "http://127.0.0.1:8080/v1");
  // The endpoint lookup compares text, so another spelling of the same file finds nothing, while
  // model_process_alive below accepts it.
  EXPECT_EQ(local_instance_base_url(data.path().string() + "/./b.gguf"), std::nullopt);
  EXPECT_EQ(local_instance_base_url("   "), std::nullopt);
  EXPECT_TRUE(model_process_alive(data.path().string() + "/./b.gguf"));
  (void)starting;
}

// The entry is found through a ".." path and through a link, as both resolve to the held file;
// other.gguf does not exist and matches nothing.
TEST_F(RuntimeTest, HeldFilesCompareCanonicallyWhenBothResolve) {
  data.write("held.gguf", "x");
  const auto model = (data / "held.gguf").string();
  add_instance(model, InstanceState::available, "inst-h");
  std::filesystem::create_directory(data / "sub");
  EXPECT_TRUE(instance_holds_model_file(data.path().string() + "/sub/../held.gguf"));
  std::filesystem::create_symlink(model, data / "alias.gguf");
  EXPECT_TRUE(instance_holds_model_file((data / "alias.gguf").string()));
  EXPECT_FALSE(instance_holds_model_file((data / "other.gguf").string()));
}

TEST_F(RuntimeTest, FirstLiveInstanceTextIsItsOutputTail) {
  EXPECT_EQ(first_live_instance_text(), "");
  // The sleep keeps the process alive after its echo, because only a live instance's text is
  // returned.
  auto job = spawn_server_process("/bin/sh", {"-c", "echo hello from the server; sleep 600"}, {}, {});
  ASSERT_TRUE(job.ok());
  LocalInstance e;
  e.job = std::move(job).value();
  e.model_file = "x.gguf";
  {
    // The block releases the registry's lock before the lookups below need the registry.
    auto reg = lock_instance_registry();
    registry_push(reg, std::move(e));
  }
  std::string text;
  // The output arrives some time after the start, so the lookup is repeated every 10 ms, up to
  // 3000 times, about 30 s, until it is not empty.
  for (int i = 0; i < 3000 && text.empty(); ++i) {
    text = first_live_instance_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "hello from the server\n");
}

}  // namespace
}  // namespace mvd
