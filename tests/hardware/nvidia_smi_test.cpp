// nvidia-smi through the stand-in on PATH: rows to samples, the absent
// figures, the fallback list, the failures and the time limit, and the rows
// again under a French locale.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <clocale>

#include "hardware/nvidia_smi.hpp"
#include "peers/fake_nvidia_smi.hpp"
#include "support/dev_dependency.hpp"
#include "support/user_locale.hpp"

namespace mvd {
namespace {

const std::string kFull = "--query-gpu=" + std::string(kNvidiaSmiFullFields);
const std::string kFallback = "--query-gpu=" + std::string(kNvidiaSmiFallbackFields);
const std::string kFormat = "--format=csv,noheader,nounits";

// Comparing compact JSON text checks the fields, nulls and number form in one go. The comma is
// added once out holds more than the opening bracket, so an empty vector gives exactly "[]".
std::string samples_json(const std::vector<NvidiaGpuSample>& samples) {
  std::string out = "[";
  for (const auto& s : samples) out += (out.size() > 1 ? "," : "") + codec::to_compact(s);
  return out + "]";
}

// Gives the JSON for one scripted run: answer("a\n", 3) becomes
// {"out":"a\n","stderr":"","exit":3}, with the newline written as an escape. Only newline,
// carriage return, quote and backslash are escaped, so the texts passed must hold no other control
// character or the script stops being valid JSON.
std::string answer(const std::string& out, int exit = 0, const std::string& err = "") {
  std::string text, escaped;
  for (const std::string* s : {&out, &err}) {
    escaped.clear();
    for (char c : *s) {
      if (c == '\n') escaped += "\\n";
      else if (c == '\r') escaped += "\\r";
      else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
      else escaped += c;
    }
    // The address tells which of the two texts is being written: out opens the object, and err
    // first closes the string left open by out. The last string is closed by the return below.
    text += (s == &out ? R"({"out":")" : R"(","stderr":")") + escaped;
  }
  return text + R"(","exit":)" + std::to_string(exit) + "}";
}

struct RowCase {
  const char* what;
  std::string output;
  std::string expected;
};

// A full row has twelve columns, and none of them feeds temperature_memory_c or
// temperature_hotspot_c, which is why both are null throughout. A row with eleven columns is
// dropped and one with thirteen is kept. An index that does not parse is replaced by a count of
// the rows kept so far: after the dropped "short" row, "x" becomes 0 and "-1" becomes 1.
// 4294967296 is one past the largest 32-bit value and is treated the same way. The table is shared
// by the run through the process and by the direct parse under a French locale.
const std::vector<RowCase>& row_cases() {
  static const std::vector<RowCase> cases = {
      {"the full row",
       "0, NVIDIA GeForce RTX 4090, 12, 3, 2048, 24564, 45, 35.50, 30, 2520, 10501, P2\n",
       R"([{"index":0,"name":"NVIDIA GeForce RTX 4090","utilization_gpu":12.0,"utilization_memory":3.0,)"
       R"("memory_used_mb":2048.0,"memory_total_mb":24564.0,"temperature_gpu_c":45.0,"temperature_memory_c":null,)"
       R"("temperature_hotspot_c":null,"power_draw_w":35.5,"fan_speed_pct":30.0,"graphics_clock_mhz":2520.0,)"
       R"("memory_clock_mhz":10501.0,"performance_state":"P2"}])"},
      {"absent figures; pstate keeps [Not Supported]",
       "+1, T4, N/A, [n/a], [Not Supported], -, , n/A, [N/A], 1e1, -2.5, [Not Supported]\n",
       R"([{"index":1,"name":"T4","utilization_gpu":null,"utilization_memory":null,"memory_used_mb":null,)"
       R"("memory_total_mb":null,"temperature_gpu_c":null,"temperature_memory_c":null,"temperature_hotspot_c":null,)"
       R"("power_draw_w":null,"fan_speed_pct":null,"graphics_clock_mhz":10.0,"memory_clock_mhz":-2.5,)"
       R"("performance_state":"[Not Supported]"}])"},
      {"a short row skipped, unparsable indices counted, CRLF and blank lines",
       "7, short, 1, 2, 3, 4, 5, 6, 7, 8, 9\r\n\r\n   \nx, A, 1, 2, 3, 4, 5, 6, 7, 8, 9, -\r\n"
       "-1, B, 1, 2, 3, 4, 5, 6, 7, 8, 9, n/a, extra\n",
       R"([{"index":0,"name":"A","utilization_gpu":1.0,"utilization_memory":2.0,"memory_used_mb":3.0,"memory_total_mb":4.0,)"
       R"("temperature_gpu_c":5.0,"temperature_memory_c":null,"temperature_hotspot_c":null,"power_draw_w":6.0,)"
       R"("fan_speed_pct":7.0,"graphics_clock_mhz":8.0,"memory_clock_mhz":9.0,"performance_state":null},)"
       R"({"index":1,"name":"B","utilization_gpu":1.0,"utilization_memory":2.0,"memory_used_mb":3.0,"memory_total_mb":4.0,)"
       R"("temperature_gpu_c":5.0,"temperature_memory_c":null,"temperature_hotspot_c":null,"power_draw_w":6.0,)"
       R"("fan_speed_pct":7.0,"graphics_clock_mhz":8.0,"memory_clock_mhz":9.0,"performance_state":null}])"},
      {"numbers that do not parse, a name left empty, an index past 32 bits",
       "4294967296, , 12 %, 0x10, 2, 3, 4, 5, 6, 7, 8, P0\n",
       R"([{"index":0,"name":"","utilization_gpu":null,"utilization_memory":null,"memory_used_mb":2.0,)"
       R"("memory_total_mb":3.0,"temperature_gpu_c":4.0,"temperature_memory_c":null,"temperature_hotspot_c":null,)"
       R"("power_draw_w":5.0,"fan_speed_pct":6.0,"graphics_clock_mhz":7.0,"memory_clock_mhz":8.0,"performance_state":"P0"}])"},
      {"nothing printed", "", "[]"},
  };
  return cases;
}

