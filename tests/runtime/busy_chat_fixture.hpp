// The tests of a local model's exchange whose server ends under it: the
// real llama-server with the tiny model as the front role's local model,
// a second tiny model for swaps, and the means to catch an exchange while
// its server generates.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "launch_fixture.hpp"
#include "runtime/clients/role_chat.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd::test {

using namespace std::chrono_literals;

inline RuntimeChatRequest long_question(const std::string& model) {
  RuntimeChatRequest request;
  request.model = model;
  request.messages = {{"user", "Bonjour", std::nullopt, std::nullopt, std::nullopt}};
  // The tiny model says " bonjour" until the budget ends: long enough to be
  // caught generating.
  request.max_output_tokens = 2000;
  request.num_ctx = 4096;
  request.temperature = 0.0f;
  return request;
}

class BusyLocalChat : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    env.unset("MVD_RUNTIME_SELECTION_FILE").unset("MVD_PRIVACY_FILE");
    write_file(data / "runtime-selection.json",
               R"({"runtime_id":"mvd-local-gguf","front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + model +
                   R"("}})");
    second = write_tiny_llama_gguf(data / "models" / "second.gguf").string();
    set_current_resident_role("");
  }
  void TearDown() override {
    (void)stop_model_process(second, true);
    (void)stop_model_process(model, true);
    model_stop_mark_clear(second);
    model_use_reset(second);
    set_current_resident_role("");
    LaunchTest::TearDown();
  }

  RuntimeStore local_view() const { return RuntimeStore::make("mvd-local-gguf", model, model, "", std::nullopt); }

  // The live server of the model: its process and port.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> server_of(const std::string& model_file) {
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries())
      if (e.model_file == model_file && e.state == InstanceState::available && instance_alive(e))
        return std::pair{process_id(e.job), e.port};
    return std::nullopt;
  }

  // Sends the chat on its own thread, waits until its server is generating,
  // does `cause` and gives the chat's outcome.
  struct Outcome {
    Result<json::Value> answer = Error("not run");
    ExchangeFailure failure = ExchangeFailure::answered;
    bool caught_busy = false;
  };
  Outcome under_the_chat(const std::function<void()>& cause) {
    Outcome out;
    std::atomic<bool> done{false};
    std::thread chat([&] {
      out.answer = runtime_chat_dispatch(long_question(model), local_view(), "front", nullptr, kChatReadTimeout,
                                         &out.failure);
      done = true;
    });
    out.caught_busy = generating(model, done) && !done;
    cause();
    chat.join();
    return out;
  }

  // Waits until the model's server is generating for an exchange in
  // flight, or the exchange ended; false after the bound.
  bool generating(const std::string& model_file, const std::atomic<bool>& done) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (done) return true;
      const auto server = server_of(model_file);
      if (server && model_in_use(model_file) && probe_slots(server->second).state == SlotsState::Busy) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string second;
};

}  // namespace mvd::test
