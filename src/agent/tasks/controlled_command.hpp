// Controlled command runs and the allow-listed validations built on them.
//
// A controlled run starts one fixed program (never through a shell) in its
// own process group, with no input, a scrubbed environment and both output
// streams drained to their end by the calling thread, which keeps the
// newest 8192 bytes of each. It ends with the whole group killed: on time-out, on cancel and once
// the main process has ended, so nothing the command started outlives it.
// A run never fails as a value: every way it ends is a status.
//
// A validation is one of fifteen fixed ids; the model names an id, never a
// command line. The runner checks the task, the workspace, the sandbox and
// the project before anything starts, and always answers one record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

class TaskControl;

inline constexpr std::string_view kRunPassed = "PASSED";
inline constexpr std::string_view kRunFailed = "FAILED";
inline constexpr std::string_view kRunTimedOut = "TIMED_OUT";
inline constexpr std::string_view kRunCancelled = "CANCELLED";
inline constexpr std::string_view kRunUnavailable = "UNAVAILABLE";

// --- controlled process runs -------------------------------------------------

inline constexpr std::size_t kControlledReadChunk = 65536;  // a whole pipe buffer per read
inline constexpr std::size_t kControlledKeptBytes = 8192;  // the newest, per stream
inline constexpr std::size_t kExcerptWholeBytes = 4000;
inline constexpr std::size_t kExcerptTailBytes = 3997;
inline constexpr std::chrono::milliseconds kControlledPoll{40};
// How long the pipes are read once the main process has ended, for a pipe
// still held by something that left the group.
inline constexpr std::chrono::milliseconds kReaderGrace{2000};

struct ControlledCommandSpec {
  std::filesystem::path program;  // the executable file itself
  std::vector<std::string> arguments;
  std::filesystem::path working_dir;
  bool cargo_env = false;
};

struct ControlledRunOutcome {
  std::string status;
  std::string stdout_excerpt;
  std::string stderr_excerpt;
  // The main process's code. After our SIGKILL it is the system's 137
  // (128 + 9); none when it could not be learnt.
  std::optional<std::int32_t> exit_code;
  bool truncated = false;
  bool timeout = false;
  bool cancelled = false;
  bool process_started = false;
};

// Blocks until the run is over; `control` may be null (never cancelled).
ControlledRunOutcome run_controlled_process(const ControlledCommandSpec& spec, std::chrono::nanoseconds timeout,
                                            const TaskControl* control);
// The same with the cargo environment off (the dependency installer's way).
ControlledRunOutcome run_controlled_command(const std::filesystem::path& program, std::vector<std::string> arguments,
                                            const std::filesystem::path& working_dir,
                                            std::chrono::nanoseconds timeout, const TaskControl* control);

// At most 4000 bytes kept whole; a longer text gives "…" and its end from the
// first character start at or after its length minus 3997. `cut` tells which.
std::string output_excerpt(std::string_view text, bool* cut = nullptr);

// The names of the program's environment a child may see; an entry ending
// in "*" is a prefix. Everything else is dropped (sockets, session buses,
// the program's own MVD_* settings, npm_config_*).
std::span<const std::string_view> controlled_env_allowlist();
bool controlled_env_allows(std::string_view name);
// The child's whole environment: the allowed part of the program's own,
// then CARGO_TERM_COLOR and GIT_TERMINAL_PROMPT, and with `cargo_target`
// CARGO_NET_OFFLINE and CARGO_TARGET_DIR.
std::vector<std::pair<std::string, std::string>> controlled_environment(
    const std::optional<std::filesystem::path>& cargo_target);

// The cargo target folder of a working folder: one private (0700) folder
// made per program run under $TMPDIR or /tmp and removed when the program
// exits, then one 0700 sub-folder per canonical working folder (its last
// component, "-" and a short hash of the whole path).
Result<std::filesystem::path> cargo_target_dir(const std::filesystem::path& working_dir);

// An executable regular file of exactly that name in the first absolute
// PATH entry that holds one; nothing without PATH.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

