// The generation monitor: its pass rule (progress on a change or after
// 15 s, the first token once, the slow rule) as a table, and its thread
// against a /slots stand-in registered as a local instance (a real sleep
// process) with the clock injected, so the 30 s and 15 s marks are exact.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "peers/scripted_http_peer.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/eventually.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Covers the monitor at two levels: the pass rule is called directly with hand-built snapshots and
// times, and the threaded watch is run through host_generation_monitor against a scripted /slots
// peer. In the threaded tests a probe itself moves the clock to the time of the snapshot it
// returns, so the log depends on the script and not on the speed of the machine. Results are read
// back from the two log files, filtered by generation id, and from the count of running monitors.
// A test fills the steps before it starts a watch, and its watches must be over by TearDown.
SlotsSnapshot busy(std::uint64_t prompt, std::uint64_t processed, std::uint64_t decoded) {
  return {SlotsState::Busy, prompt, processed, decoded};
}

// Slow means strictly under two tokens a second on average since the start, judged from 30 s on.
// At 30000 ms the bound is 60 tokens, so 59 is slow and 60 is not; at 90000 ms it is 180. A prompt
// still being read (40 of 100, nothing decoded) counts as slow, while an empty prompt or a
// snapshot without a busy slot does not. The largest possible decoded count must still read as
// fast.
TEST(GenerationMonitorPass, TheSlowRuleComparesTheAverageRateWithTwoTokensASecond) {
  struct Case {
    std::uint64_t elapsed_ms;
    SlotsSnapshot snapshot;
    bool slow;
  };
  const std::vector<Case> cases = {
      {30000, busy(100, 100, 59), true},    {30000, busy(100, 100, 60), false},
      {29999, busy(100, 100, 59), false},   {30000, busy(100, 40, 0), true},
      {30000, busy(0, 0, 0), false},        {30000, SlotsSnapshot{}, false},
      {90000, busy(100, 100, 179), true},   {90000, busy(100, 100, 180), false},
      {30000, busy(1, 1, UINT64_MAX), false},
  };
  for (const auto& c : cases) {
    // A new state for each case: the slow verdict is remembered in it, so a shared one would
    // silence the later slow rows.
    MonitorPassState state;
    EXPECT_EQ(generation_monitor_pass(state, c.snapshot, c.elapsed_ms).slow, c.slow)
        << c.elapsed_ms << " ms, prompt " << c.snapshot.prompt << ", decoded " << c.snapshot.decoded;
    // The same state is asked again 20 s later with a single token decoded, a far worse rate, and
    // must stay quiet because the verdict was already given.
    if (c.slow)
      EXPECT_FALSE(generation_monitor_pass(state, busy(100, 100, 1), c.elapsed_ms + 20000).slow) << "at most once";
  }
}

TEST(GenerationMonitorPass, ProgressOnAChangeOrAfterFifteenSecondsAndTheFirstTokenOnce) {
  // One state runs through the whole table, so the steps only make sense in this order.
  MonitorPassState state;
  struct Step {
    std::uint64_t at;
    SlotsSnapshot snapshot;
    bool progress;
    bool first_token;
  };
  // The 15 s run from the last progress, not from the last pass. After the line at 400, 15399 is
  // 14999 ms later and silent, and 15400 is exactly 15000 and reports. Likewise the quiet pass at
  // 17400 does not restart the interval begun at 17000: 31999 is silent and 32000 reports. The
  // first token is flagged at 16600, where decoded leaves zero, and not again when it grows to 9.
  const std::vector<Step> steps = {
      {400, SlotsSnapshot{}, true, false},           // the empty signature differs from any
      {800, SlotsSnapshot{}, false, false},          {15399, SlotsSnapshot{}, false, false},
      {15400, SlotsSnapshot{}, true, false},         {15800, busy(50, 10, 0), true, false},
      {16200, busy(50, 50, 0), true, false},         {16600, busy(50, 50, 3), true, true},
      {17000, busy(50, 50, 9), true, false},         {17400, busy(50, 50, 9), false, false},
      {31999, busy(50, 50, 9), false, false},        {32000, busy(50, 50, 9), true, false},
  };
  for (const auto& s : steps) {
    const auto out = generation_monitor_pass(state, s.snapshot, s.at);
    EXPECT_EQ(out.progress, s.progress) << s.at;
    EXPECT_EQ(out.first_token, s.first_token) << s.at;
  }
}

