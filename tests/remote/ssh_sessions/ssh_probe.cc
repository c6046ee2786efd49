// mvd-ssh-probe: reads a profile (JSON, one line) and its secret (the next
// line) from standard input, runs one authenticated connection check and
// prints the report as JSON, or "error: " and the message.
#include <iostream>
#include <string>

#include "records/codec/codec.hpp"
#include "remote/ssh/ssh_session.hpp"

int main() {
  std::string profile_line, secret_line;
  std::getline(std::cin, profile_line);
  std::getline(std::cin, secret_line);
  auto profile = mvd::codec::from_text<mvd::SshProfile>(profile_line);
  if (!profile) {
    std::cout << "error: " << profile.message() << "\n";
    return 2;
  }
  const mvd::platform::SecretText secret(secret_line);
  auto report = mvd::probe_ssh_connection(*profile, secret, true);
  if (report) std::cout << mvd::codec::to_compact(*report) << "\n";
  else std::cout << "error: " << report.message() << "\n";
  return 0;
}
