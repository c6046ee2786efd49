// Reading a child's output: lossy UTF-8 decoding (each invalid sequence
// becomes U+FFFD, as a maximal subpart) and a shared, bounded tail of what the
// child wrote, filled by reader threads that drain a pipe to its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mvd::platform {

std::string decode_utf8_lossy(std::string_view bytes);

// The last `limit` bytes of text appended, cut at a character start. Each
// chunk is decoded on its own, so a character split across two chunks turns
// into replacement characters.
class OutputTail {
 public:
  explicit OutputTail(std::size_t limit = 12000) : limit_(limit) {}
  void append(std::string_view chunk);
  std::string text() const;

  // Waits at most `bound` for output saying "listening" (a server's word
  // that its socket is open) appended since the last wait that heard it;
  // true when it came.
  bool wait_listening(std::chrono::milliseconds bound);

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable heard_cv_;
  bool heard_listening_ = false;
  std::string text_;
};

// A thread that reads `fd` in chunks of at most 512 bytes into `tail` until
// the end of the stream or an error, then closes `fd`.
std::thread start_output_reader(int fd, std::shared_ptr<OutputTail> tail);

}  // namespace mvd::platform
