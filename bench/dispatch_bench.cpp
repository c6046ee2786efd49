// Command lookup and a 1 KB sync call through the dispatcher (argument
// reading, the command thread, the JSON answer), each beside a reference run
// here: a hash-map lookup of the same names, and the same argument reading
// and answer done inline on the calling thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "records/json/value.hpp"

namespace {

using namespace mvd;
using namespace mvd::ipc;

// Walks the table in order, one name per iteration, so the time is an average over the command
// names, not the cost of one lucky entry. Reading table[i] needs a table with at least one entry.
void BM_LookupTable(benchmark::State& state) {
  auto table = command_table();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_command(table[i].name));
    if (++i == table.size()) i = 0;
  }
}
BENCHMARK(BM_LookupTable);

void BM_LookupReferenceHashMap(benchmark::State& state) {
  // Keys are views into the table's names and values point at its entries, so both must outlive
  // this map. It is filled before the loop, which leaves the filling out of the timing.
  std::unordered_map<std::string_view, const CommandInfo*> map;
  for (const auto& c : command_table()) map.emplace(c.name, &c);
  auto table = command_table();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(table[i].name));
    if (++i == table.size()) i = 0;
  }
}
BENCHMARK(BM_LookupReferenceHashMap);

json::Value kilobyte_args() {
  json::Object o;
  // 1000 characters of step plus the key names and the number bring the JSON to about 1 KB.
  o.set("step", json::Value(std::string(1000, 'x')));
  o.set("elapsedMs", json::Value(42u));
  return json::Value(std::move(o));
}

// Cheap on purpose, so the call around it dominates: 1000 x's and 42 give "xxxxxxxx42". Both
// benchmarks run this same function.
std::string body(std::string step, std::uint64_t elapsed) { return step.substr(0, 8) + std::to_string(elapsed); }

void BM_SyncRoundTrip(benchmark::State& state) {
  RunTime run_time(RunTimeOptions{2, 2});
  CommandRegistry registry;
  registry.bind("ask_trace_append", body, arg<std::string>("step"), arg<std::uint64_t>("elapsedMs"));
  Dispatcher dispatcher(registry, run_time);
  const json::Value args = kilobyte_args();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string answer;
  for (auto _ : state) {
    CommandCall call;
    call.name = "ask_trace_append";
    // The arguments are copied in every round, as the inline reference also does.
    call.payload = args;
    call.responder = CommandResponder([&](CommandAnswer a) {
      std::lock_guard lock(m);
      answer = std::move(a.json);
      done = true;
      cv.notify_one();
    });
    dispatcher.dispatch_command(std::move(call));
    std::unique_lock lock(m);
    // The predicate covers an answer that arrives before the wait starts. The flag is reset while
    // the lock is still held, ready for the next call.
    cv.wait(lock, [&] { return done; });
    done = false;
  }
  benchmark::DoNotOptimize(answer);
}
// Wall time, because the command runs on another thread whose CPU time the calling thread's clock
// would miss.
BENCHMARK(BM_SyncRoundTrip)->UseRealTime();

void BM_SyncReferenceInline(benchmark::State& state) {
  const CommandInfo& info = *find_command("ask_trace_append");
  const json::Value args = kilobyte_args();
  std::string answer;
  for (auto _ : state) {
    Payload payload = args;
    CommandResponder responder([&](CommandAnswer a) { answer = std::move(a.json); });
    auto step = read_command_arg<std::string>(info, "step", payload);
    auto elapsed = read_command_arg<std::uint64_t>(info, "elapsedMs", payload);
    answer_command(responder, body(std::move(step).value(), elapsed.value()));
  }
  benchmark::DoNotOptimize(answer);
}
BENCHMARK(BM_SyncReferenceInline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
