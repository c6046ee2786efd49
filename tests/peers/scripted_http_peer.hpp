// A scripted HTTP/1.1 peer on 127.0.0.1 (port chosen by the system), or on
// another loopback address, in plain http or in TLS (OpenSSL): the
// stand-in for OpenAI-compatible servers and for anything else a test needs
// to misbehave on purpose. Each request gets the next reply of the script
// (or the handler's reply, or the fallback 404); a reply can answer after a
// delay, trickle its body, answer with a lying Content-Length, never answer
// or close the connection at once, send a file's bytes, stall or close
// after some bytes of the body; a HEAD gets the head alone. Every request
// is recorded (method,
// target, headers, body), and so is every connection the client closed
// while the peer was still holding it.
//
// Plain sockets rather than cpp-httplib: silence, abrupt closes and seeing
// the client hang up are exactly what that library hides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mvd::test {

struct PeerRequest {
  std::string method;
  std::string target;  // as sent: "/v1/models", or "http://host/" through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The target without query, and without scheme and host when absolute.
  std::string path() const;
  // The query of the target, without "?" (empty when none).
  std::string query() const;
};

struct PeerReply {
  enum class Action : std::uint8_t { Answer, Silence, Close };
  Action action = Action::Answer;
  int status = 200;
  std::string reason;  // empty: a standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};    // before the head
  std::chrono::milliseconds trickle{0};  // between pieces of the body
  std::chrono::milliseconds head_pause{0};  // between the status line and the headers
  std::size_t piece = 1;                 // bytes per piece when trickling
  std::optional<std::uint64_t> content_length;  // sent instead of the body's size
  // The body read from a file instead: `length` bytes from `offset`, sent
  // with sendfile (the file is opened when the reply goes out).
  struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<FileBody> file;
  // After this many bytes of the body: hold the connection without another
  // byte until the client leaves, or close it.
  std::optional<std::uint64_t> stall_after;
  std::optional<std::uint64_t> close_after;

  static PeerReply json(std::string body, int status = 200);
  static PeerReply text(std::string body, int status = 200);
  // Holds the connection open without a byte until the client leaves.
  static PeerReply silence();
  // Closes the connection without answering.
  static PeerReply close();
};

// Where and how the peer listens.
struct PeerListen {
  std::string address = "127.0.0.1";  // an IPv4 loopback address
  std::uint16_t port = 0;
  // TLS with this certificate chain and key (PEM files); plain http without.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class ScriptedHttpPeer {
 public:
  using Handler = std::function<PeerReply(const PeerRequest&)>;

  ScriptedHttpPeer();
  // On a fixed port of 127.0.0.1; throws std::runtime_error when it is taken.
  explicit ScriptedHttpPeer(std::uint16_t port);
  explicit ScriptedHttpPeer(const PeerListen& listen);
  ~ScriptedHttpPeer();
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" in TLS, the bound address)
  std::string base_url() const;
  const std::string& address() const { return address_; }

  // Queues the reply for the next request that comes in.
  void push(PeerReply reply);
  // Answers requests once the queue is empty (replaces the 404 fallback).
  void set_handler(Handler handler);
  // Called after each request is listed in requests(), before its reply is
  // chosen: whatever it records is written before the client has an answer.
  void set_observer(std::function<void()> observer);

  std::vector<PeerRequest> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least n requests were received.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit);
  // Connections that the client closed while the peer was silent or
  // trickling.
  std::size_t client_closes() const;
  bool wait_for_client_closes(std::size_t n, std::chrono::milliseconds limit);

 private:
  void accept_loop();
  void serve(int fd);
  PeerReply next_reply(const PeerRequest& request);
  bool stopping() const;

  std::string address_;
  void* tls_ = nullptr;  // SSL_CTX, kept out of this header
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends every wait on stop
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PeerReply> script_;
  Handler handler_;
  std::function<void()> observer_;
  std::vector<PeerRequest> requests_;
  std::size_t client_closes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace mvd::test
