// remote_admin_preview (an install of 32 packages) and remote_proxy_preview
// through the dispatcher, each against privacy_status through the same
// dispatcher in the same run: a preview should cost nothing beyond the
// dispatch itself. Medians of 2,000 calls; target ratio <= 1.2.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/app_core_commands.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "records/json/parse.hpp"
#include "remote/admin/remote_admin_commands.hpp"
#include "support/bench_support.hpp"

namespace {

// The comma goes before each entry but the first, so the list reads "package-0","package-1" and so
// on up to "package-31" and stays valid JSON.
std::string install_args() {
  std::string packages;
  for (int i = 0; i < 32; ++i) packages += std::string(i ? "," : "") + "\"package-" + std::to_string(i) + "\"";
  return R"({"server":"Box","body":{"action":"install_packages","packages":[)" + packages +
         R"(],"service_name":"","port":0,"protocol":"tcp","confirmed":false,"sudo_password":"","remember_sudo":false}})";
}

void preview_against_privacy(benchmark::State& state, const char* command, const std::string& arguments) {
  mvd::bench::BenchDir dir("mvd-remote-preview-bench");
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("MVD_PRIVACY_FILE", (dir.path / "privacy.json").c_str(), 1);
  mvd::RunTime run_time(mvd::RunTimeOptions{2, 2});
  mvd::ipc::CommandRegistry registry;
  mvd::bind_app_core_commands(registry);
  mvd::ipc::bind_remote_admin_commands(registry, run_time);
  mvd::ipc::Dispatcher dispatcher(registry, run_time);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  mvd::ipc::CommandAnswer answer;
  // Both argument values are built once, ahead of the timed calls, so parsing the JSON text is not
  // part of the figures.
  const mvd::json::Value preview_args = mvd::json::parse(arguments).value();
  const mvd::json::Value no_args = mvd::json::Object{};

  // Turns the dispatch into a blocking call: the responder stores the answer and sets done under
  // m, and the caller waits for it. All calls share answer, done and cv, so only one may be in
  // flight at a time.
  auto call = [&](const char* name, const mvd::json::Value& args) {
    mvd::ipc::CommandCall c;
    c.name = name;
    c.payload = args;
    c.responder = mvd::ipc::CommandResponder([&](mvd::ipc::CommandAnswer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      done = true;
      cv.notify_one();
    });
    dispatcher.dispatch_command(std::move(c));
    // The lock is taken only after the dispatch. Held across it, it would deadlock a responder
    // that runs on this same thread.
    std::unique_lock lock(m);
    // The predicate covers an answer that arrived before the wait began, whose notification nobody
    // was there to receive.
    cv.wait(lock, [&] { return done; });
    // Reset while the lock is still held. Left true, it would let the next call return at once
    // with the previous answer.
    done = false;
    return answer.ok;
  };
  mvd::bench::interleaved_median_ratio(
      state, "preview_ms", [&] { return call(command, preview_args); }, "privacy_ms",
      [&] { return call("privacy_status", no_args); });
  // The mutex, condition variable and answer are declared after run_time and so are destroyed
  // before it. The shutdown comes while they, and the references the responders hold to them, are
  // still valid.
  run_time.shutdown();
}

void BM_admin_preview(benchmark::State& state) {
  preview_against_privacy(state, "remote_admin_preview", install_args());
}
void BM_proxy_preview(benchmark::State& state) {
  preview_against_privacy(
      state, "remote_proxy_preview",
      R"({"server":"Box","body":{"action":"proxy_create","proxy":"nginx","hostname":"App.Example.com","upstream_port":3000,"confirmed":false}})");
}
BENCHMARK(BM_admin_preview)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_proxy_preview)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void print_summary(const mvd::bench::Runs& runs) {
  for (const char* name : {"BM_admin_preview", "BM_proxy_preview"}) {
    auto c = runs.counters_of(name);
    if (c.empty()) continue;
    std::printf("%s through the dispatcher (median): %.4f ms; privacy_status: %.4f ms\n", name,
                double(c["preview_ms"]), double(c["privacy_ms"]));
    std::printf("preview/privacy_status time ratio (medians): %.2f (target <= 1.20)\n", double(c["ratio"]));
  }
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
