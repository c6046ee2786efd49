// The line driver with small test bodies under real command names: a sync
// body, an async one, a failing one, a throwing one, a record argument and a
// blocking job. Test use only; the product binds no such bodies.
#include <iostream>
#include <stdexcept>

#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/line_driver.hpp"
#include "ipc/run_time.hpp"
#include "records/saved_task.hpp"

namespace {

struct Lock {
  bool local_only = false;
  static constexpr auto json_fields() {
    return mvd::codec::record<Lock>("Lock", mvd::codec::field("local_only", &Lock::local_only));
  }
};

}  // namespace

int main() {
  using namespace mvd;
  using namespace mvd::ipc;
  RunTime run_time;
  CommandRegistry registry;
  registry.bind("privacy_set", [](bool enabled) { return Lock{enabled}; }, arg<bool>("enabled"));
  registry.bind("close_trace_append", [](std::string step, std::uint64_t) -> Result<void> {
    if (step != "close-requested") return Error("unknown close trace step");
    return {};
  }, arg<std::string>("step"), arg<std::uint64_t>("elapsedMs"));
  registry.bind("ollama_models", []() { return JsonText{R"({"models":[{"name":"tiny"}]})"}; });
  registry.bind("agent_preset_switch", [](std::string) -> std::string { throw std::runtime_error("boom"); },
                arg<std::string>("id"));
  registry.bind("saved_task_save", [](SavedTask task) { return std::vector<SavedTask>{task}; },
                arg<SavedTask>("task"));
  registry.bind_deferred<Result<std::string>>("model_live_cards", [&run_time](Reply<Result<std::string>> reply) {
    run_time.spawn_blocking([]() { return std::string("cards"); },
                            [reply](JobOutcome<std::string> o) {
                              reply(o.ok() ? Result<std::string>(o.value()) : Result<std::string>(Error(o.breakdown())));
                            });
  });
  {
    Dispatcher dispatcher(registry, run_time);
    run_line_driver(dispatcher, std::cin, stdout);
  }
  run_time.shutdown();
  return 0;
}
