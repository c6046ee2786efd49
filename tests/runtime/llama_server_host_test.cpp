// The host against a real llama-server with the generated tiny model: start
// on a free loopback port, wait until ready, read /props and /slots (also
// while a generation runs), stop it, and find nothing of its group left.
#include <signal.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/loopback_probes.hpp"
#include "runtime/stop_servers.hpp"
#include "runtime_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

class LlamaServerHost : public RuntimeTest {};

// The steps depend on each other: the entry must be in the registry before the wait, marked
// available before its base URL is asked for, and the chat must be over before the stop.
TEST_F(LlamaServerHost, StartsProbesAndStopsARealServer) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !*server || !std::filesystem::exists(server))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
  const auto model = test::write_tiny_llama_gguf(data / "models" / "tiny.gguf");
  const auto port = free_loopback_port();
  ASSERT_TRUE(port.ok()) << port.message();

  // With one slot (-np 1) the whole context of 512 (-c) belongs to it, which is the number /props
  // has to give back below. Zero GPU layers (-ngl) keep the model on the CPU.
  auto job = spawn_server_process(server,
                                  {"-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port), "-c",
                                   "512", "-np", "1", "-t", "2", "-ngl", "0"},
                                  {"CUDA_VISIBLE_DEVICES"}, {});
  ASSERT_TRUE(job.ok()) << job.message();
  const auto pgid = static_cast<pid_t>(process_id(*job));
  // Taken before the job is moved into the entry, as the process id is, so that a failed wait can
  // still print what the server wrote.
  const auto tail = job->output_tail;
  LocalInstance entry;
  entry.job = std::move(job).value();
  entry.model_file = model.string();
  entry.instance_id = "local-" + std::to_string(*port);
  entry.port = *port;
  entry.state = InstanceState::starting;
  entry.endpoint = "http://127.0.0.1:" + std::to_string(*port) + "/v1";
  // The stop flag is shared with the entry and has to be copied out here, since the entry itself
  // is moved into the registry next.
  const auto cancel = entry.stop_flag;
  {
    // The inner scope releases the registry lock before the wait, which looks the instance up by
    // its port.
    auto reg = lock_instance_registry();
    registry_push(reg, std::move(entry));
  }

  ASSERT_EQ(wait_ready_while_running(*port, 120, cancel, *port), ReadyWait::Ready) << tail->text();
  {
    auto reg = lock_instance_registry();
    reg.entries()[0].state = InstanceState::available;
  }
  EXPECT_EQ(local_instance_base_url(model.string()), "http://127.0.0.1:" + std::to_string(*port) + "/v1");
  EXPECT_EQ(probe_props_n_ctx(*port), 512u);
  const auto idle = probe_slots(*port);
  EXPECT_EQ(idle.state, SlotsState::Idle);

  // A long generation: /slots shows the slot busy with decoded tokens.
  std::atomic<bool> finished{false};
  std::thread chat([&] {
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(60, 0);
    const std::string body =
        R"({"messages":[{"role":"user","content":"Salut"}],"temperature":0,"max_tokens":400,"stream":false})";
    (void)client.Post("/v1/chat/completions", body, "application/json");
    finished = true;
  });
  // Stays as constructed when no poll catches the generation, and the state check after the join
  // then fails with its own message.
  SlotsSnapshot busy;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    const auto s = probe_slots(*port);
    // A slot is already busy while it reads the prompt, when nothing is decoded yet, so the poll
    // goes on until at least one token is counted.
    if (s.state == SlotsState::Busy && s.decoded > 0) {
      busy = s;
      break;
    }
  }
  // The thread uses locals of this test by reference, so it is joined before they go and before
  // the server is stopped.
  chat.join();
  EXPECT_EQ(busy.state, SlotsState::Busy) << "never saw the generation in /slots";
  EXPECT_GT(busy.decoded, 0u);
  EXPECT_GT(busy.prompt, 0u);

  auto stopped = stop_model_process(model.string(), false);
  EXPECT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_EQ(seen(0).state, InstanceState::stopped);
  EXPECT_FALSE(probe_ready(*port));
  // Signal 0 to the negative id sends nothing and succeeds as long as some process of the group
  // exists. The group gets up to 30 seconds to vanish.
  const auto gone_by = std::chrono::steady_clock::now() + 30s;
  while (::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-pgid, 0), 0) << "a process of the server's group survived";
  model_stop_mark_clear(model.string());
}

}  // namespace
}  // namespace mvd
