// Shared helpers of the terminal tests: folders, bounded waits on a
// terminal's output, and the processes a test's shell started, found by
// their unique command lines. Every test ends every terminal it opened.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "platform/process_table.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

namespace mvd::test {

inline std::string base64_decoded(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "<bad base64>";
  bytes.resize(size);
  return bytes;
}

// A sleep duration no other process on the machine uses.
inline std::string unique_sleep(int whole) {
  static std::mt19937 rng(std::random_device{}());
  return std::to_string(whole) + "." + std::to_string(100000 + rng() % 800000);
}

// Live processes whose arguments are exactly "sleep <duration>".
inline std::vector<std::uint32_t> sleeps_of(const std::string& duration) {
  std::vector<std::uint32_t> out;
  auto all = platform::list_processes();
  if (!all) return out;
  for (const auto& p : *all)
    if (platform::process_alive(p.pid) &&
        platform::process_arguments(p.pid) == std::vector<std::string>{"sleep", duration})
      out.push_back(p.pid);
  return out;
}

class TerminalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    workspace::close_all_terminals();
    workspace::set_terminal_clock_for_tests(nullptr);
  }

  std::string ws() const { return folder.path().string(); }

  workspace::TerminalSession open(const std::string& workspace, const std::string& title = "t") {
    auto s = workspace::open_workspace_terminal(workspace, "bash", title);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.message());
    return s.ok() ? *s : workspace::TerminalSession{};
  }

  // Everything the terminal printed that is still held.
  std::string output(const std::string& id, const std::string& workspace) {
    auto r = workspace::workspace_terminal_read(id, workspace, 0);
    return r ? base64_decoded(r->data) : "<" + r.message() + ">";
  }

  bool output_has(const std::string& id, const std::string& workspace, const std::string& part,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return eventually([&] { return output(id, workspace).find(part) != std::string::npos; }, bound);
  }

  // Once the output has not grown for 150 ms.
  std::uint64_t settled_total(const std::string& id, const std::string& workspace) {
    std::uint64_t last = UINT64_MAX;
    for (int i = 0; i < 200; ++i) {
      auto r = workspace::workspace_terminal_read(id, workspace, UINT64_MAX);
      if (!r) return 0;
      if (r->cursor == last) return last;
      last = r->cursor;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return last;
  }

  TempDir folder;
};

}  // namespace mvd::test
