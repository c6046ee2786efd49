// The three runtime logs: line forms, safe values, path masking and the cut
// rules, written into a private data folder.
#include <regex>
#include <thread>

#include "platform/atomic_file.hpp"
#include "runtime/runtime_logs.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

TEST(LogSafeValue, KeepsPlainWordsAndRedactsAnythingThatCouldBeAPathOrSecret) {
  const std::pair<std::string, std::string> cases[] = {
      {"8080", "8080"},
      {"qwen2.5-7b-instruct-q4_k_m", "qwen2.5-7b-instruct-q4_k_m"},
      {"a b", "redacted"},
      {"http://x", "redacted"},
      {"C:\\m", "redacted"},
      {"it's", "redacted"},
      {"say \"hi\"", "redacted"},
      {"line\nbreak", "redacted"},
      {"MySecret", "redacted"},
      {"PASSWORD1", "redacted"},
      {"Bearer-xyz", "redacted"},
      {"a=b,c", "abc"},
      {"\xC3\xA9t\xC3\xA9", "t"},
      {"tab\there", "tabhere"},
      {"", "none"},
      {"===", "none"},
      {std::string(60, 'k'), std::string(48, 'k')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_safe_value(in), out) << in;
  EXPECT_EQ(format_log_fields({{"port", "8080"}, {"url", "http://x"}}),
            (std::vector<std::string>{"port=8080", "url=redacted"}));
}

TEST(RuntimeLogExcerpt, MasksPathsAndKeepsTheLastTroubledLines) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  const std::string text =
      "loading model\n"
      "  ggml_init: C:\\Users\\ana\\models\\x.gguf found\n"
      "error: cannot open /home/ana/models/x.gguf\n"
      "\n"
      "failed at \\\\server\\share\\y.gguf\n"
      "fatal: " + home + "/secret/model.gguf missing\n"
      "vulkan: none in ~/models\n"
      "done\n";
  const auto out = runtime_log_excerpt(text);
  EXPECT_EQ(out,
            "error: cannot open \xE2\x80\xA6 failed at \xE2\x80\xA6 fatal: \xE2\x80\xA6 missing vulkan: none in "
            "\xE2\x80\xA6");
  EXPECT_EQ(out.find(home + "/"), std::string::npos);
  EXPECT_EQ(runtime_log_excerpt("a\n b \nc\n"), "a b c") << "no troubled line: all lines";
  const auto long_line = runtime_log_excerpt(std::string(500, 'x') + "\xC3\xA9");
  EXPECT_LE(long_line.size(), 420u);
  const std::string cut = runtime_log_excerpt(std::string(419, 'x') + "\xC3\xA9");
  EXPECT_EQ(cut, std::string(419, 'x')) << "never cut inside a character";
}

TEST_F(RuntimeTest, StartupLinesHaveTheirFieldsInOrder) {
  log_runtime_startup("join-timeout", 0, 8080, 60000, "probe=timeout processus_existant_conserve");
  log_runtime_startup("launched", 123, 8081, 0, "model=x.gguf deadline_s=30");
  const auto text = data.read("runtime-startup.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ join-timeout pid=0 port=8080 elapsed_ms=60000 "
                                                "probe=timeout processus_existant_conserve\n"
                                                "[0-9]+ launched pid=123 port=8081 elapsed_ms=0 "
                                                "model=x.gguf deadline_s=30\n")))
      << text;
}

TEST_F(RuntimeTest, GenerationLinesAndAnEmptyFieldList) {
  log_generation(5, "end", {{"outcome", "complete"}, {"read", "done"}});
  log_generation(6, "request", {});
  const auto text = data.read("runtime-generation.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ gen=5 end outcome=complete read=done\n[0-9]+ gen=6 request \n")))
      << text;
}

// A chat's lines (start, request, end) and a slow summary: the same lines
// in the files, no temporary left beside them, and nothing flushed to disk
// on the request path.
TEST_F(RuntimeTest, AChatsLinesAreWrittenWithoutFlushing) {
  const auto before = platform::atomic_sync_count();
  log_generation(7, "prepared", {{"pid", "42"}, {"port", "8080"}, {"messages", "1"}});
  log_generation(7, "request", {{"pid", "42"}, {"port", "8080"}, {"read", "waiting"}});
  log_generation(7, "end", {{"outcome", "complete"}, {"read", "done"}, {"cancelled", "false"}});
  log_generation_slow(7, "slow-end", {{"elapsed_ms", "31000"}});
  log_runtime_startup("launched", 42, 8080, 5, "ok");
  EXPECT_EQ(platform::atomic_sync_count(), before);
  EXPECT_TRUE(std::regex_match(data.read("runtime-generation.log"),
                               std::regex("[0-9]+ gen=7 prepared pid=42 port=8080 messages=1\n"
                                          "[0-9]+ gen=7 request pid=42 port=8080 read=waiting\n"
                                          "[0-9]+ gen=7 end outcome=complete read=done cancelled=false\n")));
  EXPECT_TRUE(std::regex_match(data.read("runtime-generation-slow.log"),
                               std::regex("[0-9]+ gen=7 slow-end elapsed_ms=31000\n")));
  for (const auto& entry : std::filesystem::directory_iterator(data.path()))
    EXPECT_EQ(entry.path().string().find("mvd-tmp"), std::string::npos) << entry.path();
}

