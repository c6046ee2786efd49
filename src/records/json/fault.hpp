// Reader faults: the message of a failed read and, for text input, the
// one-based line and column where it happened (0 when not positioned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mvd::json {

class Number;

struct Fault {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // "msg at line L column C", or the bare message when not positioned.
  std::string text() const;
};

// An empty Status is success.
using Status = std::optional<Fault>;

inline Status custom_fault(std::string message) { return Fault{std::move(message), 0, 0}; }

// Descriptions used in reader messages.
std::string describe_string(std::string_view s);      // string "..." (debug-quoted)
std::string describe_number(const Number& n);         // integer `5` / floating point `2.5`
std::string display_f64(double v);                    // plain decimal form of a float
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace mvd::json

#define JSON_TRY(expr)                       \
  do {                                       \
    if (::mvd::json::Status _mvd_s = (expr)) \
      return _mvd_s;                         \
  } while (0)
