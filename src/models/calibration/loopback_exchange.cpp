/*
 * Sends one HTTP request to a loopback port and hands back the body of the answer. The public
 * exchange functions differ only in their time-outs and in whether they insist on status 200; all
 * go through the internal exchange, which connects, writes head then body, reads to the end and
 * cuts off the headers. ChatCompletionThread runs the same exchange in the background and
 * publishes the answer through a shared future. The thread owns everything it uses, so a handle
 * can be joined, polled or abandoned.
 */
#include "models/calibration/loopback_exchange.hpp"

#include <utility>

#include "platform/process_output.hpp"
#include "records/json/writer.hpp"
#include "runtime/loopback_socket.hpp"

namespace mvd {

// `rest` runs while the outer object is still open and the messages array is closed, so it must
// write whole key and value pairs and close whatever it opens.
std::string one_message_chat_body(std::string_view content, const std::function<void(json::Writer&)>& rest) {
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("messages");
  w.begin_array();
  w.element();
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.string(content);
  w.end_object();
  w.end_array();
  rest(w);
  w.end_object();
  return out;
}
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct ExchangeLimits {
  milliseconds read;
  milliseconds write;
  bool only_ok = false;
};

std::optional<std::string> exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body, const ExchangeLimits& limits) {
  LoopbackSocket socket;
  // A loopback connect is refused at once by a closed port, but one to a
  // listener with a full backlog would wait for minutes: the read time-out
  // bounds it too (the write time-out when reads wait for ever).
  const milliseconds connect_limit = limits.read.count() > 0 ? limits.read : limits.write;
  if (!socket.connect(port, connect_limit)) return std::nullopt;
  (void)socket.set_read_timeout(limits.read);
  (void)socket.set_write_timeout(limits.write);
  // The announced length is the body's size in bytes, or 0 without a body, in which case the head
  // is all that is sent.
  if (!socket.send_all(loopback_request_head(method, path, body ? body->size() : 0))) return std::nullopt;
  if (body && !body->empty() && !socket.send_all(*body)) return std::nullopt;
  std::string raw;
  // A failed or timed-out read keeps what came: a half body is the caller's
  // to reject.
  if (socket.read_to_end(raw, kLoopbackAnswerLimit) == LoopbackSocket::ReadEnd::TooLarge) return std::nullopt;
  std::string text = platform::decode_utf8_lossy(raw);
  // Assigning a fresh string, unlike clear(), is meant to give the buffer back; an answer can
  // reach 64 MiB and the decoded copy already exists.
  raw = std::string();
  if (limits.only_ok) {
    // "HTTP/1.1 200" is exactly 12 characters; the size check keeps the view below from reaching
    // past a shorter answer.
    if (text.size() < 12) return std::nullopt;
    const std::string_view status(text.data(), 12);
    if (status != "HTTP/1.1 200" && status != "HTTP/1.0 200") return std::nullopt;
  }
  const auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  // Skips the four bytes of the blank line. An answer that ends right there yields an empty
  // string, which differs from nothing.
  text.erase(0, blank + 4);
  return text;
}

}  // namespace

std::string loopback_request_head(std::string_view method, std::string_view path, std::size_t body_length) {
  std::string head;
  head.reserve(method.size() + path.size() + 112);
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1\r\n");
  // HTTP/1.1 keeps connections open by default. Since the exchange reads until the server closes,
  // it would otherwise wait for the read time-out after a complete answer.
  head.append("Connection: close\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("\r\n");
  return head;
}

std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body, std::uint32_t read_timeout_s) {
  return exchange(port, method, path, body, {seconds(read_timeout_s), seconds(30), false});
}

std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body, std::uint32_t read_timeout_s,
                                             std::uint32_t write_timeout_s) {
  return exchange(port, method, path, body, {seconds(read_timeout_s), seconds(write_timeout_s), false});
}

std::optional<std::string> bench_loopback_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& body) {
  return exchange(port, method, path, body, {seconds(180), seconds(10), true});
}

ChatCompletionThread::ChatCompletionThread(std::string request_body, std::uint16_t port,
                                           std::uint32_t read_timeout_s) {
  std::promise<std::optional<std::string>> done;
  // The future has to be taken before the promise moves into the thread's lambda.
  result_ = done.get_future().share();
  thread_ = std::thread([body = std::optional<std::string>(std::move(request_body)), port, read_timeout_s,
                         done = std::move(done)]() mutable {
    auto answer = loopback_exchange(port, "POST", "/v1/chat/completions", body, read_timeout_s);
    // Frees the request before waiters are woken, so a long prompt does not outlive its use.
    body.reset();
    done.set_value(std::move(answer));
  });
}

// Destroying a joinable std::thread terminates the program, so an unjoined one is detached. A
// moved-from handle has no thread, and nothing happens.
ChatCompletionThread::~ChatCompletionThread() { leave(); }

bool ChatCompletionThread::wait_for(std::chrono::milliseconds limit) const {
  // The valid() test covers a moved-from handle, whose future has no state to wait on.
  return result_.valid() && result_.wait_for(limit) == std::future_status::ready;
}

std::optional<std::string> ChatCompletionThread::join() {
  // A second join, or one after leave(), gives nothing. After the first, copies obtained from
  // result() still hold the answer, because get() on a shared future does not consume it.
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  return result_.get();
}

void ChatCompletionThread::leave() {
  if (thread_.joinable()) thread_.detach();
}

ChatCompletionThread chat_completion_thread(std::string request_body, std::uint16_t port,
                                            std::uint32_t read_timeout_s) {
  return ChatCompletionThread(std::move(request_body), port, read_timeout_s);
}

}  // namespace mvd