// The port ends at the next slash or at the end of the text. Zero stands for no usable port: no
// second colon, nothing after it, a character that is not a digit, or a number above 65535.
TEST(GenerationMonitorPort, ThePortIsTheTextAfterTheSecondColon) {
  EXPECT_EQ(generation_port_of("http://127.0.0.1:8080/v1"), 8080);
  EXPECT_EQ(generation_port_of("http://127.0.0.1:8080"), 8080);
  EXPECT_EQ(generation_port_of("http://localhost/v1"), 0);
  EXPECT_EQ(generation_port_of("http://h:99999"), 0);
  EXPECT_EQ(generation_port_of("http://h:80a/"), 0);
  EXPECT_EQ(generation_port_of("http://h:/x"), 0);
}

// A /slots stand-in that, before answering each probe, sets the clock and
// the body of the next scripted step (the last one repeats).
class GenerationMonitorThread : public test::RuntimeTest {
 protected:
  struct Step {
    std::uint64_t clock_ms;
    std::string body;
  };
  void SetUp() override {
    RuntimeTest::SetUp();
    // The injected clock captures the fixture, so it has to be out of use before the fixture is
    // destroyed; TearDown sees to that. The 10 ms is the pause between probes.
    set_generation_monitor_timing([this] { return clock.load(); }, 10ms);
    peer.set_handler([this](const test::PeerRequest& request) {
      // Requests for other paths are answered 404 and neither count as probes nor consume a step.
      if (request.path() != "/slots") return test::PeerReply::json("{}", 404);
      std::lock_guard lock(mutex);
      ++probes;
      // Steps are removed only while more than one is left, so the last stays and answers every
      // later probe. The clock is set before the reply leaves, so the pass made from this body
      // already sees the time that belongs to it.
      if (steps.size() > 1) {
        clock = steps.front().clock_ms;
        const std::string body = steps.front().body;
        steps.pop_front();
        return test::PeerReply::json(body);
      }
      // With no steps at all the clock is left alone and the slot list is empty.
      if (!steps.empty()) clock = steps.front().clock_ms;
      return test::PeerReply::json(steps.empty() ? "[]" : steps.front().body);
    });
    // A model file name of its own: a stop of "tiny.gguf" in a test running
    // beside this one ends every server of ours that names such a file.
    add_instance((data / "generation-watch.gguf").string(), InstanceState::available, "inst-1", peer.port());
  }
  // The clock that points into this fixture is replaced first, then the monitors are waited for,
  // and only then does the base class tear down what they use.
  void TearDown() override {
    reset_generation_monitor_timing();
    EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }, 5s));
    RuntimeTest::TearDown();
  }
  // One busy slot whose prompt is fully processed: the same number fills both prompt fields, so
  // only the decoded count tells the steps apart.
  static std::string slots(std::uint64_t prompt, std::uint64_t decoded) {
    return R"([{"id":0,"is_processing":true,"n_prompt_tokens":)" + std::to_string(prompt) +
           R"(,"n_prompt_tokens_processed":)" + std::to_string(prompt) + R"(,"next_token":[{"n_decoded":)" +
           std::to_string(decoded) + "}]}]";
  }
  // A file that does not exist reads as empty text, so comparing with "" also covers a log that
  // was never created.
  std::string file(const char* name) const {
    std::ifstream in(data / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The events of one generation in order, each with its fields.
  std::vector<std::string> events(const char* name, GenerationId gen) const {
    std::vector<std::string> out;
    std::istringstream in(file(name));
    // The spaces on both sides keep generation 1 from matching the lines of generation 12. What
    // stands before the mark is dropped, so the expected lines need no varying prefix.
    const std::string mark = " gen=" + std::to_string(gen) + " ";
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    return out;
  }
  // The peer's handler changes the counter under the same mutex while the test reads it.
  std::size_t probe_count() {
    std::lock_guard lock(mutex);
    return probes;
  }
  // The count rises when a probe arrives, before its answer is used. With one monitor, probe n
  // therefore proves that the first n-1 answers have been through a pass; waiting for n alone says
  // nothing about answer n.
  bool wait_probes(std::size_t n) {
    return test::eventually([&] { return probe_count() >= n; }, 10s);
  }
  std::string url() const { return peer.base_url() + "/v1"; }

  test::ScriptedHttpPeer peer;
  // Atomic because the monitor reads it without the mutex while the handler writes it.
  std::atomic<std::uint64_t> clock{0};
  std::mutex mutex;
  std::deque<Step> steps;
  std::size_t probes = 0;
};

TEST_F(GenerationMonitorThread, LogsProgressTheFirstTokenAndASlowGeneration) {
  // The clock starts at 0, so the step times are also the elapsed times. The step at 2000 changes
  // nothing and comes 1 s after a line, so it logs nothing; the one at 30600 repeats the counts of
  // 30500 and is silent too.
  steps = {{1000, slots(100, 0)},  {2000, slots(100, 0)}, {16000, slots(100, 0)},
           {17000, slots(100, 5)}, {30000, slots(100, 59)}, {30500, slots(100, 60)}, {30600, slots(100, 60)}};
  const GenerationId gen = host_generation_monitor(url(), {{"messages", "1"}, {"stream", "false"}});
  ASSERT_NE(gen, 0u);
  // Seven steps, eight probes: the eighth request shows that the seventh answer was handled.
  ASSERT_TRUE(wait_probes(8));
  log_generation_slow_end(gen, "end", {{"outcome", "complete"}, {"read", "done"}, {"cancelled", "false"}});

  const std::string pid = std::to_string(pid_of(0));
  const std::string port = std::to_string(peer.port());
  const std::string at = "pid=" + pid + " port=" + port;
  const std::string waiting = at + " read=waiting busy=true prompt=100 processed=100 decoded=";
  const std::vector<std::string> expected = {
      "prepared " + at + " phase=available host_stop=false global_stop=false messages=1 stream=false",
      "request " + at + " read=waiting",
      "progress " + waiting + "0 unread=0",   // 1000: the first pass
      "progress " + waiting + "0 unread=0",   // 16000: 15 s after the last line
      "progress " + waiting + "5 unread=0",   // 17000: a change
      "first-token " + at + " decoded=5",
      "progress " + waiting + "59 unread=0",  // 30000: slow
      "progress " + waiting + "60 unread=0",  // 30500
      "end outcome=complete read=done cancelled=false",
  };
  const auto got = events("runtime-generation.log", gen);
  EXPECT_EQ(got, expected) << file("runtime-generation.log");
  // The slow line goes to this second file only. Its summary carries 30500, the time of the last
  // progress, although the clock stood at 30600 when the generation ended.
  EXPECT_EQ(events("runtime-generation-slow.log", gen),
            (std::vector<std::string>{
                "slow " + at + " elapsed_ms=30000 prompt=100 processed=100 decoded=59",
                "slow-end elapsed_ms=30500 prompt=100 processed=100 decoded=60 outcome=complete read=done cancelled=false"}))
      << file("runtime-generation-slow.log");
}

TEST_F(GenerationMonitorThread, AGenerationThatIsNotSlowWritesNoSlowLine) {
  // 60 tokens in 30 s is exactly two a second, the first rate that is not slow.
  steps = {{1000, slots(100, 0)}, {30000, slots(100, 60)}};
  const GenerationId gen = host_generation_monitor(url(), {});
  // The third probe shows that the step at 30000 was judged before the end is logged.
  ASSERT_TRUE(wait_probes(3));
  log_generation_slow_end(gen, "end", {{"outcome", "complete"}});
  EXPECT_TRUE(events("runtime-generation-slow.log", gen).empty()) << file("runtime-generation-slow.log");
  EXPECT_EQ(events("runtime-generation.log", gen).back(), "end outcome=complete");
}

TEST_F(GenerationMonitorThread, NoLiveInstanceOnThePortMeansNoWatch) {
  EXPECT_EQ(host_generation_monitor("http://127.0.0.1:1/v1", {{"a", "b"}}), 0u);
  EXPECT_EQ(host_generation_monitor("http://localhost/v1", {}), 0u);
  // The peer still answers on the port, so the refusal below comes from the ended process and not
  // from a failed connection.
  kill_entry(0);
  EXPECT_EQ(host_generation_monitor(url(), {}), 0u);
  EXPECT_EQ(file("runtime-generation.log"), "");
  EXPECT_EQ(running_generation_monitors(), 0u);
  log_generation_slow_end(0, "end", {});  // nothing for id 0
  EXPECT_EQ(file("runtime-generation.log"), "");
}

TEST_F(GenerationMonitorThread, TwoGenerationsAtOnceHaveTheirOwnIdsAndThreads) {
  steps = {{1000, slots(10, 1)}};
  const GenerationId a = host_generation_monitor(url(), {});
  const GenerationId b = host_generation_monitor(url(), {});
  EXPECT_EQ(b, a + 1);
  // Both watches are on the same port and still count separately.
  EXPECT_EQ(running_generation_monitors(), 2u);
  log_generation_slow_end(a, "end", {});
  log_generation_slow_end(b, "end", {});
  log_generation_slow_end(b, "end", {});  // already ended: the line, no summary
  EXPECT_EQ(events("runtime-generation.log", b).back(), "end ");
  EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }));
}

