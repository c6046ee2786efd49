/*
 * Follows commands from a name and JSON arguments to a recorded text answer, with small bodies
 * bound under the names the dispatcher knows. Tests bind bodies in the fixture's registry, build a
 * Dispatcher over it and the shared RunTime, then send calls whose responders store answers under
 * a tag in the AnswerCollector. Bodies run in the sync queue, as async tasks or on the blocking
 * pool, so answers arrive from other threads. A test therefore waits for the expected number of
 * answers before it compares them. Argument errors, exceptions and shutdown must also end in an
 * answer.
 */
#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "answer_collector.hpp"
#include "ipc/blocking_fallback.hpp"
#include "ipc/decoded_commands.hpp"
#include "ipc/run_time.hpp"
#include "records/json/parse.hpp"

namespace mvd::ipc {
namespace {

using namespace std::chrono_literals;
using test::AnswerCollector;

// Builds a call from JSON text. It leaves the app handle at its default; tests that need a window,
// or a payload that is not JSON, change the returned call before dispatching it.
CommandCall call(std::string name, std::string_view args, CommandResponder responder) {
  CommandCall c;
  c.name = std::move(name);
  Result<json::Value> v = json::parse(args);
  EXPECT_TRUE(v.ok()) << args;
  c.payload = std::move(v).value();
  c.responder = std::move(responder);
  return c;
}

// A small record that shows a body's return value being encoded: json_fields gives the codec the
// key, so Lock{true} is answered as {"local_only":true}.
struct Lock {
  bool local_only = false;
  static constexpr auto json_fields() { return codec::record<Lock>("Lock", codec::field("local_only", &Lock::local_only)); }
};

// A one-shot gate with a bounded wait.
class Gate {
 public:
  // A promise accepts one value, so a gate can be opened only once; a second call would throw.
  void open() { promise_.set_value(); }
  // Gives false when the bound passes, so a broken test fails instead of hanging. Once the gate is
  // open, every later wait returns true at once.
  bool wait(std::chrono::milliseconds bound = 10s) { return future_.wait_for(bound) == std::future_status::ready; }

