// Scratch folders for one test process or one tool run, so that nothing a
// test starts reads or writes the user's own folders: a data folder
// (MVD_DATA_DIR), LOCALAPPDATA (some files live beside the data folder, not
// in it), HOME, and the XDG data, config, cache, state and runtime folders,
// all under one private temporary folder that goes away with the object.
//
// Every test executable gets one before its first test (test_main.cpp), and
// tests/support/scratch_run.cc gives one to a command (the page tests).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mvd::test {

class ScratchEnv {
 public:
  // Makes the folders under $TMPDIR (or /tmp); touches no variable yet.
  ScratchEnv();
  ~ScratchEnv();
  ScratchEnv(const ScratchEnv&) = delete;
  ScratchEnv& operator=(const ScratchEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path local_app_data() const { return root_ / "localappdata"; }

  // Each variable and the scratch folder it names.
  std::vector<std::pair<std::string, std::string>> variables() const;

  // Points the variables of this process at the folders; children inherit
  // them. Meant for a process's start, before any thread runs.
  void apply() const;

 private:
  std::filesystem::path root_;
};

}  // namespace mvd::test
