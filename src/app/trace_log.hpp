// The close and ask trace logs: plain-text lines in the data folder
// ("close-trace.log", "ask-trace.log") recording the steps of the page's close
// flow and ask flow. Only the fixed step names are accepted, a line can never
// be broken by what the page sends, a value that looks like a secret is
// masked, and each log is capped: past kTraceLogCap bytes it is cut to its
// newest half (at a line start) before the next line goes in.
//
// Also the two text helpers the rest of the program bounds its texts with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

// The first n characters (Unicode scalar values) of text; nothing is
// appended at the cut, which never falls inside a character.
std::string truncate_chars(std::string_view text, std::size_t n);

// The ASCII letters and digits of text and the seven characters space, "-",
// ".", "/", "=", "\" and "_", in order, at most n of them.
std::string keep_trace_chars(std::string_view text, std::size_t n);

inline constexpr std::size_t kAskTraceDetailChars = 120;
inline constexpr std::uint64_t kTraceLogCap = 1024 * 1024;

// Appends "<elapsed_ms> <step>" to close-trace.log.
Result<void> close_trace_append(std::string_view step, std::uint64_t elapsed_ms);
// Appends "<step> <detail>" to ask-trace.log, the detail reduced to the
// trace characters with secret-looking words masked.
Result<void> ask_trace_append(std::string_view step, std::string_view detail);

// The detail as it is written to the ask log.
std::string ask_trace_detail(std::string_view detail);

}  // namespace mvd
