// A local server's child process and what reads it. The child leads its own
// process group (see platform/process), which stands in for a job object:
// ending the group ends the server and everything it started, and the death
// signal ends the server with the program. `spawn_server_process` pipes both
// output streams into a shared tail of the last 12,000 bytes read by two
// reader threads; `spawn_in_job` (measurement runs) sends standard error to a
// log file and reads nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/result.hpp"

namespace mvd {

using OutputTail = platform::OutputTail;
inline constexpr std::size_t kOutputTailBytes = 12000;

struct JobProcess {
  std::unique_ptr<platform::ChildProcess> process;
  std::vector<std::thread> readers;  // stdout reader first
  std::shared_ptr<OutputTail> output_tail;

  JobProcess() = default;
  JobProcess(JobProcess&&) = default;
  JobProcess& operator=(JobProcess&&) noexcept;
  // Releasing ends the group; the readers end by themselves at the pipes' end.
  ~JobProcess();
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A server program runs from its own folder, named by its full path, with no
// back-end path of the program's environment: llama.cpp loads every CPU
// back end it finds in its working folder and the one the environment
// names, so only the package's own, digested libraries may be there.
void confine_server_spec(platform::ProcessSpec& spec);

Result<JobProcess> spawn_server_process(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& env_remove, const EnvPairs& env_set);

Result<JobProcess> spawn_in_job(const std::string& executable, const std::vector<std::string>& arguments,
                                const EnvPairs& env_set, const std::filesystem::path& working_dir,
                                const std::optional<std::filesystem::path>& log_path);

// Non-waiting; a failed query counts as not running and gives no code.
bool process_running(JobProcess& job);
std::optional<int> process_exit_code(JobProcess& job);
// The server's process id; 0 when there is none.
std::uint32_t process_id(const JobProcess& job);

// Kills the group and waits up to 2 s (30 ms steps) for the exit.
void job_terminate(JobProcess& job);

std::string output_tail_text(const std::shared_ptr<OutputTail>& tail);

// After an early exit: waits (at most `bound`, then kills the group) for the
// child, joins the readers and returns the tail.
std::string process_collect_output(JobProcess& job,
                                   std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace mvd
