// A text that holds a secret (an API key, a password). Every buffer it ever
// used is wiped before it goes back to the allocator, and the text itself is
// wiped when it dies; it has no stream output and no implicit conversion, so
// it does not drift into a log or an error text by accident.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mvd::platform {

// Overwrites n bytes with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t n);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretText {
 public:
  using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text.data(), text.size()) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  // Also clears a short text kept inside the object itself.
  void wipe() noexcept {
    secure_wipe(text_.data(), text_.capacity());
    text_.clear();
  }
  String text_;
};

// `text` with every occurrence of `secret` replaced by "[redacted]", so an
// error a peer echoed never carries the key on; an empty secret changes
// nothing.
std::string redact_secret(std::string_view text, const SecretText& secret);

}  // namespace mvd::platform
