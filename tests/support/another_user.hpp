// Another user of this machine: a program run under setpriv as uid and gid
// 65534 ("nobody"), with no groups. The program is first copied into a
// folder of /tmp that user may enter, since the build tree may lie where
// only root goes. Needs root (the tests that use it skip without it).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace mvd::test {

class AnotherUser {
 public:
  static constexpr int kUid = 65534;

  explicit AnotherUser(const std::string& program) {
    std::string folder = "/tmp/mvd-another-user-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    ::chmod(folder_.c_str(), 0755);
    std::error_code ec;
    program_ = std::filesystem::path(folder_) / std::filesystem::path(program).filename();
    std::filesystem::copy_file(program, program_, ec);
    if (ec || ::chmod(program_.c_str(), 0755) != 0) program_.clear();
  }
  ~AnotherUser() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  AnotherUser(const AnotherUser&) = delete;
  AnotherUser& operator=(const AnotherUser&) = delete;

  bool ready() const { return !program_.empty(); }
  // The command line that runs the program with `args` as that user.
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUid),
                                    "--regid=" + std::to_string(kUid), "--clear-groups", program_.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

 private:
  std::string folder_;
  std::filesystem::path program_;
};

}  // namespace mvd::test