 private:
  // Has to stay above future_, whose initialiser takes its future from this promise.
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// GoogleTest builds a new fixture for each test, so bindings and answers do not carry over. The
// Dispatcher is a local of each test, built over this registry and run_time.
class DispatcherTest : public ::testing::Test {
 protected:
  RunTime run_time{RunTimeOptions{4, 8}};
  CommandRegistry registry;
  AnswerCollector answers;
};

// Covers a known name with no body, a name not in the table, a wrong capital and an empty name.
// dispatch_command returns false for a call it does not take, while dispatch_or_reject answers it
// with an error.
TEST_F(DispatcherTest, UnknownAndUnboundNamesAreNotTaken) {
  Dispatcher d(registry, run_time);
  // Not taken: nothing answered by the dispatcher itself.
  EXPECT_FALSE(d.dispatch_command(call("ollama_models", "{}", answers.responder("a"))));
  EXPECT_FALSE(d.dispatch_command(call("no_such_command", "{}", answers.responder("b"))));
  d.dispatch_or_reject(call("ollama_models", "{}", answers.responder("c")));
  d.dispatch_or_reject(call("Ollama_models", "{}", answers.responder("d")));
  d.dispatch_or_reject(call("", "{}", answers.responder("e")));
  // Five answers, although only three calls were rejected with a message: the two that were not
  // taken are answered by their own responders when the calls are released.
  ASSERT_TRUE(answers.wait_for(5));
  EXPECT_EQ(answers.answer_of("c"), "err \"Command ollama_models not found\"");
  EXPECT_EQ(answers.answer_of("d"), "err \"Command Ollama_models not found\"");
  // The name is empty, so the message keeps two spaces in a row.
  EXPECT_EQ(answers.answer_of("e"), "err \"Command  not found\"");
  // The released calls were failed by their responders, not by a body.
  EXPECT_EQ(answers.answer_of("a"), "err \"command ended without an answer\"");
}

TEST_F(DispatcherTest, SyncBodyRunsOffTheCallingThreadWithItsArguments) {
  // Written on the thread that runs the body and read on the test's thread, hence atomic.
  std::atomic<std::thread::id> body_thread{};
  registry.bind("privacy_set", [&](bool enabled) -> Result<Lock> {
    body_thread = std::this_thread::get_id();
    return Lock{enabled};
  }, arg<bool>("enabled"));
  Dispatcher d(registry, run_time);
  // The unknown key "extra" is ignored; only the declared arguments are looked up.
  EXPECT_TRUE(d.dispatch_command(call("privacy_set", R"({"enabled":true,"extra":[1]})", answers.responder("ok"))));
  // Still returns true: a bound command is taken even when its arguments are wrong, and the error
  // comes through the responder. An absent key and a null value get different messages.
  EXPECT_TRUE(d.dispatch_command(call("privacy_set", R"({})", answers.responder("missing"))));
  EXPECT_TRUE(d.dispatch_command(call("privacy_set", R"({"enabled":null})", answers.responder("null"))));
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.answer_of("ok"), "ok {\"local_only\":true}");
  EXPECT_EQ(answers.answer_of("missing"),
            "err \"invalid args `enabled` for command `privacy_set`: command privacy_set missing required key enabled\"");
  EXPECT_EQ(answers.answer_of("null"),
            "err \"invalid args `enabled` for command `privacy_set`: invalid type: null, expected a boolean\"");
  // The "ok" answer checked above shows that the body ran, so body_thread holds a real thread id
  // by now.
  EXPECT_NE(body_thread.load(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, SyncBodiesRunOneAtATimeInArrivalOrder) {
  std::mutex m;
  std::vector<std::uint64_t> order;
  // `inside` counts the bodies running at this moment and `most` keeps the highest count seen; 1
  // at the end means that no two overlapped.
  std::atomic<int> inside{0}, most{0};
  registry.bind("close_trace_append", [&](std::string step, std::uint64_t n) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Slows nine of the sixty bodies (0, 7, 14 up to 56). If bodies ran side by side, quick ones
    // would overtake these and the recorded order would break.
    if (n % 7 == 0) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(m);
      order.push_back(n);
    }
    --inside;
  }, arg<std::string>("step"), arg<std::uint64_t>("elapsedMs"));
  // An async command that stays busy must not hold the sync queue.
  Gate release;
  // Bound with the same call as the sync body above, but under a name that runs async. It stays
  // blocked until the gate opens.
  registry.bind("ollama_models", [&]() { release.wait(); return JsonText{"[]"}; });
  Dispatcher d(registry, run_time);
  d.dispatch_command(call("ollama_models", "{}", answers.responder("async")));
  const std::uint64_t n = 60;
  for (std::uint64_t i = 0; i < n; ++i)
    d.dispatch_command(call("close_trace_append", R"({"step":"s","elapsedMs":)" + std::to_string(i) + "}",
                            answers.responder(std::to_string(i))));
  // Waits for the sixty sync answers while the gate is still closed. They can arrive only if the
  // busy async command does not hold up the sync queue.
  ASSERT_TRUE(answers.wait_for(n));
  release.open();
  ASSERT_TRUE(answers.wait_for(n + 1));
  std::vector<std::uint64_t> want(n);
  for (std::uint64_t i = 0; i < n; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(most.load(), 1);
  // The body returns nothing, which is answered as null.
  EXPECT_EQ(answers.answer_of("3"), "ok null");
}

TEST_F(DispatcherTest, AsyncAnswerArrivesAfterDispatchReturned) {
  Gate started, release;
  registry.bind("ollama_chat", [&](std::string model, std::uint32_t num_ctx) -> Result<std::string> {
    started.open();
    release.wait();
    return model + ":" + std::to_string(num_ctx);
  }, arg<std::string>("model"), arg<std::uint32_t>("numCtx"));
  Dispatcher d(registry, run_time);
  EXPECT_TRUE(d.dispatch_command(call("ollama_chat", R"({"model":"m","numCtx":4096})", answers.responder("chat"))));
  ASSERT_TRUE(started.wait());
  // Read between the two gates: the body has started but can't have finished, so no answer may
  // exist yet.
  EXPECT_EQ(answers.answer_of("chat"), "<none>");
  release.open();
  ASSERT_TRUE(answers.wait_for(1));
  // Arguments reach the body by the order of the arg list, not by parameter name: "numCtx" fills
  // num_ctx. The returned string is answered in JSON quotes.
  EXPECT_EQ(answers.answer_of("chat"), "ok \"m:4096\"");
}

TEST_F(DispatcherTest, TwoAsyncCallsRunTogetherAndBothAnswer) {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  registry.bind("ollama_models", [&]() -> Result<JsonText> {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Each waits for the other: only calls that run at the same time pass.
    if (!cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) return Error("ran alone");
    // JsonText goes into the answer as it is: the result is an object, not a quoted string.
    return JsonText{"{\"models\":[]}"};
  });
  Dispatcher d(registry, run_time);
  d.dispatch_command(call("ollama_models", "{}", answers.responder("one")));
  d.dispatch_command(call("ollama_models", "{}", answers.responder("two")));
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.answer_of("one"), "ok {\"models\":[]}");
  EXPECT_EQ(answers.answer_of("two"), "ok {\"models\":[]}");
}

TEST_F(DispatcherTest, AsyncArgumentErrorIsAnsweredFromItsTaskAndTheBodyNeverRuns) {
  std::atomic<bool> ran{false};
  // The id is decoded before the body is called, so a missing key is answered without the flag
  // ever being set.
  registry.bind("agent_preset_switch", [&](std::string id) { ran = true; return id; }, arg<std::string>("id"));
  Dispatcher d(registry, run_time);
  d.dispatch_command(call("agent_preset_switch", "{}", answers.responder("x")));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.answer_of("x"),
            "err \"invalid args `id` for command `agent_preset_switch`: command agent_preset_switch missing required "
            "key id\"");
  EXPECT_FALSE(ran.load());
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredAndTheNextCallWorks) {
  // The text of a std::exception ends up in the answer. The next body throws an int, which has no
  // text, and is answered as "unknown fault".
  registry.bind("privacy_status", [](  ) -> Lock { throw std::runtime_error("boom"); });
  registry.bind("ollama_ps", []() -> JsonText { throw 42; });
  registry.bind("privacy_set", [](bool e) { return Lock{e}; }, arg<bool>("enabled"));
  Dispatcher d(registry, run_time);
  d.dispatch_command(call("privacy_status", "{}", answers.responder("sync")));
  d.dispatch_command(call("ollama_ps", "{}", answers.responder("async")));
  // Goes through the same sync queue as the body that threw, so its answer shows that the queue
  // goes on after an exception.
  d.dispatch_command(call("privacy_set", R"({"enabled":false})", answers.responder("next")));
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.answer_of("sync"), "err \"command privacy_status failed unexpectedly: boom\"");
  EXPECT_EQ(answers.answer_of("async"), "err \"command ollama_ps failed unexpectedly: unknown fault\"");
  EXPECT_EQ(answers.answer_of("next"), "ok {\"local_only\":false}");
}

