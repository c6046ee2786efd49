// The stand-in nvidia-smi on a PATH of its own for one test scope: answers
// scripted per first argument, each start's arguments logged.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class FakeNvidiaSmi {
 public:
  FakeNvidiaSmi() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(MVD_FAKE_NVIDIA_SMI, dir_ / "bin" / "nvidia-smi");
    env_.set("PATH", (dir_ / "bin").string())
        .set("FAKE_NVIDIA_SMI_SCRIPT", (dir_ / "script.json").string())
        .set("FAKE_NVIDIA_SMI_LOG", (dir_ / "calls.log").string());
    script("{}");
  }
  // {"--query-gpu=...": {"out":..., "exit":..., "stderr":..., "hang":...}, "*": {...}}
  void script(const std::string& json) const { write_file(dir_ / "script.json", json); }
  // Each start's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const auto log = dir_ / "calls.log";
    if (!std::filesystem::exists(log)) return out;
    const std::string text = read_file(log);
    for (std::size_t at = 0; at < text.size();) {
      const auto lf = text.find('\n', at);
      auto line = json::parse(std::string_view(text).substr(at, lf - at));
      at = lf == std::string::npos ? text.size() : lf + 1;
      std::vector<std::string>& args = out.emplace_back();
      if (line.ok() && line.value().is_array())
        for (const auto& a : line.value().as_array()) args.push_back(a.is_string() ? a.as_string() : "?");
    }
    return out;
  }
  // The processes that hanging answers left, alive or not yet collected.
  std::vector<int> hanging_pids() const {
    std::vector<int> pids;
    const auto file = dir_ / "calls.log.pids";
    if (!std::filesystem::exists(file)) return pids;
    std::istringstream in(read_file(file));
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // A PATH with no nvidia-smi at all.
  void remove() { std::filesystem::remove(dir_ / "bin" / "nvidia-smi"); }
  // The tool installed again after remove().
  void put_back() { std::filesystem::create_symlink(MVD_FAKE_NVIDIA_SMI, dir_ / "bin" / "nvidia-smi"); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace mvd::test
