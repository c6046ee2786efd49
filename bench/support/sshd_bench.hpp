// For the benchmarks that run against the fixture sshd: they start again
// under mvd-sshd-run, which sets MVD_SSHD_* and stops the server with them,
// and they run OpenSSH's own tools for their references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mvd::bench {

// The variable's text, "" when unset.
std::string env_text(const char* name);

// Exit code of argv (looked up on PATH) with `input` on its standard input and
// its output discarded; -1 when it could not start or did not exit.
int run_quiet(const std::vector<std::string>& argv, const std::string& input = "");

// ssh/sftp/scp options for the fixture's key and port with one cipher.
std::vector<std::string> openssh_options(const char* cipher);

// The reference of the remote runs: an OpenSSH control master for the
// fixture's key user at `port` started, each line run through it with
// "env LC_ALL=C " before it (as our sessions send it), the master stopped.
// False when the master did not start or a line could not be run.
bool run_through_control_master(std::uint16_t port, const std::vector<std::string>& lines);

// Outside mvd-sshd-run: runs this program again under it and answers its exit
// code (0 with a line when sshd cannot run here). Under it: none, run the benchmarks.
std::optional<int> rerun_beside_sshd(int argc, char** argv, const char* sshd_run, const char* name);

}  // namespace mvd::bench
