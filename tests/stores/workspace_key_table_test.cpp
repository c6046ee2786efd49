// The workspace keys of tests/shared/workspace-keys.json, which the page's
// own key function is held to as well: both sides must agree on every case.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "records/json/parse.hpp"
#include "stores/saved_entries.hpp"

namespace mvd {
namespace {

TEST(WorkspaceKeyTable, NativeKeyMatchesTheSharedTable) {
  std::ifstream in(std::string(MVD_SOURCE_DIR) + "/tests/shared/workspace-keys.json", std::ios::binary);
  ASSERT_TRUE(in) << "tests/shared/workspace-keys.json";
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::parse(text.str());
  ASSERT_TRUE(table) << table.message();
  const json::Value* cases = table->get("cases");
  ASSERT_TRUE(cases && cases->is_array());
  ASSERT_FALSE(cases->as_array().empty());
  for (const json::Value& c : cases->as_array()) {
    const std::string* folder = c.get_string("folder");
    const std::string* key = c.get_string("key");
    ASSERT_TRUE(folder && key);
    EXPECT_EQ(workspace_key(*folder), *key) << *folder;
  }
}

}  // namespace
}  // namespace mvd
