// Each test gets its own data folder (the calling thread's override) and no
// conversation folder override from the environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/data_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class AgentStoreTest : public ::testing::Test {
 protected:
  AgentStoreTest() : data_override_(data.path()) {
    env_.unset("MVD_CONVERSATIONS_DIR").unset("MVD_DATA_DIR");
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(data / name); }

  TempDir data;

 private:
  ScopedEnv env_;
  ScopedDataDirOverride data_override_;
};

}  // namespace mvd::test
