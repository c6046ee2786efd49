// mvd_workspace_terminals (src/workspace/terminals/): the workspace
// terminals. Calls mvd_workspace_files (path text), mvd_app (character cuts),
// mvd_ipc, records and mvd_platform (the process runner's pty).
//
// Interactive Bash shells rooted in a workspace folder, each in a pty of its
// own session, and the commands the agent proposes for the user to allow or
// refuse. Two process-wide tables, each behind its own lock and never held
// together: at most 16 terminals (whatever their folders, stopped ones
// included) and at most 16 proposals. Each terminal has an output thread
// (what the shell prints goes into a 262,144-byte ring) and an input thread
// (a queue of 8 blocks that writers never wait on). Stopping, closing or
// leaving the application kills every process of the terminal's session
// and pty. Nothing is written to disk. The agent never runs a command: an
// approval is the only road from a proposal to a shell, and each approval
// opens its own terminal whose first input is the approved line.
//
// Every operation answers a French sentence on failure, passed on unchanged
// by the commands and the agent's tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::workspace {

inline constexpr std::size_t kMaxTerminals = 16;
inline constexpr std::size_t kMaxProposals = 16;
inline constexpr std::size_t kTerminalOutputBytes = 256 * 1024;
inline constexpr std::size_t kTerminalInputBlocks = 8;
inline constexpr std::size_t kMaxTerminalInputBytes = 65536;
inline constexpr std::size_t kMaxProposedCommandBytes = 4000;
inline constexpr std::size_t kTerminalTitleChars = 80;
inline constexpr std::size_t kAgentReadChars = 8000;
inline constexpr std::chrono::seconds kProposalLifetime{600};

// One terminal as the page and the agent see it.
struct TerminalSession {
  std::string id;
  std::string workspace;  // the canonical folder, invalid UTF-8 replaced
  std::string shell;
  std::string title;
  bool running = false;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::uint32_t> pid;

  friend bool operator==(const TerminalSession&, const TerminalSession&) = default;

  static constexpr auto json_fields() {
    using R = TerminalSession;
    return codec::record<R>("TerminalSession", codec::field("id", &R::id), codec::field("workspace", &R::workspace),
                            codec::field("shell", &R::shell), codec::field("title", &R::title),
                            codec::field("running", &R::running), codec::nullable("exit_code", &R::exit_code),
                            codec::nullable("pid", &R::pid));
  }
};

// A read: the bytes after the cursor (standard base64), the next cursor
// (every byte ever produced counts) and whether bytes were lost before it.
struct TerminalRead {
  TerminalSession session;
  std::string data;
  std::uint64_t cursor = 0;
  bool truncated = false;

  static constexpr auto json_fields() {
    using R = TerminalRead;
    return codec::record<R>("TerminalRead", codec::field("session", &R::session), codec::field("data", &R::data),
                            codec::field("cursor", &R::cursor), codec::field("truncated", &R::truncated));
  }
};

// A command the agent proposed, waiting for the user. `created` is a
// reading of the monotonic clock and never leaves the process.
struct TerminalProposal {
  std::string id;
  std::string workspace;  // the same text form as TerminalSession's
  std::string command;    // as proposed, one line
  std::string title;
  std::string task_id;
  std::chrono::steady_clock::time_point created{};

  static constexpr auto json_fields() {
    using R = TerminalProposal;
    return codec::record<R>("TerminalProposal", codec::field("id", &R::id), codec::field("workspace", &R::workspace),
                            codec::field("command", &R::command), codec::field("title", &R::title),
                            codec::field("task_id", &R::task_id));
  }
};

// The folder's canonical path: "Dossier du terminal introuvable." when it
// cannot be resolved, "Choisis un dossier." when it is not a folder.
Result<std::filesystem::path> resolve_terminal_folder(std::string_view workspace);

// "<prefix>-<ms since 1970>-<n>", n from one counter shared by terminals
// and proposals.
std::string new_terminal_id(std::string_view prefix);

// Opens a terminal ("bash" only) in the folder. With an initial command, the
// shell starts with history expansion off and the command and a carriage
// return are its first input.
Result<TerminalSession> open_workspace_terminal(std::string_view workspace, std::string_view shell,
                                                std::string_view title,
                                                std::optional<std::string> initial_command = std::nullopt);

Result<std::vector<TerminalSession>> workspace_terminal_list(std::string_view workspace);
Result<TerminalRead> workspace_terminal_read(std::string_view id, std::string_view workspace, std::uint64_t cursor);
Result<void> workspace_terminal_write(std::string_view id, std::string_view workspace, std::string_view data);
Result<void> workspace_terminal_resize(std::string_view id, std::string_view workspace, std::uint16_t rows,
                                       std::uint16_t cols);
Result<void> workspace_terminal_stop(std::string_view id, std::string_view workspace);
Result<void> workspace_terminal_close(std::string_view id, std::string_view workspace);

// At the application's exit: every terminal ends with its processes, then
// every proposal is dropped.
void close_all_terminals();

// Queues a command for the user's decision (the identical proposal of the
// same task and folder is returned unchanged instead).
Result<TerminalProposal> propose_terminal_command(std::string_view workspace, std::string_view command,
                                                  std::string_view title, std::string_view task_id);
Result<std::vector<TerminalProposal>> workspace_terminal_pending(std::string_view workspace);
// Takes the proposal out of the table in every case; when allowed (and not
// expired) opens a Bash terminal running it, else answers none.
Result<std::optional<TerminalSession>> workspace_terminal_approve(std::string_view id, std::string_view workspace,
                                                                  bool allow);
void discard_task_terminal_proposals(std::string_view task_id);
// The five fields as a generic value (keys in byte order when written).
json::Value terminal_proposal_to_json(const TerminalProposal& proposal);

// The terminal's held output as plain text (the last 8,000 characters),
// behind the notice that it is untrusted data: keys "notice", "output",
// "session", "truncated".
Result<json::Value> read_terminal_for_agent(std::string_view id, std::string_view workspace);
// The cleaning of that read: escape sequences, CR and other controls out.
std::string clean_terminal_output(std::string_view bytes);

// Tests: the monotonic clock proposals are timed with (null: the real one).
void set_terminal_clock_for_tests(std::chrono::steady_clock::time_point (*now)());

}  // namespace mvd::workspace
