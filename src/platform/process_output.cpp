/*
 * Turns a child's raw output into valid UTF-8 and keeps its tail for other threads. A reader
 * thread passes each chunk to the shared tail, which decodes it outside the lock, then appends,
 * looks for the awaited word and trims under it. A waiter sleeps on the condition variable until
 * the word's flag is set or its bound passes.
 */
#include "platform/process_output.hpp"

#include <errno.h>
#include <unistd.h>

namespace mvd::platform {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kListening = "listening";

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The range of the second byte only. Narrowing it after E0, ED, F0 and F4 rejects overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character.
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence is one replacement.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= n) { ok = false; break; }
      const auto d = static_cast<unsigned char>(s[j]);
      const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (d < l || d > h) { ok = false; break; }
    }
    if (ok) out.append(s.substr(i, need + 1));
    else out += kReplacement;
    // The byte that broke a sequence is not consumed: E2 82 41 gives one replacement for the first
    // two bytes, then "A".
    i = j;
  }
  return out;
}

void OutputTail::append(std::string_view chunk) {
  std::string decoded = decode_utf8_lossy(chunk);
  std::unique_lock lock(mutex_);
  const std::size_t before = text_.size();
  text_ += decoded;
  // From a little before the new text, for a word split across two chunks.
  const std::size_t from = before >= kListening.size() ? before - (kListening.size() - 1) : 0;
  // Searched before the trim below, which could cut the word away.
  const bool heard = text_.find(kListening, from) != std::string::npos;
  if (text_.size() > limit_) {
    std::size_t start = text_.size() - limit_;
    while (start < text_.size() && cont(static_cast<unsigned char>(text_[start]))) ++start;
    text_.erase(0, start);
  }
  if (heard) {
    heard_listening_ = true;
    lock.unlock();
    heard_cv_.notify_all();
  }
}

bool OutputTail::wait_listening(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const bool heard = heard_cv_.wait_for(lock, bound, [this] { return heard_listening_; });
  // Hearing the word uses it up, so the next wait needs a new one; one that came before this call
  // still counts.
  heard_listening_ = false;
  return heard;
}

std::string OutputTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::thread start_output_reader(int fd, std::shared_ptr<OutputTail> tail) {
  // The thread holds its own share of the tail, so the tail outlives a caller that drops its
  // pointer.
  return std::thread([fd, tail = std::move(tail)] {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        tail->append(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
  });
}

}  // namespace mvd::platform
