// The lookups of one model file's live server: its tuning arguments and its
// captured output, never those of another model's server that started first.
#include <chrono>
#include <thread>

#include "runtime/instance_registry.hpp"
#include "runtime/server_args.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

// A live entry of `model` whose process prints `says` and recorded `arguments`.
void add_speaking(const std::string& model, const std::string& says, const std::string& arguments) {
  auto job = spawn_server_process("/bin/sh", {"-c", "echo '" + says + "'; sleep 600"}, {}, {});
  ASSERT_TRUE(job.ok()) << job.message();
  LocalInstance e;
  e.job = std::move(job).value();
  e.model_file = model;
  e.arguments = arguments;
  e.state = InstanceState::available;
  auto reg = lock_instance_registry();
  registry_push(reg, std::move(e));
}

std::string output_of(const std::string& model) {
  std::string text;
  for (int i = 0; i < 300 && text.empty(); ++i) {
    text = instance_output_text(model);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

TEST_F(RuntimeTest, LookupsOfOneModelFilesServer) {
  data.write("first.gguf", "1");
  data.write("second.gguf", "2");
  const auto first = (data / "first.gguf").string();
  const auto second = (data / "second.gguf").string();
  add_speaking(first, "first server", "-m\n" + first + "\n--ctx-size\n4096\n--n-gpu-layers\n99\n");
  add_speaking(second, "second server",
               "-m\n" + second + "\n--ctx-size\n8192\n--cache-type-k\nq8_0\n--no-mmap\n--port\n41000\n");

  EXPECT_EQ(output_of(second), "second server\n");
  EXPECT_EQ(output_of(data.path().string() + "/./first.gguf"), "first server\n") << "the path's canonical form";
  EXPECT_EQ(instance_tuning_args(second), "--ctx-size 8192 --cache-type-k q8_0 --no-mmap");
  EXPECT_EQ(instance_tuning_args(first), "--ctx-size 4096 --n-gpu-layers 99");
  EXPECT_EQ(running_instance_tuning_args(), "--ctx-size 4096 --n-gpu-layers 99") << "the first live one";

  const auto other = (data / "other.gguf").string();
  EXPECT_EQ(instance_tuning_args(other), "");
  EXPECT_EQ(instance_output_text(other), "");

  // An ended server of the model no longer answers for it.
  {
    auto reg = lock_instance_registry();
    auto& e = reg.entries().at(1);
    e.job.process->kill_group();
    e.job.process->wait_exit(std::chrono::seconds(5));
  }
  EXPECT_EQ(instance_tuning_args(second), "");
  EXPECT_EQ(instance_output_text(second), "");
  EXPECT_EQ(first_live_instance_text(), "first server\n");
}

}  // namespace
}  // namespace mvd
