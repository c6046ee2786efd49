// Reading one named argument of a call, and answering a call from a body's
// outcome. Arguments are read by their camelCase key with the record codec
// kit from the parsed arguments object: strict readers, an optional
// argument (std::optional<T>) absent or null gives none, keys nobody reads
// are ignored. Every failure reads
//   invalid args `{key}` for command `{name}`: {reason}
// Successes are answered as compact JSON ("null" for no value), failures as
// the error text in a JSON string.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::ipc {

// A body's answer that is JSON text already (a peer's answer passed on
// unchanged).
struct JsonText {
  std::string text;
};

std::string invalid_args_text(const CommandInfo& info, std::string_view key, std::string_view reason);
std::string missing_key_reason(const CommandInfo& info, std::string_view key);
std::string bytes_payload_reason(const CommandInfo& info, std::string_view key);
// What a wrapper answers when a body throws instead of returning.
std::string unexpected_fault_text(const CommandInfo& info, std::string_view reason);

namespace detail {
struct ArgLookup {
  const json::Value* value = nullptr;  // nullptr: key absent
  bool bytes = false;                  // the payload is raw bytes
};
ArgLookup lookup_arg(const Payload& payload, std::string_view key);

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> read_command_arg(const CommandInfo& info, std::string_view key, const Payload& payload) {
  detail::ArgLookup found = detail::lookup_arg(payload, key);
  if (found.bytes) return Error(invalid_args_text(info, key, bytes_payload_reason(info, key)));
  if (!found.value) {
    if constexpr (detail::is_std_optional<T>::value) return T{};
    else return Error(invalid_args_text(info, key, missing_key_reason(info, key)));
  }
  Result<T> read = codec::from_value<T>(*found.value);
  if (!read.ok()) return Error(invalid_args_text(info, key, read.message()));
  return read;
}

// The JSON text of a success value.
template <class T>
std::string answer_json(T&& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, JsonText>) return std::forward<T>(value).text;
  else return codec::to_compact(value);
}

// Answers from what a body returned: Result<T>, Result<void>, or a plain
// value (which always means success). The writers of the codec kit cannot
// fail, so a success is always answered with its JSON.
template <class T>
void answer_command(const CommandResponder& responder, T&& outcome) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Result<void>>) {
    if (outcome.ok()) responder.succeed_json("null");
    else responder.fail(outcome.message(), outcome.error().code);
  } else if constexpr (detail::is_result<V>::value) {
    // A large text answer is moved on, not copied.
    if (outcome.ok()) responder.succeed_json(answer_json(std::forward<T>(outcome).value()));
    else responder.fail(outcome.message(), outcome.error().code);
  } else {
    responder.succeed_json(answer_json(outcome));
  }
}

inline void answer_command(const CommandResponder& responder) { responder.succeed_json("null"); }

}  // namespace mvd::ipc