struct NpmCli {
  std::filesystem::path node;
  std::filesystem::path cli;  // npm-cli.js, given to node as its first argument
};
// node on PATH and the first regular npm-cli.js of: <node dir>/node_modules/
// npm/bin, <node dir>/../lib/node_modules/npm/bin, /usr/share/nodejs/npm/bin.
std::optional<NpmCli> resolve_npm_cli();

// --- validation actions ------------------------------------------------------

inline constexpr std::string_view kArbitraryCommandRejected = "arbitrary command rejected";
inline constexpr std::string_view kActionUnavailable = "action unavailable";

// The fifteen ids, in the order the availability list gives them.
std::span<const std::string_view> validation_action_ids();

// An id, or the refusal text as the error.
Result<std::string> parse_validation_action(const json::Value& arguments);
std::vector<std::string> available_validation_actions(const std::filesystem::path& workspace);
std::optional<ControlledCommandSpec> plan_validation_command(std::string_view id,
                                                             const std::filesystem::path& workspace);
std::string_view validation_command_line(std::string_view id);
std::uint32_t validation_timeout_secs(std::string_view id);
std::string_view validation_progress_kind(std::string_view id);

std::optional<std::filesystem::path> find_manifest_dir(const std::filesystem::path& workspace,
                                                       std::string_view file_name);
std::optional<std::filesystem::path> package_json_script_dir(const std::filesystem::path& workspace,
                                                             std::string_view script);
bool dir_has_extension(const std::filesystem::path& folder, std::string_view extension);
std::string normalize_script_text(std::string_view text);

// --- validation run record ---------------------------------------------------

struct ValidationRunRecord {
  std::string action_id;
  std::string request_id;
  std::string task_id;
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::optional<std::int32_t> exit_code;
  std::string status;
  std::string stdout_excerpt;
  std::string stderr_excerpt;
  bool truncated = false;
  bool timeout = false;
  bool cancelled = false;
  bool process_started = false;
  std::uint32_t error_count = 0;

  static constexpr auto json_fields() {
    using R = ValidationRunRecord;
    return codec::record<R>(
        "ValidationRunRecord", codec::field("action_id", &R::action_id), codec::field("request_id", &R::request_id),
        codec::field("task_id", &R::task_id), codec::field("started_at", &R::started_at),
        codec::field("ended_at", &R::ended_at), codec::nullable("exit_code", &R::exit_code),
        codec::field("status", &R::status), codec::field("stdout_excerpt", &R::stdout_excerpt),
        codec::field("stderr_excerpt", &R::stderr_excerpt), codec::field("truncated", &R::truncated),
        codec::field("timeout", &R::timeout), codec::field("cancelled", &R::cancelled),
        codec::field("process_started", &R::process_started), codec::field("error_count", &R::error_count));
  }
  // The compact fourteen-member object (also as an element of a writer's array).
  void to_json(json::Writer& w) const { codec::write(w, *this); }
  std::string to_json() const { return codec::to_compact(*this); }
  friend bool operator==(const ValidationRunRecord&, const ValidationRunRecord&) = default;
};

std::uint64_t unix_millis_now();
std::uint32_t count_error_lines(std::string_view stdout_excerpt, std::string_view stderr_excerpt);
ValidationRunRecord early_validation_record(std::string_view action, std::string_view request_id,
                                            std::string_view task_id, std::uint64_t started_at,
                                            std::string_view status);
ValidationRunRecord unavailable_validation_record(std::string_view action, std::string_view request_id,
                                                  std::string_view task_id, std::uint64_t started_at,
                                                  std::string_view message);

// --- validation runner -------------------------------------------------------

// The command line and the ending of the run's end event.
std::string validation_outcome_detail(std::string_view id, const ValidationRunRecord& record);

// Blocking; one record whatever happens. `control` may be null.
ValidationRunRecord run_validation(std::string_view workspace, std::string_view action, std::string_view request_id,
                                   std::string_view task_id, const TaskControl* control);

}  // namespace mvd
