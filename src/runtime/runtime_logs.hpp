// The local runtime host's three size-capped logs in the data folder:
// `runtime-startup.log` (launches and how their readiness wait ended),
// `runtime-generation.log` and `runtime-generation-slow.log` (generation
// requests). Every write rewrites the whole file and cuts it back by the
// file's own rule, under one lock per file, and never reports a failure.
// Values of the generation logs pass through `log_safe_value`; the startup
// detail is condensed by `runtime_log_excerpt`, which masks file paths
// (Windows forms and home folders).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime_checks.hpp"

namespace mvd {

using LogField = std::pair<std::string, std::string>;

void log_runtime_startup(std::string_view event, std::uint32_t pid, std::uint16_t port, u128 elapsed_ms,
                         std::string_view detail);
void log_generation(std::uint64_t generation, std::string_view event, const std::vector<LogField>& fields);
void log_generation_slow(std::uint64_t generation, std::string_view event, const std::vector<LogField>& fields);

std::string log_safe_value(std::string_view value);
std::vector<std::string> format_log_fields(const std::vector<LogField>& fields);

// One line of a server's output or a detail: paths masked with "…", the
// trimmed non-empty lines that mention an error-like word (all when none
// does), the last four joined by blanks, at most 420 bytes.
std::string runtime_log_excerpt(std::string_view text);

// The cut rules, applied to a file's whole text.
std::string cut_startup_log(std::string text);
std::string cut_generation_log(std::string text);
std::string cut_generation_slow_log(std::string text);

}  // namespace mvd
