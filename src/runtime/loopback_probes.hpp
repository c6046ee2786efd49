// Small probes of a local server on 127.0.0.1: plain HTTP/1.1 requests with
// fixed texts over a raw TCP socket with a time-out on every connect, read
// and write, never retried inside one probe. Probes never fail loudly: a
// failure is false, no value or `Unread`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process_output.hpp"
#include "platform/result.hpp"

namespace mvd {

// Raised by the runtime stop, cleared by the launcher before a new server.
bool runtime_stop_requested();
void raise_runtime_stop_requested();
void clear_runtime_stop_requested();

// A free port on 127.0.0.1 (not reserved after return), below the system's
// ephemeral range when there is room there.
Result<std::uint16_t> free_loopback_port();
// Tests that need a port to come round again at once (as one does now and
// then over many starts): free_loopback_port gives `port` every time,
// unchecked, as if the system had just freed it.
void set_loopback_port_for_tests(std::uint16_t port);

// The range of /proc/sys/net/ipv4/ip_local_port_range's text; Linux's
// default when the text does not read as one.
std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range(std::string_view text);

// GET /v1/models; true when the first receive (48 bytes at most) begins with
// "HTTP/1.1 200" or "HTTP/1.0 200".
bool probe_ready(std::uint16_t port);

enum class ReadyWait : std::uint8_t { Ready, Stopped, Ended, TimedOut };

ReadyWait wait_ready(std::uint16_t port, std::uint64_t deadline_s);
// Also gives up when `cancel` or the runtime stop is raised, or when the
// registered instance on `instance_port` has no live process. With the
// server's `output`, a pause between probes ends early when the server says
// it is listening.
ReadyWait wait_ready_while_running(std::uint16_t port, std::uint64_t deadline_s,
                                   const std::shared_ptr<std::atomic<bool>>& cancel, std::uint16_t instance_port,
                                   const std::shared_ptr<platform::OutputTail>& output = nullptr);

// The first "n_ctx": number of GET /props (at least 512).
std::optional<std::uint32_t> probe_props_n_ctx(std::uint16_t port);

enum class SlotsState : std::uint8_t { Idle, Busy, Unread };
struct SlotsSnapshot {
  SlotsState state = SlotsState::Unread;
  std::uint64_t prompt = 0;
  std::uint64_t processed = 0;
  std::uint64_t decoded = 0;
};
// GET /slots. "next_token" is read as an array of objects (what llama-server
// 3.21.1 answers) or as one object (older builds).
SlotsSnapshot probe_slots(std::uint16_t port);
// The snapshot of a /slots body alone.
SlotsSnapshot slots_snapshot_of_body(std::string_view body);

// A 200 reply's body: GET path with 200 ms to connect and 250 ms per read;
// the text between the head and the next blank line.
std::optional<std::string> loopback_get(std::uint16_t port, std::string_view path);

struct GenerationProbe {
  std::optional<std::uint64_t> token_count;
  bool busy = false;
};
// A /slots body: busy when a slot is processing, the count the largest
// n_decoded of the busy slots; a body that is not JSON is busy when it says
// "is_processing":true, without a count.
GenerationProbe parse_slots_busy(std::string_view body);
// The tokens_predicted_total figure of a /metrics body (never busy).
GenerationProbe parse_metrics_tokens(std::string_view body);
// /slots, else /metrics.
GenerationProbe probe_generation_counter(std::uint16_t port);

// Seconds and nanoseconds since the Unix epoch.
struct UnixTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
UnixTime unix_now();
// Tokens per second of one model between this call and its last busy
// sample (kept 0.2 s to 3.0 s apart), updating the process-wide cache.
// None while alive and busy without a count.
std::optional<double> token_rate(const std::string& model_key, bool alive, bool busy,
                                 std::optional<std::uint64_t> token_count, UnixTime now);

}  // namespace mvd