TEST_F(DispatcherTest, DeferredBodyAnswersOnceFromTheBlockingPool) {
  std::atomic<int> job_runs{0};
  // A deferred body gets a Reply and may return before it has answered. Here the work goes to the
  // blocking pool, and the completion lambda keeps a copy of the Reply to answer with later.
  registry.bind_deferred<Result<void>>("local_model_start", [&](Reply<Result<void>> reply, std::string model,
                                                                std::optional<std::string> role) {
    run_time.spawn_blocking(
        [&job_runs, model, role]() -> Result<void> {
          ++job_runs;
          if (model == "bad.gguf") return Error("local.not_gguf");
          if (model == "crash.gguf") throw std::runtime_error("driver fault");
          return {};
        },
        [reply](JobOutcome<Result<void>> outcome) {
          // Not ok means that the job threw. An Error returned by the job, as for bad.gguf, is
          // still a completed outcome and goes out through value() below.
          if (!outcome.ok()) {
            reply(Result<void>(Error(outcome.breakdown())));
            return;
          }
          reply(std::move(outcome.value()));
          reply(Result<void>(Error("second answer")));  // ignored
        });
  }, arg<std::string>("modelFile"), arg<std::optional<std::string>>("role"));
  // A deferred body that throws after answering keeps its first answer.
  registry.bind_deferred<std::string>("voice_transcribe", [](Reply<std::string> reply, AppHandle&, std::string wav) {
    reply("texte");
    // The answer has already gone out, so this exception must not replace it: "voice" still reads
    // "ok".
    throw std::runtime_error("after");
  }, app_arg, arg<std::string>("wavBase64"));
  Dispatcher d(registry, run_time);
  // The role is optional: null here and no key at all in the next call are both accepted.
  d.dispatch_command(call("local_model_start", R"({"modelFile":"m.gguf","role":null})", answers.responder("ok")));
  d.dispatch_command(call("local_model_start", R"({"modelFile":"bad.gguf"})", answers.responder("bad")));
  d.dispatch_command(call("local_model_start", R"({"modelFile":"crash.gguf"})", answers.responder("crash")));
  d.dispatch_command(call("local_model_start", R"({"role":"agent"})", answers.responder("noarg")));
  d.dispatch_command(call("voice_transcribe", R"({"wavBase64":"AA=="})", answers.responder("voice")));
  ASSERT_TRUE(answers.wait_for(5));
  std::this_thread::sleep_for(20ms);  // room for a wrong second answer to show
  EXPECT_EQ(answers.answer_of("ok"), "ok null");
  EXPECT_EQ(answers.answer_of("bad"), "err \"local.not_gguf\"");
  std::string crash = answers.answer_of("crash");
  // rfind with position 0 tests the beginning only. The middle of the message varies with the
  // task, so its two ends are checked apart.
  EXPECT_EQ(crash.rfind("err \"task ", 0), 0u) << crash;
  EXPECT_NE(crash.find(" failed: driver fault\""), std::string::npos) << crash;
  EXPECT_EQ(answers.answer_of("noarg"),
            "err \"invalid args `modelFile` for command `local_model_start`: command local_model_start missing "
            "required key modelFile\"");
  EXPECT_EQ(answers.answer_of("voice"), "ok \"texte\"");
  // Three jobs: ok, bad and crash. The call without modelFile stops at its arguments, and the
  // voice body starts no job.
  EXPECT_EQ(job_runs.load(), 3);
  // Exactly one entry per call, so neither the second reply nor the late exception was recorded as
  // an answer.
  EXPECT_EQ(answers.entries().size(), 5u);
}