TEST(NvidiaSmi, RowsBecomeSamples) {
  test::FakeNvidiaSmi smi;
  for (const auto& c : row_cases()) {
    smi.script(R"({")" + kFull + R"(":)" + answer(c.output) + "}");
    auto samples = query_nvidia_smi_gpus();
    // A run that prints nothing and exits with 0 must pass here too: the last case expects an
    // empty list, not an error.
    ASSERT_TRUE(samples.ok()) << c.what << ": " << samples.message();
    EXPECT_EQ(samples_json(samples.value()), c.expected) << c.what;
  }
  EXPECT_EQ(smi.calls().front(), (std::vector<std::string>{kFull, kFormat}));
}

TEST(NvidiaSmi, RowsAreTheSameUnderAFrenchLocale) {
  test::ScopedEnv env;
  // Set before UserLocale is built, so that the variable is already in place when the locale is
  // taken up.
  env.set("LC_ALL", "fr_FR.UTF-8");
  test::UserLocale locale;
  if (!locale.taken()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "the fr_FR.UTF-8 locale is not installed";
  // Proves that the comma really is the decimal sign in this process. Without this check the
  // comparisons below could pass under the C locale and show nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  for (const auto& c : row_cases())
    EXPECT_EQ(samples_json(parse_nvidia_smi_rows(c.output, true)), c.expected) << c.what;
  // A parse that followed the locale would stop at the dot and read 35, and would accept the comma
  // form on the next line. Both must come out as they do under the C locale.
  EXPECT_EQ(parse_smi_number("35.50"), 35.5f);
  EXPECT_EQ(parse_smi_number("35,50"), std::nullopt);
}

TEST(NvidiaSmi, TheFallbackListServesWhenTheFullOneFails) {
  test::FakeNvidiaSmi smi;
  // The fallback row has eight columns: index, name, GPU use, memory used, memory total,
  // temperature, power and fan. Memory use, both clocks and the performance state therefore come
  // out null. The minimum width follows the list in use: eight columns are enough here, while the
  // three of "0, short, 1" are not.
  smi.script(R"({")" + kFull + R"(":)" + answer("", 6, "Field \"pstate\" is not a valid field") + R"(,")" +
             kFallback + R"(":)" + answer("0, Old GPU, 40, 512, 2048, 50, 20.25, [N/A]\n0, short, 1\n") + "}");
  auto samples = query_nvidia_smi_gpus();
  ASSERT_TRUE(samples.ok()) << samples.message();
  EXPECT_EQ(samples_json(samples.value()),
            R"([{"index":0,"name":"Old GPU","utilization_gpu":40.0,"utilization_memory":null,"memory_used_mb":512.0,)"
            R"("memory_total_mb":2048.0,"temperature_gpu_c":50.0,"temperature_memory_c":null,"temperature_hotspot_c":null,)"
            R"("power_draw_w":20.25,"fan_speed_pct":null,"graphics_clock_mhz":null,"memory_clock_mhz":null,)"
            R"("performance_state":null}])");
  // Pins the order and the number of runs: the full list once, then the fallback once, both with
  // the same format argument.
  EXPECT_EQ(smi.calls(), (std::vector<std::vector<std::string>>{{kFull, kFormat}, {kFallback, kFormat}}));
}