// Lines are mostly added at the file's end; the file must still hold, after
// every write, exactly the text that reading, adding and cutting the whole
// log gives, across cuts past the limit and a file changed meanwhile.
TEST_F(RuntimeTest, EachWriteLeavesTheWholeCutTextOfTheLog) {
  const auto path = data / "runtime-generation.log";
  std::string model;
  const auto check = [&](int i) {
    ASSERT_EQ(data.read("runtime-generation.log"), model) << "after write " << i;
  };
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t gen = static_cast<std::uint64_t>(i / 4 + 1);
    const char* event = i % 4 == 3 ? "end" : "progress";
    const std::vector<LogField> fields = i % 4 == 3
        ? std::vector<LogField>{{"outcome", i % 12 == 3 ? "error" : "complete"}, {"read", "done"}}
        : std::vector<LogField>{{"pid", "42"}, {"decoded", std::to_string(i)}, {"a", std::string(40, 'a')},
                                {"b", std::string(40, 'b')}, {"c", std::string(40, 'c')}};
    log_generation(gen, event, fields);
    // The line as written, with its time, is the file's last line.
    const std::string text = data.read("runtime-generation.log");
    const std::size_t start = text.rfind('\n', text.size() - 2);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
    model = cut_generation_log(model + line);
    check(i);
    if (i == 200) {
      EXPECT_GT(model.size(), 23000u) << "the log was cut on the way";
      // Changed behind the log's back: the next write reads what is there.
      data.write("runtime-generation.log", "1 gen=0 request pid=1\n");
      std::filesystem::permissions(path, std::filesystem::perms(0644));
      model = "1 gen=0 request pid=1\n";
    }
  }
  EXPECT_GT(model.size(), 23000u);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
}

TEST_F(RuntimeTest, AFileOfInvalidTextIsStartedAfresh) {
  data.write("runtime-generation-slow.log", "old \xff line\n");
  log_generation_slow(1, "slow", {{"pid", "1"}});
  const auto text = data.read("runtime-generation-slow.log");
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("gen=1 slow pid=1\n"), std::string::npos);
}

TEST_F(RuntimeTest, ConcurrentWritersOfOneFileLoseNoLine) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) log_generation(static_cast<std::uint64_t>(t * 100 + i), "request", {});
    });
  for (auto& w : writers) w.join();
  const auto text = data.read("runtime-generation.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

TEST(CutRules, StartupAndSlowLogs) {
  std::string small(24000, 'a');
  EXPECT_EQ(cut_startup_log(small), small);
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += std::to_string(1000 + i) + std::string(95, 'x') + "\n";  // 100 bytes each
  const auto cut = cut_startup_log(lines);
  EXPECT_LE(cut.size(), 12000u);
  EXPECT_EQ(cut.size() % 100, 0u) << "begins at a line start";
  EXPECT_TRUE(lines.ends_with(cut));

  std::string slow;
  for (int i = 0; i < 80; ++i) slow += std::string(99, static_cast<char>('a' + i % 26)) + "\n";  // 8000 bytes
  EXPECT_EQ(cut_generation_slow_log(slow), slow);
  const auto grown = cut_generation_slow_log(slow + "z");
  EXPECT_EQ(grown, slow.substr(100) + "z") << "the oldest line goes";
  EXPECT_EQ(cut_generation_slow_log(std::string(8001, 'q') + "\n"), "") << "a single huge line goes with its LF";
}

TEST(CutRules, GenerationLogDropsCompletedGenerationsBeforeTroubledOnes) {
  const auto block = [](int gen, const std::string& outcome, int lines) {
    std::string b;
    for (int i = 0; i < lines; ++i) b += "1 gen=" + std::to_string(gen) + " progress " + std::string(80, 'p') + "\n";
    b += "1 gen=" + std::to_string(gen) + " end outcome=" + outcome + " read=done\n";
    return b;
  };
  // 3 blocks of about 9 kB: an old error, then two completed ones.
  const std::string err = block(1, "error", 100), ok2 = block(2, "complete", 100), ok3 = block(3, "complete", 100);
  const auto cut = cut_generation_log(err + ok2 + ok3);
  EXPECT_EQ(cut, err + ok3) << "the oldest completed, untroubled generation goes first";
  // All troubled: the oldest goes.
  const std::string c1 = block(4, "cancel", 100), c2 = block(5, "error", 100), c3 = block(6, "blocked", 100);
  EXPECT_EQ(cut_generation_log(c1 + c2 + c3), c2 + c3);
  // One block above the limit: its last 12000 bytes from a line start.
  const std::string huge = block(7, "complete", 400);
  const auto tail = cut_generation_log(huge);
  EXPECT_LE(tail.size(), 12000u);
  EXPECT_TRUE(huge.ends_with(tail));
  EXPECT_TRUE(tail.starts_with("1 gen=7"));
  // Interleaved generations form separate runs.
  std::string mixed;
  for (int i = 0; i < 150; ++i) mixed += "1 gen=" + std::to_string(10 + i % 2) + " progress " + std::string(150, 'm') + "\n";
  EXPECT_LE(cut_generation_log(mixed).size(), 24000u);
}

}  // namespace
}  // namespace mvd
