// Watching a generation on one of this host's local servers: what was asked
// goes to `runtime-generation.log`, a thread looks at the server's /slots
// every 400 ms while the request runs and logs its progress (on a change,
// else every 15 s), its first token and, after 30 s at under 2 tokens a
// second, that it is slow; the end line closes the watch, with a summary in
// `runtime-generation-slow.log` for a slow one. The watch only observes.
//
// A monitor stops watching at once when its watch ends or the program shuts
// down (its pause is an interruptible wait), and by itself once its server's
// process has exited or left the instance registry. Its thread then waits
// up to 30 s for the next watch before it ends; shutdown ends it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/loopback_probes.hpp"
#include "runtime/runtime_logs.hpp"

namespace mvd {

// 0: not watched.
using GenerationId = std::uint64_t;

// The id of a new watch when `base_url`'s port is that of a live local
// instance; 0 (and nothing logged) otherwise.
GenerationId host_generation_monitor(std::string_view base_url, const std::vector<LogField>& fields);
// The same, the fields built only once the port is found watched.
GenerationId host_generation_monitor_lazy(std::string_view base_url,
                                          const std::function<std::vector<LogField>()>& fields);
// Ends the watch and writes the end line; nothing for id 0.
void log_generation_slow_end(GenerationId id, std::string_view event, const std::vector<LogField>& fields);

// Ends a watch however the request ends: unless `end` was called, the
// destructor (an exception, an abandoned call) writes "cancel" with the
// read "dropped".
class GenerationWatchScope {
 public:
  explicit GenerationWatchScope(GenerationId id) : id_(id) {}
  GenerationWatchScope(const GenerationWatchScope&) = delete;
  GenerationWatchScope& operator=(const GenerationWatchScope&) = delete;
  ~GenerationWatchScope();
  void end(std::string_view event, const std::vector<LogField>& fields);
  GenerationId id() const { return id_; }

 private:
  GenerationId id_;
};

// The port written in a URL: the text between its second ":" and the next
// "/", as a decimal number; 0 when there is none.
std::uint16_t generation_port_of(std::string_view base_url);

// One pass of a monitor thread over a snapshot taken `elapsed_ms` after the
// thread began: whether it logs progress, the first token, the slow line.
struct MonitorPassState {
  std::string last_signature;
  std::uint64_t last_log_ms = 0;
  bool first_token_logged = false;
  bool slow = false;
};
struct MonitorPassOutcome {
  bool progress = false;
  bool first_token = false;
  bool slow = false;
};
MonitorPassOutcome generation_monitor_pass(MonitorPassState& state, const SlotsSnapshot& snapshot,
                                           std::uint64_t elapsed_ms);

// Seam for tests: the monotonic clock (milliseconds) and the pause between
// passes of the threads started from now on. An empty clock is the steady
// clock.
void set_generation_monitor_timing(std::function<std::uint64_t()> now_ms, std::chrono::milliseconds period);
void reset_generation_monitor_timing();

// Shutdown: ends every monitor thread now and waits for them. The watches
// stay registered, so their end lines are still written.
void stop_generation_monitors();

// How many watches monitor threads are running or about to run (threads
// that ended are joined; waiting ones do not count).
std::size_t running_generation_monitors();

}  // namespace mvd
