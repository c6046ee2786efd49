// The one gate every line that changes a server passes: the read-only
// inspection lines, the fixed admin forms behind at most one sudo prefix,
// the docker compose forms and the reverse-proxy check forms; nothing else.
// Also the sudo forms: the mode chosen from what the preflight saw, the two
// prefixes, and the masking of the sudo password, which travels only on the
// standard input of the steps that need it and never in a line.
// Pure: no state, no lock, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "remote/admin/remote_command_table.hpp"

namespace mvd {

enum class SudoMode : std::uint8_t { root, non_interactive, password, none };

// -n: fail rather than ask; -S -p x: read the password from standard input
// with the prompt "x"; --: the command that follows is never an option.
inline constexpr std::string_view kSudoNonInteractivePrefix = "sudo -n -- ";
inline constexpr std::string_view kSudoPasswordPrefix = "sudo -S -p x -- ";
inline constexpr std::string_view kMaskedSecret = "\u2022\u2022\u2022\u2022";

// sudo's env_reset drops DEBIAN_FRONTEND from the caller's environment, so
// `env` under sudo sets it for apt alone: without it debconf reads its
// answers from standard input, where the sudo password may be waiting.
inline constexpr std::string_view kAptNoninteractive = "env DEBIAN_FRONTEND=noninteractive ";

inline constexpr std::size_t kMutationStepLimit = 40;

// The prefix of a mode; empty for root and none.
std::string_view sudo_prefix(SudoMode mode);

// Byte for byte, nothing trimmed; at most one sudo prefix is removed.
bool remote_command_allowed(std::string_view line);
bool docker_command_allowed(std::string_view line);
bool is_allowed_proxy_command(std::string_view line);
// A managed nginx (".conf") or caddy (".caddy") fragment of a normalised
// hostname.
bool is_managed_fragment_path(std::string_view path);

// An optional "+", ASCII digits only, no overflow, greater than 0.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

SudoMode sudo_mode_from_status(const SudoStatus& status);
// The prefixed line, or the text of ssh.shell_unavailable when the result
// is not admitted.
Result<std::string> sudo_wrap(SudoMode mode, std::string_view line);

struct MutationStep {
  std::string command;  // the complete line, prefix included
  std::chrono::seconds time_limit{0};
  bool needs_password = false;  // the password goes on its standard input
};

// Before any connection: 1 to 40 steps, each admitted, each step that
// needs the password under "sudo -S -p x -- ", and a non-empty password in
// no line. Else the text of ssh.shell_unavailable.
Result<void> check_mutation_steps(const std::vector<MutationStep>& steps, const platform::SecretText& password);

// Every occurrence, left to right without overlaps, becomes "••••"; an
// empty password leaves the text as it is.
std::string mask_sudo_password(std::string_view text, const platform::SecretText& password);

}  // namespace mvd
