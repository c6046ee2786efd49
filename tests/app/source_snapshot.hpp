// The bytes and modification times of every file below a folder, taken
// once and compared later: the transfer tests' proof that no source moved.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"

namespace mvd::test {

inline std::int64_t mtime_ns(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class SourceSnapshot {
 public:
  explicit SourceSnapshot(std::filesystem::path root) : root_(std::move(root)) { files_ = take(); }
  void expect_unchanged() const { EXPECT_EQ(take(), files_) << "sources below " << root_; }

 private:
  std::map<std::string, std::pair<std::string, std::int64_t>> take() const {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      out[e.path().string()] = {read_file(e.path()), mtime_ns(e.path())};
    }
    return out;
  }
  std::filesystem::path root_;
  std::map<std::string, std::pair<std::string, std::int64_t>> files_;
};

}  // namespace mvd::test
