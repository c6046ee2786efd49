#include "remote/ssh/remote_command.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>

#include "platform/process_output.hpp"
#include "remote/ssh/ssh_transport.hpp"

namespace mvd {

namespace {

struct Gathered {
  std::string out, err;  // raw bytes, each at most kRemoteOutputLimit
  std::optional<std::uint32_t> status;
};

// The rest of a stream is still read, and dropped.
void keep(std::string& into, const char* data, std::size_t n) {
  const std::size_t room = kRemoteOutputLimit - std::min(into.size(), kRemoteOutputLimit);
  into.append(data, std::min(n, room));
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  // The last one reported wins; an exit signal sets none.
  static_cast<Gathered*>(user)->status = static_cast<std::uint32_t>(status);
}

// Owns the call's channel: on every way out the callbacks go first (libssh
// may keep a freed channel until the server's close arrives), then the
// close is sent and given a moment to leave, so that the server frees its
// side too.
class Channel {
 public:
  Channel(SshSessionState& s, Gathered& g) : s_(s) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = &g;
    callbacks_.channel_exit_status_function = on_exit_status;
    channel_ = ssh_channel_new(s.ssh);
    if (channel_ != nullptr) ssh_set_channel_callbacks(channel_, &callbacks_);
    event_ = ssh_event_new();
    if (event_ != nullptr && ssh_event_add_session(event_, s.ssh) != SSH_OK) {
      ssh_event_free(event_);
      event_ = nullptr;
    }
  }
  ~Channel() {
    if (channel_ != nullptr) {
      ssh_remove_channel_callbacks(channel_, &callbacks_);
      if (opened_ && ssh_is_connected(s_.ssh)) {
        ssh_channel_close(channel_);
        ssh_blocking_flush(s_.ssh, 50);
      }
      ssh_channel_free(channel_);
    }
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, s_.ssh);
      ssh_event_free(event_);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool usable() const { return channel_ != nullptr && event_ != nullptr; }
  ssh_channel get() const { return channel_; }
  void mark_opened() { opened_ = true; }

  // Lets libssh take what the socket holds: the channel's reads stop
  // handling packets once the server's end-of-file is in, and the exit
  // status usually comes after it.
  bool pump() { return ssh_event_dopoll(event_, 0) != SSH_ERROR; }

 private:
  SshSessionState& s_;
  ssh_channel_callbacks_struct callbacks_{};
  ssh_channel channel_ = nullptr;
  ssh_event event_ = nullptr;
  bool opened_ = false;
};

enum class Step { done, failed, abandoned };

// Calls `attempt` until it is no longer SSH_AGAIN, waiting in between.
template <typename Attempt>
Step until_done(SshSessionState& s, SshClock::time_point deadline, Attempt attempt) {
  for (;;) {
    const int rc = attempt();
    if (rc == SSH_OK) return Step::done;
    if (rc != SSH_AGAIN) return Step::failed;
    const SshWait w = ssh_wait(s, deadline);
    if (w == SshWait::stopped || w == SshWait::timed_out) return Step::abandoned;
    if (w != SshWait::ready) return Step::failed;
  }
}

// Writes what the window takes of `input` and its line feed; false once
// the channel refuses a write.
bool write_some(ssh_channel ch, std::string_view input, std::size_t& written) {
  static constexpr char kLineFeed = '\n';
  while (written <= input.size()) {
    const bool last = written == input.size();
    const char* from = last ? &kLineFeed : input.data() + written;
    const std::size_t left = last ? 1 : input.size() - written;
    const int n = ssh_channel_write(ch, from, static_cast<std::uint32_t>(std::min<std::size_t>(left, 32 * 1024)));
    if (n < 0) return false;
    if (n == 0) return true;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RemoteCommandRun run_ssh_command(SshSession& session, std::string_view command, std::string_view input,
                                 std::chrono::steady_clock::time_point deadline) {
  SshSessionState& s = session.state();
  RemoteCommandRun run;
  Gathered g;
  Channel channel(s, g);
  if (!channel.usable()) return run;
  ssh_channel ch = channel.get();

  Step step = until_done(s, deadline, [&] { return ssh_channel_open_session(ch); });
  if (step != Step::done) {
    run.abandoned = step == Step::abandoned;
    return run;
  }
  channel.mark_opened();
  // No pty and no environment request: the locale travels in the line, which
  // works under every login shell and whatever the server's AcceptEnv.
  const std::string line = std::string(kRemoteCommandPrefix) + std::string(command);
  step = until_done(s, deadline, [&] { return ssh_channel_request_exec(ch, line.c_str()); });
  if (step != Step::done) {
    run.abandoned = step == Step::abandoned;
    return run;
  }

  // Nothing written and no end-of-file for an empty input: a command that
  // reads it waits for the deadline.
  bool writing = !input.empty();
  std::size_t written = 0;
  char buf[16 * 1024];
  for (;;) {
    if (writing) {
      const bool ok = write_some(ch, input, written);
      if (!ok || written > input.size()) {
        // A failed write is ignored: the command's output still counts.
        ssh_channel_send_eof(ch);
        writing = false;
      }
    }
    bool gone = !channel.pump();
    for (int is_stderr : {0, 1}) {
      for (;;) {
        const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
        if (n > 0) {
          keep(is_stderr ? g.err : g.out, buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && n != SSH_EOF) gone = true;
        break;
      }
    }
    if (gone || ssh_channel_is_closed(ch) || !ssh_is_connected(s.ssh)) break;
    const SshWait w = ssh_wait(s, deadline);
    if (w == SshWait::stopped || w == SshWait::timed_out) {
      run.abandoned = true;
      return run;
    }
    // A silent or lost connection ends the call with what had come.
    if (w != SshWait::ready) break;
  }
  run.output.stdout = platform::decode_utf8_lossy(g.out);
  run.output.stderr = platform::decode_utf8_lossy(g.err);
  run.output.exit_status = g.status;
  return run;
}

}  // namespace mvd
