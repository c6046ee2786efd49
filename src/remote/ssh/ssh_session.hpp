// SSH sessions to a profile's server: TCP under a deadline, the host key
// checked against the profile's trusted fingerprint before any credential
// is offered, one authentication attempt, then an SFTP client that reads
// the login folder and looks at the remote root.
//
// libssh is driven by the thread that uses the session: every call here
// blocks its caller, and every wait polls the socket in steps of at most
// 100 ms, checking the caller's stop, the deadline, the inactivity limit
// and the keep-alive timer. A session belongs to one thread from connect
// to disconnect; nothing is shared between sessions. libssh stays inside
// this folder's .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"
#include "remote/ssh/ssh_profiles.hpp"

struct addrinfo;

namespace mvd {

// The refusal of every SSH operation while local-only mode is on.
inline constexpr std::string_view kSshLocalOnlyRefusal = "Mode local uniquement : SSH est interdit.";

// getaddrinfo's form; a connect resolves through it (tests hand their own).
using SshResolver = std::function<int(const char*, const char*, const addrinfo*, addrinfo**)>;

struct SshConnectOptions {
  std::chrono::milliseconds connect_deadline{12'000};   // TCP and the key exchange
  std::chrono::milliseconds inactivity_limit{45'000};   // nothing received for that long ends it
  std::chrono::milliseconds keepalive_interval{15'000};  // while waiting for an answer
  std::function<bool()> stop;                            // true: give up at the next wake-up
  // The clock of the inactivity limit and the keep-alives; empty: the steady
  // clock. The caller's deadlines keep the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::string ciphers;  // both directions; empty keeps libssh's choice (benchmarks only)
  SshResolver resolver;  // empty: the system's getaddrinfo, waited for up to connect_deadline
};

// The report of one connection check, written with exactly these keys in
// this order.
struct SshConnectionTest {
  bool ok = false;
  std::string stage;  // "timeout", "tcp", "host", "auth" or "ready"
  std::string fingerprint;
  std::string message;
  std::string server;
  std::string home;
  bool root_exists = false;
  bool root_writable = false;

  static constexpr auto json_fields() {
    return codec::record<SshConnectionTest>(
        "SshConnectionTest", codec::field("ok", &SshConnectionTest::ok),
        codec::field("stage", &SshConnectionTest::stage), codec::field("fingerprint", &SshConnectionTest::fingerprint),
        codec::field("message", &SshConnectionTest::message), codec::field("server", &SshConnectionTest::server),
        codec::field("home", &SshConnectionTest::home), codec::field("root_exists", &SshConnectionTest::root_exists),
        codec::field("root_writable", &SshConnectionTest::root_writable));
  }
  friend bool operator==(const SshConnectionTest&, const SshConnectionTest&) = default;
};

// A failed connect: a report, or an already translated message.
struct SshConnectFailure {
  std::variant<SshConnectionTest, std::string> value;

  bool is_report() const { return value.index() == 0; }
  const SshConnectionTest& report() const { return std::get<0>(value); }
  const std::string& message() const { return std::get<1>(value); }
  // The report's message or the message itself.
  const std::string& text() const { return is_report() ? report().message : message(); }
};

struct SshSessionState;

// An open, authenticated connection with its SFTP client. Move-only; a
// session dropped without disconnect_ssh_session is closed all the same.
class SshSession {
 public:
  explicit SshSession(std::unique_ptr<SshSessionState> state);
  SshSession(SshSession&&) noexcept;
  SshSession& operator=(SshSession&&) noexcept;
  ~SshSession();

  const std::string& fingerprint() const;
  const std::string& home() const;  // empty when the server gave none
  bool root_exists() const;
  bool root_writable() const;

  SshSessionState& state() { return *state_; }
  const SshSessionState& state() const { return *state_; }

 private:
  std::unique_ptr<SshSessionState> state_;
};

using SshConnectResult = std::variant<SshSession, SshConnectFailure>;

// The whole attempt. Refuses at once, before any name is resolved, while
// local-only mode is on.
SshConnectResult connect_ssh_session(const SshProfile& profile, const platform::SecretText& secret, bool authenticate,
                                     const SshConnectOptions& options = {});

// An orderly disconnect (reason 11); failures ignored.
void disconnect_ssh_session(SshSession& session);

SshConnectionTest ssh_stage_report(bool ok, std::string stage, std::string fingerprint, std::string_view message_key);

// The verdict on an observed fingerprint: equal byte for byte to the
// trusted one (an empty trusted one accepts nothing here; the caller tells
// first contact apart).
bool check_server_key(std::string_view trusted, std::string_view observed);

// Connect, and for a session disconnect and report "ready"; a message is the
// error.
Result<SshConnectionTest> probe_ssh_connection(const SshProfile& profile, const platform::SecretText& secret,
                                               bool authenticate, const SshConnectOptions& options = {});

// The secret, or, when its lookup failed, the profile marked disconnected
// and the "ssh.auth_failed" text (the lookup's own error dropped).
Result<platform::SecretText> ssh_auth_error_disconnect(Result<platform::SecretText> lookup, std::string_view id);

}  // namespace mvd
