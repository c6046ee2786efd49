/*
 * Starts server processes and owns what belongs to them: the child, the threads reading its pipes
 * and the shared output tail. A JobProcess comes from one of the two spawn functions, is queried
 * or terminated through the free functions, and gives up its child when destroyed. Only
 * spawn_server_process sets up readers and a tail; a job from spawn_in_job has neither, so its
 * collected output is empty.
 */
#include "runtime/job_process.hpp"

#include <chrono>
#include <system_error>

#include "platform/private_files.hpp"

namespace mvd {

// Old readers are detached first, because overwriting a joinable std::thread terminates the
// program. Moving in the new process then releases the old child.
JobProcess& JobProcess::operator=(JobProcess&& other) noexcept {
  if (this != &other) {
    for (auto& r : readers)
      if (r.joinable()) r.detach();
    process = std::move(other.process);
    readers = std::move(other.readers);
    output_tail = std::move(other.output_tail);
  }
  return *this;
}

JobProcess::~JobProcess() {
  // The child goes before the readers are let go: its end closes the pipes, which is what lets the
  // detached threads finish.
  process.reset();
  for (auto& r : readers)
    if (r.joinable()) r.detach();
}

// The relative path is resolved here, against the current folder, because the working folder
// changes for the child. From "/opt/x", "bin/server" becomes "/opt/x/bin/server" with working
// folder "/opt/x/bin".
void confine_server_spec(platform::ProcessSpec& spec) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::absolute(spec.program, ec);
  if (ec) return;
  spec.program = program.lexically_normal().string();
  spec.working_dir = program.lexically_normal().parent_path();
  spec.env_remove.emplace_back("GGML_BACKEND_PATH");
}

Result<JobProcess> spawn_server_process(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& env_remove, const EnvPairs& env_set) {
  platform::ProcessSpec spec;
  spec.program = executable;
  spec.args = arguments;
  spec.env_remove = env_remove;
  spec.env_set = env_set;
  confine_server_spec(spec);
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return std::move(child).error();
  JobProcess job;
  job.process = std::move(child).value();
  job.output_tail = std::make_shared<OutputTail>(kOutputTailBytes);
  // If a thread cannot be started, leaving the function destroys the job, which releases the child
  // and detaches a reader already running.
  try {
    job.readers.push_back(platform::start_output_reader(job.process->take_stdout(), job.output_tail));
    job.readers.push_back(platform::start_output_reader(job.process->take_stderr(), job.output_tail));
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return job;
}

Result<JobProcess> spawn_in_job(const std::string& executable, const std::vector<std::string>& arguments,
                                const EnvPairs& env_set, const std::filesystem::path& working_dir,
                                const std::optional<std::filesystem::path>& log_path) {
  platform::ProcessSpec spec;
  spec.program = executable;
  spec.args = arguments;
  spec.env_set = env_set;
  spec.working_dir = working_dir;
  spec.env_remove.emplace_back("GGML_BACKEND_PATH");
  spec.stdout_mode = platform::StreamMode::Null;
  if (log_path) {
    (void)platform::make_private_folders(log_path->parent_path());  // a failure shows at the open
    spec.stderr_mode = platform::StreamMode::File;
    spec.stderr_file = *log_path;
  } else {
    spec.stderr_mode = platform::StreamMode::Null;
  }
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return std::move(child).error();
  JobProcess job;
  job.process = std::move(child).value();
  return job;
}

bool process_running(JobProcess& job) { return job.process && job.process->running(); }

std::optional<int> process_exit_code(JobProcess& job) {
  if (!job.process) return std::nullopt;
  return job.process->exit_code();
}

// Since 0 also stands for no process, callers comparing ids must not take it for a real one.
std::uint32_t process_id(const JobProcess& job) {
  return job.process ? static_cast<std::uint32_t>(job.process->pid()) : 0;
}

// Returns after the wait even if some member has not ended by then. The process object stays in
// the job, so its exit code can still be asked for.
void job_terminate(JobProcess& job) {
  if (!job.process) return;
  job.process->kill_group();
  // Every member, not only the leader: a caller told the job ended may
  // reuse its port or files at once.
  job.process->wait_group_end(std::chrono::seconds(2));
}

std::string output_tail_text(const std::shared_ptr<OutputTail>& tail) { return tail ? tail->text() : std::string(); }

std::string process_collect_output(JobProcess& job, std::chrono::milliseconds bound) {
  if (job.process) {
    // The child first gets `bound` to exit by itself, so that its last lines reach the tail before
    // the kill.
    job.process->wait_exit(bound);
    // Whatever the server left in its group would keep the pipes open.
    job.process->kill_group();
    job.process->wait_exit(std::chrono::seconds(2));
  }
  // Joining comes after the kill because a reader runs until its pipe closes. Moving the threads
  // out leaves the job without readers, so a second call or the destructor has none to handle.
  auto readers = std::move(job.readers);
  job.readers.clear();
  for (auto& r : readers)
    if (r.joinable()) r.join();
  return output_tail_text(job.output_tail);
}

}  // namespace mvd