// Lets a body report which thread it runs on. Linux thread names take at most 16 bytes with the
// closing zero, so the buffer has room to spare.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(DispatcherTest, BlockingBodiesRunOnTheBlockingPool) {
  std::atomic<int> job_runs{0};
  // Unlike a deferred body, this one returns its result as usual; the binding takes run_time and
  // runs the whole body on the pool.
  registry.bind_blocking("read_range", run_time, [&](std::string path, std::uint64_t start) -> Result<std::string> {
    ++job_runs;
    if (start == 0) throw std::runtime_error("disk vanished");
    return path + "@" + std::to_string(start) + " on " + current_thread_name();
  }, arg<std::string>("path"), arg<std::uint64_t>("startLine"));
  // The first lambda turns a broken job into the error text. It ignores the reason, so the caller
  // sees only its own sentence and not "pty".
  registry.bind_blocking_with_breakdown(
      "workspace_terminal_create", run_time, [](const std::string&) { return std::string("Démarrage interrompu."); },
      [&](std::string workspace) { ++job_runs; throw std::logic_error("pty"); }, arg<std::string>("workspace"));
  // A breakdown answered as a value: the fallback record, not an error.
  bind_blocking_with_fallback(
      registry, "gpu_inventory", run_time, [](const std::string& why) { return "fallback after " + why.substr(0, 5); },
      []() -> std::string { throw std::runtime_error("driver gone"); });
  Dispatcher d(registry, run_time);
  d.dispatch_command(call("gpu_inventory", "{}", answers.responder("inventory")));
  d.dispatch_command(call("read_range", R"({"path":"/w","startLine":3})", answers.responder("ok")));
  d.dispatch_command(call("read_range", R"({"path":"/w","startLine":0})", answers.responder("broke")));
  d.dispatch_command(call("read_range", R"({"path":"/w","startLine":-1})", answers.responder("bad-arg")));
  d.dispatch_command(call("workspace_terminal_create", R"({"workspace":"/w"})", answers.responder("terminal")));
  ASSERT_TRUE(answers.wait_for(5));
  // The breakdown text starts with "task " and the fallback keeps its first five characters, so
  // the answer stays the same whatever follows.
  EXPECT_EQ(answers.answer_of("inventory"), "ok \"fallback after task \"");
  EXPECT_EQ(answers.answer_of("ok"), "ok \"/w@3 on mvd-blocking\"");
  std::string broke = answers.answer_of("broke");
  EXPECT_EQ(broke.rfind("err \"task ", 0), 0u) << broke;
  EXPECT_NE(broke.find(" failed: disk vanished\""), std::string::npos) << broke;
  EXPECT_EQ(answers.answer_of("bad-arg"),
            "err \"invalid args `startLine` for command `\\\"read_range\\\"`: invalid value: integer `-1`, expected u64\"");
  EXPECT_EQ(answers.answer_of("terminal"), "err \"Démarrage interrompu.\"");
  // Counts ok, broke and terminal; the inventory body does not touch the counter.
  EXPECT_EQ(job_runs.load(), 3);  // the bad argument never reached the pool
}

