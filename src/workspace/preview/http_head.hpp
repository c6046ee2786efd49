// The request-head reader and the socket helpers that both loopback page
// servers share: a head is read until its blank line, a size cap or a
// time-out, never trusted to arrive in one read.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvd::workspace {

enum class HeadEnd {
  Complete,  // the blank line (CR LF CR LF) arrived
  Capped,    // the cap was reached first (see HeadLimits::overflow_fails)
  Closed,    // the peer ended the stream first
  TimedOut,  // nothing more arrived in time
  Failed,    // a read error
};

struct HeadLimits {
  std::size_t chunk = 2048;
  // With overflow_fails, more than `cap` bytes ends the read as Capped (the
  // caller refuses the head); without it, reads never ask for more than
  // `cap` bytes in all and reaching it ends the read as Capped.
  std::size_t cap = 8192;
  bool overflow_fails = true;
  // Per read when `whole_deadline` is false, for the whole head otherwise.
  std::chrono::milliseconds timeout{2000};
  bool whole_deadline = false;
};

struct RequestHead {
  std::string bytes;
  HeadEnd end = HeadEnd::Failed;
};

RequestHead read_request_head(int fd, const HeadLimits& limits);

// Writes everything it can (no SIGPIPE), then ends the sending side and
// drains what the peer still sends for a moment, so that closing does not
// reset the connection before the peer has read the answer.
void send_and_finish(int fd, std::string_view bytes);

// At most `cap` bytes of an open file, read to its end; none on a read
// error. The buffer grows with what arrives, not to the cap at once.
std::optional<std::string> read_at_most(int fd, std::size_t cap, std::size_t size_hint);

// The lines of a head: split at LF, one trailing CR removed.
std::vector<std::string_view> head_lines(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string_view trim_ascii(std::string_view text);

// A listening TCP socket on 127.0.0.1 and a system-chosen port. Each step's
// failure is told apart so that callers can answer with their own texts.
enum class ListenStep { Bind, Port, NonBlocking };
struct Listener {
  int fd = -1;
  unsigned short port = 0;
  bool ok = false;
  ListenStep failed_at = ListenStep::Bind;
  int err = 0;
};
Listener listen_loopback(bool non_blocking);

}  // namespace mvd::workspace
