/*
 * Checks the short text that tool_trace_arguments builds from a tool name and its JSON arguments.
 * A single table holds the cases, and one loop parses each row's JSON, passes the value on with
 * the tool name and compares the result. The rule is picked by the exact name, so "Read_File" and
 * "read_file " with a trailing space miss the read_file rule and simply come back as they are.
 * Rows share no state, so their order is free.
 */
#include "agent/tools/tool_trace_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/json/parse.hpp"

namespace mvd {
namespace {

// The count is in copies of s, not bytes: repeat("d/", 60) is 120 bytes long. With n at zero the
// result is empty.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ToolTraceArguments, OneRuleTable) {
  // At 100 characters this is over the 80 that a query may keep, so the table can expect its first
  // 80 characters; a query of exactly 80 must come through whole.
  const std::string ascii100 = repeat("abcdefghij", 10);
  const std::string e_acute100 = repeat("\u00e9", 100);  // two bytes each
  // One character over the limit. The expected 80 emoji take 320 bytes, so a cut that counted
  // bytes, or that split a character, would fail this row.
  const std::string emoji81 = repeat("\U0001F600", 81);  // four bytes each
  struct Case {
    std::string tool;
    std::string args;  // JSON text
    std::string detail;
  };
  const Case cases[] = {
      // files: path first, then query, then the name
      {"read_file", R"({"path":" src/main.rs "})", "path=src/main.rs"},
      {"read_file", R"({"path":"\u00a0src/main.rs\u2003"})", "path=src/main.rs"},
      {"read_file", R"({"path":""})", "read_file"},
      {"read_file", R"({"path":"   "})", "read_file"},
      {"read_file", R"({"path":")" + repeat("d/", 60) + R"("})", "path=" + repeat("d/", 60)},
      {"find_text", R"({"query":")" + ascii100 + R"("})", "query=" + ascii100.substr(0, 80)},
      {"find_text", R"({"query":")" + ascii100.substr(0, 80) + R"("})", "query=" + ascii100.substr(0, 80)},
      {"find_text", R"({"query":")" + e_acute100 + R"("})", "query=" + repeat("\u00e9", 80)},
      {"search_files", R"({"query":")" + emoji81 + R"("})", "query=" + repeat("\U0001F600", 80)},
      {"search_files", R"({"path":"a/b.txt","query":"b"})", "path=a/b.txt"},
      {"find_text", R"({"path":"lib.rs","query":"fn main"})", "path=lib.rs"},
      {"find_text", R"({"path":" ","query":"  fn main "})", "query=fn main"},
      {"read_range", R"({"path":12,"start_line":1})", "read_range"},
      {"read_range", R"({"path":["a"],"query":{"q":1}})", "read_range"},
      // web: nothing quoted
      {"web_search", R"({"query":"météo Lyon"})", ""},
      {"fetch_page", R"({"url":"https://example.org/"})", ""},
      // patch: the number of edits
      {"propose_patch", R"({"edits":[{},{},{}]})", "files=3"},
      {"propose_patch", R"({})", "files=0"},
      {"propose_patch", R"({"edits":{"path":"a"}})", "files=0"},
      {"propose_patch", R"({"edits":[]})", "files=0"},
      // validation: an action id or nothing
      {"run_validation", R"({"action":"cargo_test"})", "action=cargo_test"},
      {"run_validation", R"({"action":" npm_build "})", "action=npm_build"},
      {"run_validation", R"({"action":"Git_Status2"})", "action=Git_Status2"},
      {"run_validation", R"({"action":"cargo test"})", "action unavailable"},
      {"run_validation", R"({"action":"cargo-test"})", "action unavailable"},
      {"run_validation", R"({"action":"caf\u00e9"})", "action unavailable"},
      {"run_validation", R"({"action":"npm_test;rm"})", "action unavailable"},
      {"run_validation", R"({"action":""})", "action unavailable"},
      {"run_validation", R"({"action":7})", "action unavailable"},
      {"run_validation", R"({})", "action unavailable"},
      // browser: the tab or the name
      {"browser_click", R"({"tab_id":"t1","ref":"e4"})", "tab=t1"},
      {"browser_open", R"({"url":"https://a.example","tab_id":" t2 "})", "tab=t2"},
      {"browser_list_tabs", R"({})", "browser_list_tabs"},
      {"browser_read_page", R"({"tab_id":3})", "browser_read_page"},
      // every other name gives itself
      {"list_workspace", R"({"path":"src"})", "list_workspace"},
      {"terminal_request", R"({"command":"ls","title":"x"})", "terminal_request"},
      {"remote_docker_up", R"({"workspace_id":"w"})", "remote_docker_up"},
      {"Read_File", R"({"path":"a.txt"})", "Read_File"},
      {"read_file ", R"({"path":"a.txt"})", "read_file "},
      {"browser", R"({"tab_id":"t1"})", "browser"},
      // arguments that are not an object count as an empty one
      {"read_file", "null", "read_file"},
      {"read_file", R"(["path","a.txt"])", "read_file"},
      {"read_file", R"("a.txt")", "read_file"},
      {"propose_patch", R"([[1],[2]])", "files=0"},
      {"run_validation", R"("cargo_test")", "action unavailable"},
      {"browser_type", "null", "browser_type"},
      {"web_search", "null", ""},
  };
  for (const Case& c : cases) {
    auto args = json::parse(c.args);
    // Ends the test at a row whose JSON does not parse, because the next statement dereferences
    // the result. The comparison itself is an EXPECT, so one wrong text does not hide the rows
    // after it.
    ASSERT_TRUE(args.ok()) << c.args;
    EXPECT_EQ(tool_trace_arguments(c.tool, *args), c.detail) << c.tool << " " << c.args;
  }
}

}  // namespace
}  // namespace mvd