// Stands for a window. The body receives a plain AppHandle& and finds the label through
// dynamic_cast, which gives null for any other handle.
struct WindowHandle : AppHandle {
  std::string label = "main";
};
struct PendingUpdate {
  std::string version;
};

TEST_F(DispatcherTest, SpecialArguments) {
  // Registered values are found by their type, which is how managed<PendingUpdate> reaches this
  // one. It has to be registered before the command runs.
  registry.manage(std::make_shared<PendingUpdate>(PendingUpdate{"0.3.11"}));
  registry.bind("check_for_update", [](AppHandle& app, PendingUpdate& pending) -> std::string {
    auto* window = dynamic_cast<WindowHandle*>(&app);
    return (window ? window->label : std::string("no window")) + " " + pending.version;
  }, app_arg, managed<PendingUpdate>);
  // No int is registered, so the call ends in an error that names the command and the body does
  // not run.
  registry.bind("updater_status", [](AppHandle& app, int&) { return true; }, app_arg, managed<int>);
  Dispatcher d(registry, run_time);
  // The handle comes from the call itself: the "app" key in the JSON has no effect on app_arg.
  CommandCall from_window = call("check_for_update", R"({"app":"ignored"})", answers.responder("window"));
  from_window.app = std::make_shared<WindowHandle>();
  d.dispatch_command(std::move(from_window));
  d.dispatch_command(call("check_for_update", "{}", answers.responder("headless")));
  d.dispatch_command(call("updater_status", "{}", answers.responder("unmanaged")));
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.answer_of("window"), "ok \"main 0.3.11\"");
  EXPECT_EQ(answers.answer_of("headless"), "ok \"no window 0.3.11\"");
  EXPECT_EQ(answers.answer_of("unmanaged"),
            "err \"command updater_status needs a value that start-up did not register\"");
}

