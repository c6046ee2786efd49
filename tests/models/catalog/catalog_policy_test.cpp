// The content policy walks the whole JSON tree, names before values.
#include "models/catalog/catalog_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/catalog/catalog_fixture.hpp"

namespace mvd {
namespace {

TEST(CatalogPolicy, NamesValuesAndMalformedText) {
  struct Case {
    const char* what;
    std::string payload;
    const char* want;  // nullptr: accepted
  };
  // Repeated names are judged after parsing, when only the last value is left: "powershell"
  // followed by "ok" passes, the reverse is refused.
  const std::vector<Case> cases = {
      {"the base catalog", test::kBaseCatalog, nullptr},
      {"COMMAND at the top", R"({"COMMAND":1})", "command"},
      {"Url in a model", test::catalog_with(R"("family": "Qwen",)", R"("family": "Qwen", "Url": 1,)"), "command"},
      {"download_URL inside a member the reader skips",
       test::catalog_with(R"("schema": 1,)", R"("schema": 1, "extra": {"deep": {"download_URL": 0}},)"), "command"},
      {"href in an object inside an array", R"({"a":[1,{"href":true}]})", "command"},
      {"environment_variables", R"({"environment_variables":{}})", "command"},
      {"a name that only contains a forbidden one", R"({"urls":[],"command_line":"x","my_cmd":1})", nullptr},
      {"PowerShell in a description", R"({"d":"Use PowerShell"})", "command"},
      {"CMD.EXE in capitals", R"({"d":["run CMD.EXE now"]})", "command"},
      {"http in capitals", R"({"d":"HTTP://x"})", "command"},
      {"ftp alone", R"({"d":"ftp://"})", "command"},
      {"a file link to a drive", R"({"d":"file://C:/x"})", "command"},
      {"https", R"({"d":"https://x"})", nullptr},
      {"a blank before http", R"({"d":" http://x"})", nullptr},
      {"a forbidden text as the whole payload", R"("powershell")", "command"},
      {"numbers, booleans and null", R"({"n":[1,-2.5e3,true,false,null]})", nullptr},
      {"a repeated name keeps its last value", R"({"a":"powershell","a":"ok"})", nullptr},
      {"the last value is the one judged", R"({"a":"ok","a":"powershell"})", "command"},
      {"an unclosed object", "{", "malformed"},
      {"two values", "{} {}", "malformed"},
      {"an empty text", "", "malformed"},
  };
  for (const auto& c : cases) {
    // catalog_with returns an empty text when its search string is missing. This stops the test
    // with the row's name, so a stale edit is not mistaken for a verdict on the payload.
    ASSERT_FALSE(c.payload.empty() && std::string(c.what) != "an empty text") << c.what;
    auto got = check_catalog_content_policy(c.payload);
    if (!c.want) {
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.message());
    } else {
      // The message may be read only from a failure, hence the assertion before the comparison.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.message(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace mvd