TEST(NvidiaSmi, FailuresGiveTheLastRunsText) {
  test::FakeNvidiaSmi smi;
  // The first case prints a valid row but exits with 3, so the row must be ignored, and the empty
  // stderr leads to the fixed French text. In the second, stderr itself becomes the message, with
  // blanks and line ends trimmed from both sides.
  const std::pair<std::string, std::string> cases[] = {
      {answer("0, A, 1, 2, 3, 4, 5, 6, 7, 8, 9, P0\n", 3, ""), "nvidia-smi a retourné une erreur"},
      {answer("", 1, "  \n NVIDIA-SMI has failed because it couldn't communicate with the driver.\r\n "),
       "NVIDIA-SMI has failed because it couldn't communicate with the driver."},
  };
  for (const auto& [scripted, text] : cases) {
    // The "*" key answers whatever the arguments are, so the full query and the fallback fail
    // alike.
    smi.script(R"({"*":)" + scripted + "}");
    auto samples = query_nvidia_smi_gpus();
    ASSERT_FALSE(samples.ok());
    EXPECT_EQ(samples.message(), text);
  }
  // The first run's own error is dropped for the second's.
  smi.script(R"({")" + kFull + R"(":)" + answer("", 2, "first") + R"(,")" + kFallback + R"(":)" +
             answer("", 2, "second") + "}");
  EXPECT_EQ(query_nvidia_smi_gpus().message(), "second");

  smi.remove();
  auto missing = query_nvidia_smi_gpus();
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a starts-with test. The size check after it requires a reason behind
  // the prefix, whose wording is left open because it comes from the system.
  EXPECT_EQ(missing.message().rfind("Impossible de lancer le processus: ", 0), 0u) << missing.message();
  EXPECT_GT(missing.message().size(), std::string("Impossible de lancer le processus: ").size());
  // Asked again with nothing changed, the same answer; the tool installed
  // afterwards is started at the next ask.
  EXPECT_EQ(query_nvidia_smi_gpus().message(), missing.message());
  smi.put_back();
  // The row has the twelve columns of the full list, so it is enough for the first query after the
  // tool returns to succeed.
  smi.script(R"({"*":{"out":"0, RTX, 1, 2, 3, 4, 5, 6, 7, 8, 9, P8\n"}})");
  auto back = query_nvidia_smi_gpus();
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->size(), 1u);
}

TEST(NvidiaSmi, AHangingToolIsKilledTwiceAndTimesOut) {
  test::FakeNvidiaSmi smi;
  smi.script(R"({"*":{"hang":true}})");
  const auto start = std::chrono::steady_clock::now();
  auto samples = query_nvidia_smi_gpus();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(samples.ok());
  EXPECT_EQ(samples.message(), "timeout");
  // A timeout on the full list does not end the query: the fallback list is tried as well and
  // hangs in its turn.
  EXPECT_EQ(smi.calls().size(), 2u);
  // The lower bound covers both runs together and shows that the tool was given time before being
  // killed. The upper bound is loose so that a slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::seconds(30)) << "a hanging run was waited out";
  // Both runs' processes and their children are gone (a zombie left to an
  // init that does not collect counts as gone). A killed grandchild dies
  // asynchronously, so a loaded machine gets a moment to deliver the signal.
  const auto pids = smi.hanging_pids();
  // Two runs, each leaving a process and its child, make four. The count is checked first, because
  // an empty list would let the loop below pass without looking at anything.
  EXPECT_EQ(pids.size(), 4u);
  for (int pid : pids) {
    const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
    std::string text;
    char state = 'X';
    // Each process gets its own deadline, and the deadline is tested after a read, so the state is
    // looked at least once even on a very slow machine.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      // A stat entry that no longer exists means the process has been collected. It gives an empty
      // text, which becomes 'X' below, the same as dead.
      text = std::filesystem::exists(stat) ? test::read_file(stat) : "";
      // The line reads "pid (name) state ...", and the name may itself hold blanks or parentheses,
      // so the last ')' is the one to count from. In "812 (sh) S 1" it is at offset 7 and the
      // state at offset 9. A text cut short there counts as gone.
      const auto paren = text.rfind(')');
      state = paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 'X';
      if (state == 'X' || state == 'Z' || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(state == 'X' || state == 'Z') << "process " << pid << " still runs: " << text;
  }
}

}  // namespace
}  // namespace mvd