TEST_F(DispatcherTest, DecodedCommandsReadTheirArgumentsInTableOrder) {
  std::atomic<int> body_runs{0};
  // Each flag becomes one letter, capital for true and small for false, with "-" for an absent
  // preload. Mode auto with true, false, true gives "autoFaV-", so swapped arguments would show.
  bind_residency_save(registry, [&](std::string mode, bool front, bool agent, bool vision, std::optional<bool> preload) {
    ++body_runs;
    return mode + (front ? "F" : "f") + (agent ? "A" : "a") + (vision ? "V" : "v") +
           (preload ? (*preload ? "P" : "p") : "-");
  });
  bind_ssh_trust(registry, [&](std::string id, std::string fp, bool replace) -> Result<std::string> {
    ++body_runs;
    return Error("Cette empreinte n’est pas encore approuvée.");
  });
  bind_local_role_phases(registry, [&]() { ++body_runs; return std::vector<std::string>{}; });
  Dispatcher d(registry, run_time);
  d.dispatch_command(call("residency_save", R"({"mode":"auto","keepFront":true,"keepAgent":false,"keepVision":true})",
                          answers.responder("no-preload")));
  d.dispatch_command(call("residency_save",
                          R"({"mode":"auto","keepFront":true,"keepAgent":false,"keepVision":true,"preload":null})",
                          answers.responder("null-preload")));
  // Both mode and keepAgent are missing; the error names mode, the first in the order of reading.
  d.dispatch_command(call("residency_save", R"({"keepFront":true,"keepVision":true})", answers.responder("first-missing")));
  // The text "true" is not converted to a boolean; the error quotes it as a string.
  d.dispatch_command(call("residency_save",
                          R"({"mode":"auto","keepFront":"true","keepAgent":false,"keepVision":true})",
                          answers.responder("string-bool")));
  // replace has no default, unlike preload, so leaving it out is an error and the body is not
  // reached.
  d.dispatch_command(call("ssh_trust", R"({"id":"p","fingerprint":"SHA256:x"})", answers.responder("no-replace")));
  d.dispatch_command(call("ssh_trust", R"({"id":"p","fingerprint":"x","replace":false})", answers.responder("body-error")));
  CommandCall bytes = call("local_role_phases", "{}", answers.responder("bytes"));
  // A payload that is not JSON at all. The command takes no arguments, so its body still runs and
  // answers.
  bytes.payload = RawBytes{{0xff}};
  d.dispatch_command(std::move(bytes));
  ASSERT_TRUE(answers.wait_for(7));
  EXPECT_EQ(answers.answer_of("no-preload"), "ok \"autoFaV-\"");
  EXPECT_EQ(answers.answer_of("null-preload"), "ok \"autoFaV-\"");
  EXPECT_EQ(answers.answer_of("first-missing"),
            "err \"invalid args `mode` for command `residency_save`: command residency_save missing required key mode\"");
  EXPECT_EQ(answers.answer_of("string-bool"),
            "err \"invalid args `keepFront` for command `residency_save`: invalid type: string \\\"true\\\", expected "
            "a boolean\"");
  EXPECT_EQ(answers.answer_of("no-replace"),
            "err \"invalid args `replace` for command `ssh_trust`: command ssh_trust missing required key replace\"");
  EXPECT_EQ(answers.answer_of("body-error"), "err \"Cette empreinte n’est pas encore approuvée.\"");
  EXPECT_EQ(answers.answer_of("bytes"), "ok []");
  EXPECT_EQ(body_runs.load(), 4);  // two residency saves, one trust, the phases
}

TEST_F(DispatcherTest, AsyncCallRefusedDuringShutdownIsStillAnswered) {
  registry.bind("ollama_models", []() { return JsonText{"{}"}; });
  Dispatcher d(registry, run_time);
  // Shut down before the call is made, so the async task is refused. The command still counts as
  // taken, and the caller gets an answer instead of waiting forever.
  run_time.shutdown();
  EXPECT_TRUE(d.dispatch_command(call("ollama_models", "{}", answers.responder("late"))));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.answer_of("late"), "err \"command ollama_models was cancelled: the application is closing\"");
}

}  // namespace
}  // namespace mvd::ipc
