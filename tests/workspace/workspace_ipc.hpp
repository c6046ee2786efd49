// One mvd-ipc in line mode, with a data folder of its own, for the workspace
// command tests: a request line in, its answer line out.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

inline std::string quoted(const std::string& text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

class WorkspaceIpc : public ::testing::Test {
 protected:

  std::string call(int id, const std::string& cmd, const std::string& args) {
    return tool.ask(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}")
        .value_or("<no answer>");
  }
  static std::string ok(int id, const std::string& value) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":)" + value + "}";
  }
  static std::string err(int id, const std::string& text, const std::string& code = {}) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":)" + quoted(text) +
           (code.empty() ? std::string() : R"(,"code":)" + quoted(code)) + "}";
  }

  TempDir data;
  ScopedEnv env;
  // Set before the tool starts, which reads it once.
  bool data_dir_set = (env.set("MVD_DATA_DIR", data.path().string()), true);
  LineProcess tool{{MVD_IPC_TOOL}};
};

}  // namespace mvd::test
