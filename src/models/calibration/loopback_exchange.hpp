// One plain HTTP/1.1 request to a server this program started on 127.0.0.1,
// for the calibration run, the KV-cache trial and the benchmarks: the head
// and the body written on a raw socket, everything read until the server
// closes, the body after the first blank line returned as lossy UTF-8. The
// status line is not judged (error bodies come back like successes) except
// by the benchmark variant, which takes only 200 answers. No operation says
// why it failed: a refused connect, a failed write, an answer without a
// blank line or one above 64 MiB all give nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mvd {

namespace json {
class Writer;
}

// A chat request body holding one user message; `rest` writes the members
// that follow "messages".
std::string one_message_chat_body(std::string_view content, const std::function<void(json::Writer&)>& rest);

// Answers above this many bytes are dropped whole.
inline constexpr std::size_t kLoopbackAnswerLimit = std::size_t{64} << 20;

// The read time-out applies to each wait for data; it also bounds the
// connect. The write time-out is 30 s.
std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body, std::uint32_t read_timeout_s);

// The same with the write time-out given too.
std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body, std::uint32_t read_timeout_s,
                                             std::uint32_t write_timeout_s);

// Reads wait up to 180 s, writes 10 s; only a "HTTP/1.x 200" answer counts.
std::optional<std::string> bench_loopback_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& body);

// The request head, exactly as both exchanges write it.
std::string loopback_request_head(std::string_view method, std::string_view path, std::size_t body_length);

// One POST /v1/chat/completions on a thread of its own, so that the caller
// can watch the server meanwhile. The request body, the answer and the
// completion live in state the thread shares, never on the caller's stack:
// the caller may join it, wait on it for a bounded time, or leave it running
// (destroying an unjoined handle leaves the thread to end on its own).
class ChatCompletionThread {
 public:
  ChatCompletionThread(std::string request_body, std::uint16_t port, std::uint32_t read_timeout_s);
  ~ChatCompletionThread();
  ChatCompletionThread(ChatCompletionThread&&) noexcept = default;
  ChatCompletionThread& operator=(ChatCompletionThread&&) = delete;
  ChatCompletionThread(const ChatCompletionThread&) = delete;
  ChatCompletionThread& operator=(const ChatCompletionThread&) = delete;

  // True once the answer (or nothing) is there; waits at most `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Waits for the end and returns the answer; once only.
  std::optional<std::string> join();
  // Lets the thread run on alone; its answer is dropped.
  void leave();
  // The completion, for callers that wait on it with others.
  std::shared_future<std::optional<std::string>> result() const { return result_; }

 private:
  std::shared_future<std::optional<std::string>> result_;
  std::thread thread_;
};

ChatCompletionThread chat_completion_thread(std::string request_body, std::uint16_t port,
                                            std::uint32_t read_timeout_s);

}  // namespace mvd
