#include "runtime/loopback_probes.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/data_dir.hpp"
#include "app/run_time_jobs.hpp"
#include "platform/file_text.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_socket.hpp"

namespace mvd {
namespace {

// Stays raised until it is cleared, so a wait_ready_while_running begun with it still raised ends
// before its first probe.
std::atomic<bool> stop_requested{false};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

using Socket = LoopbackSocket;

// "Connection: close" has the server end the connection after its reply, which is how read_to_end
// learns that the reply is complete. The target goes in as given and needs its leading slash.
std::string request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// A null pointer, a non-number and a number that is not an unsigned 64-bit integer all give no
// value, so callers can pass the result of get() without a check.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

// The runtime stop flag decides how an early end is named: Stopped when it is raised, Ended for a
// cancel, a dead process or a closing app without it.
ReadyWait early_end() { return runtime_stop_requested() ? ReadyWait::Stopped : ReadyWait::Ended; }

// Probes at most every 120 ms; a pause ends at once when `output` hears the
// server say it is listening.
template <class Extra>
ReadyWait wait_loop(std::uint16_t port, std::uint64_t deadline_s, Extra&& extra,
                    platform::OutputTail* output = nullptr) {
  const auto start = Clock::now();
  // The steady clock keeps the deadline in place when the system time is changed. A deadline of 0
  // s returns TimedOut without one probe.
  const auto deadline = start + std::chrono::seconds(deadline_s);
  for (;;) {
    if (Clock::now() >= deadline) return ReadyWait::TimedOut;
    if (auto stop = extra()) return *stop;
    if (app_closing()) return early_end();
    if (probe_ready(port)) return ReadyWait::Ready;
    const auto now = Clock::now();
    // The probe may have taken several hundred milliseconds, so the pause is worked out from a
    // fresh time; the earlier one would let it run past the deadline.
    if (now >= deadline) return ReadyWait::TimedOut;
    const auto pause = std::min<Clock::duration>(deadline - now, milliseconds(120));
    // Rounded up, so a rest of less than a millisecond becomes a wait of 1 ms and not of 0.
    if (output)
      output->wait_listening(std::chrono::ceil<milliseconds>(pause));
    else
      std::this_thread::sleep_for(pause);
  }
}

}  // namespace

bool runtime_stop_requested() { return stop_requested.load(); }
void raise_runtime_stop_requested() { stop_requested.exchange(true); }
void clear_runtime_stop_requested() { stop_requested.store(false); }

namespace {

// Binds a listening socket on 127.0.0.1:port (0: the system's choice) and
// gives the port it got; the socket is closed again.
Result<std::uint16_t> try_loopback_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // getsockname writes the bound address back into `a`; without it a request for port 0 would
  // return 0 and not the port the system chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close() may overwrite errno, so the code of the failed call is saved first.
    const int e = errno;
    ::close(fd);
    return fail(errno_text(e));
  }
  ::close(fd);
  if (a.sin_family != AF_INET || a.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return fail("loopback required");
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

}  // namespace

// "32768\t60999\n" gives {32768, 60999}. An empty text, a reversed pair such as "40000 30000" or
// an end above 65535 gives the default pair. from_chars skips no white space itself, hence the
// skip before each number. `low` needs no check against 65535 because it may not exceed `high`.
std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range(std::string_view text) {
  unsigned low = 0, high = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n')) ++p;
  };
  skip();
  auto r = std::from_chars(p, end, low);
  if (r.ec != std::errc()) return {32768, 60999};
  p = r.ptr;
  skip();
  r = std::from_chars(p, end, high);
  if (r.ec != std::errc() || low > high || high > 65535) return {32768, 60999};
  return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

// A port the system hands out for outgoing connections can be given to
// another socket between this check and the server's own bind, and the
// server then ends before it loads anything: ports below the ephemeral
// range are chosen first, where only an explicit bind can take them.
namespace {
std::atomic<std::uint16_t> test_port{0};  // 0: none
}  // namespace

void set_loopback_port_for_tests(std::uint16_t port) { test_port.store(port); }

Result<std::uint16_t> free_loopback_port() {
  static std::mutex lock;
  // Seeded once, at the first call. The multiplier is odd, so two processes with different ids
  // that get here at the same clock tick still start from different states.
  static std::uint32_t state = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                               static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  if (const std::uint16_t port = test_port.load(); port != 0) return port;
  // Read at each call, so a changed system setting counts without a restart. An unreadable file
  // becomes an empty text and so the default low end, 32768.
  const std::uint16_t low =
      ephemeral_port_range(platform::read_file_text("/proc/sys/net/ipv4/ip_local_port_range", 64).value_or("")).first;
  constexpr std::uint16_t kFirst = 10000;
  // With a low end of 32768 the candidates are 10000 to 32767. At 10100 or below there is too
  // little room, and the choice goes straight to the system.
  if (low > kFirst + 100) {
    for (int attempt = 0; attempt < 32; ++attempt) {
      std::uint16_t port;
      {
        // The lock covers the draw alone; binding runs outside it, so callers do not wait for each
        // other's socket calls.
        std::lock_guard guard(lock);
        // A linear congruential step modulo 2^32. The lowest bits of such a state repeat after
        // short periods, so the shift by 8 drops them before the remainder is taken.
        state = state * 1664525u + 1013904223u;
        port = static_cast<std::uint16_t>(kFirst + (state >> 8) % (low - kFirst));
      }
      // A port in use fails here and the next one is drawn; after 32 failures the system chooses.
      if (auto got = try_loopback_port(port)) return got;
    }
  }
  return try_loopback_port(0);
}

bool probe_ready(std::uint16_t port) {
  Socket s;
  if (!s.connect(port, milliseconds(300))) return false;
  s.set_read_timeout(milliseconds(300));
  s.set_write_timeout(milliseconds(300));
  if (!s.send_all(request("/v1/models"))) return false;
  char buf[48] = {};
  // A peer that closes without a word gives 0 bytes, an empty text and so false. A status line
  // that arrives in pieces shorter than 12 bytes also reads as not ready, and a wait loop simply
  // asks again.
  const ssize_t n = s.receive(buf, sizeof buf);
  if (n < 0) return false;
  const std::string text = platform::decode_utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
  return text.size() >= 12 && (text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200"));
}

// Looks at neither a cancel flag nor the registry: before the deadline, a closing app is what ends
// this wait without an answer.
ReadyWait wait_ready(std::uint16_t port, std::uint64_t deadline_s) {
  return wait_loop(port, deadline_s, [] { return std::optional<ReadyWait>(); });
}

ReadyWait wait_ready_while_running(std::uint16_t port, std::uint64_t deadline_s,
                                   const std::shared_ptr<std::atomic<bool>>& cancel, std::uint16_t instance_port,
                                   const std::shared_ptr<platform::OutputTail>& output) {
  return wait_loop(
      port, deadline_s,
      [&]() -> std::optional<ReadyWait> {
        if ((cancel && cancel->load()) || runtime_stop_requested() || app_closing()) return early_end();
        // `reg` lives until this check returns, so it is not held during the probe or the pause.
        // `e` is used within that span and does not leave it.
        auto reg = lock_instance_registry();
        LocalInstance* e = reg.find_port(instance_port);
        if (!e || !instance_alive(*e)) return early_end();
        return std::nullopt;
      },
      output.get());
}

std::optional<std::uint32_t> probe_props_n_ctx(std::uint16_t port) {
  Socket s;
  if (!s.connect(port, milliseconds(400))) return std::nullopt;
  if (!s.set_read_timeout(milliseconds(400)) || !s.set_write_timeout(milliseconds(400)))
    return std::nullopt;
  if (!s.send_all(request("/props"))) return std::nullopt;
  std::string reply;
  // Unlike the slots probe, this one refuses a reply that did not end with the peer's close: 32768
  // cut short after four digits would pass as 3276.
  if (s.read_to_end(reply) != Socket::ReadEnd::Closed || !platform::is_valid_utf8(reply)) return std::nullopt;
  // A plain text search, so the first match counts at whatever depth it stands. The key with its
  // quotes and colon is 8 characters long, hence at + 8 below.
  const auto at = reply.find("\"n_ctx\":");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = trim_white_space(std::string_view(reply).substr(at + 8));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The largest 32-bit value, 4294967295, has 10 digits. The limit also keeps stoull from throwing
  // on a number too long for 64 bits.
  if (digits == 0 || digits > 10) return std::nullopt;
  const std::uint64_t v = std::stoull(std::string(rest.substr(0, digits)));
  if (v > 0xFFFFFFFFull || v < 512) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

SlotsSnapshot slots_snapshot_of_body(std::string_view body) {
  SlotsSnapshot snap;
  auto doc = json::parse(body);
  if (!doc.ok() || !doc->is_array()) return snap;
  // A parsed array is enough to leave Unread: an empty one, or one without a processing slot,
  // stays Idle.
  snap.state = SlotsState::Idle;
  for (const auto& slot : doc->as_array()) {
    if (!slot.is_object()) continue;
    const auto* processing = slot.get("is_processing");
    if (!processing || !processing->is_bool() || !processing->as_bool()) continue;
    snap.state = SlotsState::Busy;
    // The largest value is taken field by field, so the figures may come from different slots:
    // busy slots with prompts of 800 and 1200 and decoded counts of 90 and 10 give 1200 and 90.
    if (auto v = non_negative(slot.get("n_prompt_tokens"))) snap.prompt = std::max(snap.prompt, *v);
    if (auto v = non_negative(slot.get("n_prompt_tokens_processed"))) snap.processed = std::max(snap.processed, *v);
    const auto* next = slot.get("next_token");
    const auto take = [&](const json::Value& t) {
      if (!t.is_object()) return;
      if (auto v = non_negative(t.get("n_decoded"))) snap.decoded = std::max(snap.decoded, *v);
    };
    if (next && next->is_array())
      for (const auto& t : next->as_array()) take(t);
    else if (next)
      take(*next);
  }
  return snap;
}

// The status line is not looked at. A reply whose body is not a JSON array, such as an error
// object or a body cut off midway, comes out as Unread through the parser.
SlotsSnapshot probe_slots(std::uint16_t port) {
  Socket s;
  if (!s.connect(port, milliseconds(300))) return {};
  if (!s.set_read_timeout(milliseconds(800))) return {};
  if (!s.send_all(request("/slots"))) return {};
  std::string reply;
  (void)s.read_to_end(reply);  // what arrived before an error still counts
  const std::string text = platform::decode_utf8_lossy(reply);
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  const auto body_start = head_end + 4;
  const auto body_end = text.find("\r\n\r\n", body_start);
  return slots_snapshot_of_body(
      std::string_view(text).substr(body_start, body_end == std::string::npos ? std::string::npos : body_end - body_start));
}

}  // namespace mvd

namespace mvd {
namespace {

// Loopback sockets live in the anonymous namespace above; this one reuses them.
struct TokenSample {
  // Milliseconds since the epoch. The wide type holds a 64-bit count of seconds times 1000 without
  // overflow.
  unsigned __int128 at_ms = 0;
  std::uint64_t count = 0;
};

// Guards the map behind token_cache(); hold it for as long as a reference or iterator into the map
// is in use.
std::mutex token_mutex;
std::map<std::string, TokenSample>& token_cache() {
  static std::map<std::string, TokenSample> cache;
  return cache;
}

std::uint64_t saturating_count(double v) {
  if (!(v > 0)) return 0;  // negative and not-a-number
  // As a double this literal is 2^64, the first value the cast below could not represent, so
  // equality must be caught too.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<std::string> loopback_get(std::uint16_t port, std::string_view path) {
  Socket s;
  if (!s.connect(port, milliseconds(200))) return std::nullopt;
  if (!s.set_read_timeout(milliseconds(250))) return std::nullopt;
  if (!s.send_all(request(path))) return std::nullopt;
  std::string reply;
  (void)s.read_to_end(reply);  // a read error keeps what arrived
  const std::string text = platform::decode_utf8_lossy(reply);
  // The shortest accepted start, "HTTP/1.1 200", is 12 characters: 8 for the version and 4 for the
  // space and code. This check keeps both slices below in range.
  if (text.size() < 12) return std::nullopt;
  const std::string_view head(text.data(), 8);
  if (head != "HTTP/1.1" && head != "HTTP/1.0") return std::nullopt;
  if (std::string_view(text).substr(8, 4) != " 200") return std::nullopt;
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return text;
  const auto start = head_end + 4;
  const auto end = text.find("\r\n\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

GenerationProbe parse_slots_busy(std::string_view body) {
  GenerationProbe g;
  auto doc = json::parse(body);
  if (!doc.ok()) {
    // loopback_get can hand over a body cut off by a time-out, which does not parse. The search
    // then settles for the flag, spelled without a space or with one.
    g.busy = body.find("\"is_processing\":true") != std::string_view::npos ||
             body.find("\"is_processing\": true") != std::string_view::npos;
    return g;
  }
  if (!doc->is_array()) return g;
  for (const auto& slot : doc->as_array()) {
    if (!slot.is_object()) continue;
    const auto* processing = slot.get("is_processing");
    if (!processing || !processing->is_bool() || !processing->as_bool()) continue;
    g.busy = true;
    const auto* next = slot.get("next_token");
    if (!next || !next->is_array()) continue;
    for (const auto& t : next->as_array()) {
      if (!t.is_object()) continue;
      // The count stays unset when no busy slot carries n_decoded, which token_rate treats
      // differently from a count of 0.
      if (auto v = non_negative(t.get("n_decoded"))) g.token_count = std::max(g.token_count.value_or(0), *v);
    }
  }
  return g;
}

GenerationProbe parse_metrics_tokens(std::string_view body) {
  GenerationProbe g;
  constexpr std::string_view kName = "tokens_predicted_total";
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    // The name may follow a prefix: "app:tokens_predicted_total{id="0"} 1.5e3" loses its label
    // block and gives 1500. The first line that yields a number wins.
    const auto at = line.find(kName);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kName.size());
    if (const auto again = rest.find(kName); again != std::string_view::npos) rest = rest.substr(0, again);
    rest = trim_white_space(rest);
    if (rest.starts_with('{')) {
      const auto close = rest.find('}');
      if (close == std::string_view::npos) continue;
      rest = trim_white_space(rest.substr(close + 1));
    }
    const auto word_end = rest.find_first_of(" \t");
    // Ends at the first blank, so a timestamp after the value is ignored.
    std::string_view word = rest.substr(0, word_end);
    if (word.empty()) continue;
    // from_chars, not strtod: the sample reads the same under every locale.
    if (word.size() > 1 && word.front() == '+') word.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The whole word must be a number. For "tokens_predicted_total_x 5" the word is "_x", so a
    // longer metric name is passed over.
    if (ec != std::errc() || end != word.data() + word.size()) continue;
    g.token_count = saturating_count(v);
    return g;
  }
  return g;
}

GenerationProbe probe_generation_counter(std::uint16_t port) {
  // A 200 reply to /slots settles the matter even when it shows no work; /metrics is asked when
  // there is no such reply.
  if (auto slots = loopback_get(port, "/slots")) return parse_slots_busy(*slots);
  return parse_metrics_tokens(loopback_get(port, "/metrics").value_or(""));
}

UnixTime unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives zero, since both fields are unsigned.
  if (since.count() < 0) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return {static_cast<std::uint64_t>(ns / 1000000000), static_cast<std::uint32_t>(ns % 1000000000)};
}

// A sample of 100 tokens at 1000 ms followed by 150 at 2000 ms gives 50 tokens per second. The
// first busy sample of a model has nothing to compare with and gives 0.
std::optional<double> token_rate(const std::string& model_key, bool alive, bool busy,
                                 std::optional<std::uint64_t> token_count, UnixTime now) {
  std::optional<TokenSample> previous;
  {
    std::lock_guard lock(token_mutex);
    if (auto it = token_cache().find(model_key); it != token_cache().end()) previous = it->second;
  }
  // Returns before the cache is touched, so the last good sample stays for the next call.
  if (alive && busy && !token_count) return std::nullopt;
  const unsigned __int128 now_ms =
      static_cast<unsigned __int128>(now.seconds) * 1000 + static_cast<unsigned __int128>(now.nanos / 1000000);
  double rate = 0;
  // A system clock set back would make the unsigned difference wrap, so such a pair is left at
  // rate 0.
  if (alive && busy && token_count && previous && now_ms >= previous->at_ms) {
    const double elapsed = static_cast<double>(now_ms - previous->at_ms) / 1000.0;
    if (elapsed >= 0.2 && elapsed <= 3.0) {
      // A count lower than before, as after a server restart, gives 0 instead of wrapping round.
      const std::uint64_t delta = *token_count >= previous->count ? *token_count - previous->count : 0;
      rate = static_cast<double>(delta) / elapsed;
    }
  }
  std::lock_guard lock(token_mutex);
  // The sample is replaced even when the pair was too close or too far apart to give a rate. An
  // idle model loses its sample, so the next run is not measured across the pause.
  if (busy && token_count) token_cache()[model_key] = TokenSample{now_ms, *token_count};
  else if (!busy) token_cache().erase(model_key);
  return rate;
}

}  // namespace mvd
