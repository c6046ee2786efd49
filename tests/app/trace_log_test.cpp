#include "app/trace_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

TEST(TraceText, TruncateCountsCharactersNotBytes) {
  const std::string word = "h\xc3\xa9llo";  // second letter accented
  EXPECT_EQ(truncate_chars(word, 2), "h\xc3\xa9");
  EXPECT_EQ(truncate_chars(word, 10), word);
  EXPECT_EQ(truncate_chars(word, 5), word);
  EXPECT_EQ(truncate_chars(word, 0), "");
  EXPECT_EQ(truncate_chars("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
}

TEST(TraceText, KeepsOnlyTraceCharacters) {
  EXPECT_EQ(keep_trace_chars("route: DIRECT_REPLY (\xc3\xa9)", 120), "route DIRECT_REPLY ");
  EXPECT_EQ(keep_trace_chars("a\tb\nc\r\nd", 120), "abcd");
  EXPECT_EQ(keep_trace_chars("a-b-c-d", 3), "a-b");
  EXPECT_EQ(keep_trace_chars("C:\\m/x.gguf=1_2", 120), "C\\m/x.gguf=1_2");
  EXPECT_EQ(keep_trace_chars("", 5), "");
}

class TraceLog : public ::testing::Test {
 protected:
  TraceLog() : data_(dir_.path()) {}
  std::string close_log() const { return test::read_file(dir_ / "close-trace.log"); }
  std::string ask_log() const { return test::read_file(dir_ / "ask-trace.log"); }

  test::TempDir dir_;
  ScopedDataDirOverride data_;
};

TEST_F(TraceLog, AppendsCloseSteps) {
  ASSERT_TRUE(close_trace_append("close-received", 0).ok());
  ASSERT_TRUE(close_trace_append("choice-export", 1523).ok());
  EXPECT_EQ(close_log(), "0 close-received\n1523 choice-export\n");
}

TEST_F(TraceLog, RefusesUnknownStepsAndWritesNothing) {
  for (const char* step : {"Close-Received", "close-received ", "route", ""}) {
    auto r = close_trace_append(step, 1);
    ASSERT_FALSE(r.ok()) << step;
    EXPECT_EQ(r.message(), "unknown close trace step");
  }
  for (const char* step : {"close-received", "Route", "route "}) {
    auto r = ask_trace_append(step, "x");
    ASSERT_FALSE(r.ok()) << step;
    EXPECT_EQ(r.message(), "unknown ask trace step");
  }
  EXPECT_FALSE(fs::exists(dir_ / "close-trace.log"));
  EXPECT_FALSE(fs::exists(dir_ / "ask-trace.log"));
}

TEST_F(TraceLog, AskDetailsStayOnOneBoundedLine) {
  ASSERT_TRUE(ask_trace_append("agent-skipped", "").ok());
  ASSERT_TRUE(ask_trace_append("route", "route: DIRECT_REPLY\n(\xc3\xa9t\xc3\xa9)\tok").ok());
  std::string long_detail;
  for (int i = 0; i < 40; ++i) long_detail += "\xc3\xa9" "ab-" "\xc3\xa0";  // 5 chars, 3 kept
  ASSERT_TRUE(ask_trace_append("model", long_detail).ok());
  std::string kept;
  for (int i = 0; i < 40; ++i) kept += "ab-";
  EXPECT_EQ(ask_log(), "agent-skipped \nroute route DIRECT_REPLYtok\nmodel " + kept + "\n");
}

TEST_F(TraceLog, MasksWhatLooksLikeASecret) {
  struct Case {
    const char* detail;
    const char* written;
  };
  const Case cases[] = {
      {"key sk-proj-0123456789abcdefABCDEF", "key redacted"},
      {"api_key=abc123 len=42", "api_key=redacted len=42"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9", "Authorization redacted redacted"},
      {"bearer abc", "bearer redacted"},
      {"hf_abcdefghijklmnopqrstu", "redacted"},
      {"t=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "t=redacted"},
      // Ordinary details are left alone.
      {"len=512 tokens=300", "len=512 tokens=300"},
      {"Qwen2.5-Coder-32B-Instruct-Q4_K_M.gguf", "Qwen2.5-Coder-32B-Instruct-Q4_K_M.gguf"},
      {"DIRECT_REPLY", "DIRECT_REPLY"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask_trace_detail(c.detail), c.written) << c.detail;
}

TEST_F(TraceLog, ARemovedLogIsCreatedAgain) {
  ASSERT_TRUE(close_trace_append("save-ok", 3).ok());
  fs::remove(dir_ / "close-trace.log");
  ASSERT_TRUE(close_trace_append("stash-ok", 4).ok());
  EXPECT_EQ(close_log(), "4 stash-ok\n");
}

TEST_F(TraceLog, CreatesMissingFoldersAndReportsFailures) {
  {
    ScopedDataDirOverride nested(dir_ / "a" / "b");
    ASSERT_TRUE(close_trace_append("save-ok", 1).ok());
    EXPECT_EQ(test::read_file(dir_ / "a" / "b" / "close-trace.log"), "1 save-ok\n");
  }
  // A folder where the log should be: the system's error comes back.
  fs::create_directory(dir_ / "ask-trace.log");
  auto r = ask_trace_append("route", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
}

TEST_F(TraceLog, CapKeepsTheNewestHalfFromALineStart) {
  // Fill the log to just under the cap with numbered lines.
  std::string content;
  std::size_t n = 0;
  while (true) {
    std::string line = std::to_string(n) + " save-ok\n";
    if (content.size() + line.size() > kTraceLogCap) break;
    content += line;
    ++n;
  }
  test::write_file(dir_ / "close-trace.log", content);
  ASSERT_TRUE(close_trace_append("destroy-requested", 7).ok());
  const std::string after = close_log();
  EXPECT_LE(after.size(), kTraceLogCap / 2 + 64);
  EXPECT_GE(after.size(), kTraceLogCap / 2 - 64);
  // Whole lines only, the newest kept, the new one last.
  EXPECT_EQ(after.rfind("7 destroy-requested\n"), after.size() - 20);
  EXPECT_NE(after.find(std::to_string(n - 1) + " save-ok\n"), std::string::npos);
  const std::size_t first_end = after.find('\n');
  const std::string first_line = after.substr(0, first_end);
  const std::size_t first_number = std::stoul(first_line.substr(0, first_line.find(' ')));
  EXPECT_EQ(first_line, std::to_string(first_number) + " save-ok");
  EXPECT_GT(first_number, n / 3);
  EXPECT_EQ(after.find(std::to_string(first_number - 1) + " save-ok\n"), std::string::npos);
  // Below the cap nothing is cut.
  ASSERT_TRUE(close_trace_append("save-ok", 8).ok());
  EXPECT_EQ(close_log(), after + "8 save-ok\n");
}

}  // namespace
}  // namespace mvd