TEST_F(GenerationMonitorThread, DroppingTheCallEndsTheWatchAndItsProbes) {
  steps = {{1000, slots(10, 1)}};
  GenerationId gen = 0;
  {
    GenerationWatchScope scope(host_generation_monitor(url(), {}));
    // The id is copied out because the scope is gone when the log is read.
    gen = scope.id();
    ASSERT_TRUE(wait_probes(2));
  }
  // Leaving the block without a call to end() makes the scope write the cancel line itself.
  EXPECT_EQ(events("runtime-generation.log", gen).back(), "cancel outcome=cancel read=dropped cancelled=true");
  ASSERT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }));
  // Counted only once no monitor runs; the 100 ms that follow would hold about ten pauses of 10
  // ms, enough for a leftover probe to show.
  const auto seen = probe_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe_count(), seen);
}

TEST_F(GenerationMonitorThread, AKilledServerEndsItsMonitor) {
  steps = {{1000, slots(10, 1)}};
  GenerationWatchScope scope(host_generation_monitor(url(), {}));
  ASSERT_NE(scope.id(), 0u);
  ASSERT_TRUE(wait_probes(2));
  // The scope is still open here: the monitor has to notice the dead process by itself.
  kill_entry(0);
  ASSERT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }));
  const auto seen = probe_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe_count(), seen) << "no /slots request after the process ended";
  const GenerationId gen = scope.id();
  // The watch has already stopped, yet the caller's end must still reach the log under the same
  // id.
  scope.end("end", {{"outcome", "complete"}});
  EXPECT_EQ(events("runtime-generation.log", gen).back(), "end outcome=complete");
}

