// mvd_platform (src/platform/): our layer over the OS: files, processes,
// credentials, known folders, system facts and the Result type. Calls no other
// library of ours.
//
// Result<T>: a value or an error text. Failures are values; nothing throws
// across a module boundary. TRY(expr) returns the error early, else yields
// the value (a GNU statement expression, as g++ and clang both accept).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mvd {

// An error text: a dotted key ("local.spawn_failed"), an upper-case code or a
// sentence, as the owning feature decides. A refusal that its callers act
// on carries a reason code beside its sentence ("model_missing"): they
// decide on the code, and the sentence is only shown, so a reworded
// sentence changes no decision.
struct Error {
  std::string message;
  std::string code;  // empty when nobody decides on this refusal
  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::string reason_code) : message(std::move(text)), code(std::move(reason_code)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }
  const std::string& message() const { return error().message; }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool failed_ = false;
};

inline Error fail(std::string text) { return Error(std::move(text)); }
// A refusal with its reason code.
inline Error fail(std::string text, std::string code) { return Error(std::move(text), std::move(code)); }

}  // namespace mvd

// Evaluates expr (a Result); on failure returns its Error from the enclosing
// function, else the expression's value is the held value.
#define TRY(expr)                                   \
  ({                                                \
    auto _mvd_try_result = (expr);                  \
    if (!_mvd_try_result.ok())                      \
      return std::move(_mvd_try_result).error();    \
    std::move(_mvd_try_result).value();             \
  })
