// A local model's chat whose llama-server ends under it, against the real
// server and the tiny model: every way the program can stop, replace or
// lose a server while a generation runs is tried on a generation caught
// busy, and the chat answers with what happened, never with the
// connection's "Empty reply from server". A reload while the model answers
// is refused and the answer comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/message_catalog.hpp"
#include "app/run_time_jobs.hpp"
#include "records/json/writer.hpp"
#include "runtime/busy_chat_fixture.hpp"
#include "runtime/launch_commands.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

using LocalServerEnd = test::BusyLocalChat;

TEST_F(LocalServerEnd, EachEndUnderAGenerationIsNamed) {
  const std::string stopped = i18n_translate("local.stopped_during_request");
  const std::string crashed = i18n_translate("local.crashed_during_request");
  ASSERT_NE(stopped, "local.stopped_during_request");
  ASSERT_NE(crashed, "local.crashed_during_request");
  struct Case {
    const char* what;
    std::function<void()> cause;
    const std::string& text;
    ExchangeFailure failure;
  };
  const std::vector<Case> cases = {
      {"the model's stop", [this] { (void)stop_model_process(model, false); }, stopped,
       ExchangeFailure::stopped},
      {"the model's forced stop", [this] { (void)stop_model_process(model, true); }, stopped,
       ExchangeFailure::stopped},
      {"the runtime's stop", [] { (void)local_runtime_stop(); }, stopped, ExchangeFailure::stopped},
      {"a swap for another model",
       [this] {
         ASSERT_TRUE(residency_save("one", false, false, false, std::nullopt).ok());
         LaunchRequest other{second, std::nullopt, true, false, false, false};
         ASSERT_TRUE(launch_local_instance(other).ok());
       },
       stopped, ExchangeFailure::stopped},
      // What a new placement does to the old server: its stop flag, no stop
      // asked. A new attempt undoes nothing.
      {"a replacement",
       [this] {
         auto reg = lock_instance_registry();
         for (auto& e : reg.entries())
           if (e.model_file == model && instance_alive(e)) {
             e.stop_flag->store(true);
             job_terminate(e.job);
             e.state = InstanceState::stopped;
           }
       },
       stopped, ExchangeFailure::silent},
      {"a crash",
       [this] {
         const auto server = server_of(model);
         ASSERT_TRUE(server);
         ASSERT_EQ(::kill(static_cast<pid_t>(server->first), SIGKILL), 0);
       },
       crashed, ExchangeFailure::silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(residency_save("auto", false, false, false, std::nullopt).ok());
    (void)stop_model_process(second, true);
    model_stop_mark_clear(model);
    auto first = launch();
    ASSERT_TRUE(first.ok()) << first.message();
    const auto outcome = under_the_chat(c.cause);
    ASSERT_TRUE(outcome.caught_busy) << "the answer came before the end";
    ASSERT_FALSE(outcome.answer.ok()) << json::to_compact(*outcome.answer);
    EXPECT_EQ(outcome.answer.message(), c.text);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_FALSE(model_in_use(model));
  }
}

TEST_F(LocalServerEnd, AReloadWhileTheModelAnswersIsRefusedAndTheAnswerComes) {
  auto first = launch();
  ASSERT_TRUE(first.ok()) << first.message();
  const auto pid = server_of(model)->first;
  Result<void> reload;
  const auto outcome = under_the_chat([&] { reload = local_model_context_reload_body(model, "front"); });
  ASSERT_TRUE(outcome.caught_busy) << "the answer came before the reload";
  ASSERT_FALSE(reload.ok());
  EXPECT_EQ(reload.message(), kBusyModelText);
  ASSERT_TRUE(outcome.answer.ok()) << outcome.answer.message();
  ASSERT_TRUE(server_of(model));
  EXPECT_EQ(server_of(model)->first, pid);
}

}  // namespace
}  // namespace mvd