TEST_F(GenerationMonitorThread, AnInstanceThatLeavesTheRegistryEndsItsMonitor) {
  steps = {{1000, slots(10, 1)}};
  GenerationWatchScope scope(host_generation_monitor(url(), {}));
  ASSERT_TRUE(wait_probes(2));
  // The lock is a temporary released at the end of this statement; held through the wait below, it
  // could keep the monitor from seeing that its entry is gone.
  lock_instance_registry().entries().clear();
  EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }));
}

TEST_F(GenerationMonitorThread, EndingStopsALongPauseAtOnce) {
  // Replaces the 10 ms pause before the watch starts, so a watch that slept its pause out would
  // overrun the 60 s limits by far.
  set_generation_monitor_timing([this] { return clock.load(); }, std::chrono::minutes(10));
  const GenerationId gen = host_generation_monitor(url(), {});
  ASSERT_NE(gen, 0u);
  const auto start = std::chrono::steady_clock::now();
  log_generation_slow_end(gen, "end", {});
  EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the end waited out the pause";
  // The pause comes before the first probe, so a watch ended during it has asked the server
  // nothing.
  EXPECT_EQ(probe_count(), 0u);
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  // On Linux this directory holds one entry for each thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count once threads that were just joined have left the list: the
// same for ten readings in a row (bounded: 10 s).
std::size_t settled_threads_of_this_process() {
  std::size_t last = threads_of_this_process();
  int same = 0;
  for (const auto until = std::chrono::steady_clock::now() + 10s; same < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = threads_of_this_process();
    // Any change starts the row again. If the count never settles, the last reading is returned
    // when the 10 s are over.
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// A watch that follows an ended one is run by the thread that waits, not by
// a new thread; shutdown ends the waiting thread too.
TEST_F(GenerationMonitorThread, AThreadWhoseWatchEndedRunsTheNextWatch) {
  // No probe in the test's time: the stand-in starts no thread of its own.
  set_generation_monitor_timing([this] { return clock.load(); }, std::chrono::minutes(10));
  // Ends threads that earlier tests in this process may have left waiting. Otherwise the first
  // watch would reuse one of them and the count would not rise by one.
  stop_generation_monitors();
  const std::size_t before = settled_threads_of_this_process();
  const GenerationId a = host_generation_monitor(url(), {});
  ASSERT_NE(a, 0u);
  EXPECT_EQ(threads_of_this_process(), before + 1);
  log_generation_slow_end(a, "end", {});
  // The running count is of watches, not threads: it falls to zero here while the thread itself
  // lives on.
  ASSERT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }));
  EXPECT_EQ(threads_of_this_process(), before + 1) << "the thread waits for the next watch";
  const GenerationId b = host_generation_monitor(url(), {});
  ASSERT_NE(b, 0u);
  EXPECT_EQ(running_generation_monitors(), 1u);
  EXPECT_EQ(threads_of_this_process(), before + 1);
  log_generation_slow_end(b, "end", {});
  // rfind from position 0 is a prefix test: the reused thread opens the log of the new generation
  // with its own prepared line.
  EXPECT_EQ(events("runtime-generation.log", b).front().rfind("prepared pid=", 0), 0u);
  EXPECT_EQ(events("runtime-generation.log", b).back(), "end ");
  stop_generation_monitors();
  // A joined thread can stay listed a moment while the system finishes it.
  EXPECT_TRUE(test::eventually([&] { return threads_of_this_process() == before; })) << threads_of_this_process();
}

TEST_F(GenerationMonitorThread, ShutdownStopsEveryMonitorAndTheEndLineIsStillWritten) {
  set_generation_monitor_timing([this] { return clock.load(); }, std::chrono::minutes(10));
  const GenerationId a = host_generation_monitor(url(), {});
  const GenerationId b = host_generation_monitor(url(), {});
  ASSERT_EQ(running_generation_monitors(), 2u);
  const auto start = std::chrono::steady_clock::now();
  stop_generation_monitors();
  // Checked without waiting: stop_generation_monitors must not return before the watches are over.
  EXPECT_EQ(running_generation_monitors(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the shutdown waited out the pause";
  // Both ids outlive their watches, so calls that finish after the shutdown still get their
  // closing line.
  log_generation_slow_end(a, "end", {});
  log_generation_slow_end(b, "cancel", {});
  EXPECT_EQ(events("runtime-generation.log", b).back(), "cancel ");
}

}  // namespace
}  // namespace mvd
