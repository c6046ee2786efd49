// A workspace folder in a private temporary tree, with a sibling folder
// outside it for links that lead out.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace mvd::test {

// The constructor makes both folders, so a test can add files and links at once. Every helper
// joins its argument to one of the two folders; an absolute argument would replace that folder in
// the join, so names must be relative.
class WorkspaceTree {
 public:
  WorkspaceTree() {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
  }
  // The workspace folder and a folder beside it.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return outside_; }
  std::string ws() const { return root_.string(); }

  std::filesystem::path file(const std::string& relative, const std::string& content = "") const {
    const auto p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }
  std::filesystem::path folder(const std::string& relative) const {
    const auto p = root_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }
  // The target is stored as written and need not exist. A relative one resolves from the link's
  // own folder, not from the root.
  void link(const std::string& relative, const std::filesystem::path& target) const {
    const auto p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  // Takes a plain name: unlike file, it makes no parent folders.
  std::filesystem::path write_outside(const std::string& name, const std::string& content = "") const {
    write_file(outside_ / name, content);
    return outside_ / name;
  }
  void fifo(const std::string& relative) const { ::mkfifo((root_ / relative).c_str(), 0600); }

 private:
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "ws";
  std::filesystem::path outside_ = dir_.path() / "outside";
};

}  // namespace mvd::test
