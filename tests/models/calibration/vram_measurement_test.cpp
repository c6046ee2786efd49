// The VRAM chain against the stand-in nvidia-smi (scripted per query) and
// the stand-in NVIDIA management library: one table of machines, each with
// the reading it must give and the queries it must run in order.
#include "models/calibration/vram_measurement.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "peers/fake_nvidia_smi.hpp"
#include "platform/nvml.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// These three texts are the keys of the nvidia-smi script and also the expected entries of
// Case::queries, so they must equal the program's arguments character for character.
constexpr const char* kCards = "--query-gpu=index,name,memory.used";
constexpr const char* kProcesses = "--query-compute-apps=pid,gpu_uuid,used_memory";
constexpr const char* kBare = "--query-compute-apps=pid,used_memory";

GpuMemory card(std::string name, std::uint64_t bytes) { return {std::move(name), bytes, std::string(kVramSourceCard)}; }
GpuMemory process(std::string uuid, std::uint64_t bytes) {
  return {std::move(uuid), bytes, std::string(kVramSourceProcess)};
}
// A total without rows per card: gpus stays empty and only the sum is known.
VramReading summary(std::uint64_t bytes) { return {{}, std::string(kVramSourceSummary), true, bytes}; }
// Not measured does not mean zero: the bytes found are still reported, as in the 50 MiB row below.
VramReading unmeasured(std::uint64_t bytes) { return {{}, {}, false, bytes}; }

// An empty string and nullopt differ here. Empty output is a tool that runs and prints nothing, so
// the chain has asked it and moves on; nullopt for the cards removes the tool, and no query is
// recorded.
struct Machine {
  std::optional<std::string> cards;      // output of the per-card query; none: nvidia-smi absent
  std::optional<std::string> processes;  // of the per-process query
  std::optional<std::string> bare;       // of the query without GPU identity
  std::optional<std::string> nvml;       // the library's script; none: no library
};

Machine smi(std::optional<std::string> cards, std::optional<std::string> processes = std::nullopt,
            std::optional<std::string> bare = std::nullopt, std::optional<std::string> nvml = std::nullopt) {
  return Machine{std::move(cards), std::move(processes), std::move(bare), std::move(nvml)};
}

// Sizes are in bytes, though nvidia-smi prints MiB. The two snapshots give bytes by card name and
// come into play when the tools yield nothing usable.
struct Case {
  const char* name;
  Machine machine;
  std::optional<std::uint32_t> pid;
  std::uint64_t model_size;
  VramSnapshot before, after;
  VramReading reading;
  std::vector<std::string> queries;  // the first argument of each nvidia-smi run
};

// Builds the JSON script for the fake tool. The text is pasted in without escaping, so the table
// writes "\\n", which reaches the file as backslash and n and becomes a line break when the JSON
// is read; a real line break would make the JSON invalid. The library's script is written to its
// file as it is and therefore uses real line breaks.
std::string script_of(const Machine& m) {
  std::string out = "{";
  const auto add = [&](const char* key, const std::optional<std::string>& text) {
    if (!text) return;
    // Longer than the opening brace means that an entry is already there and a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":{\"out\":\"" + *text + "\"}";
  };
  add(kCards, m.cards);
  add(kProcesses, m.processes);
  add(kBare, m.bare);
  return out + "}";
}

// The expected queries show the order of the chain. Card rows come first, and the per-process
// query follows them only when a process id is given. With no card rows the library is asked next,
// then the query without GPU identity, and last the difference of the snapshots.
std::vector<Case> cases() {
  const std::string a_in_use = "device Card A\nmemory " + std::to_string(3 * GiB) + "\nproc 4242 " +
                               std::to_string(2 * GiB) + "\ndevice Card B\nmemory_fail\nproc 4242 " +
                               std::to_string(GiB) + "\n";
  // Worked numbers: 18000 MiB is 18874368000 bytes. Two cards of 20 MiB make 41943040, above the
  // 33554431 asked of a 2 GiB model, so they count; 400 MiB is 419430400, below the 536870911
  // asked of an 8 GiB one, so the snapshots decide. There a new card and a shrunken card add
  // nothing: A falls by 8000 MiB, B grows by 200, and the result is 200. In the library rows a
  // process value of 2^64 - 1 means unknown and adds nothing. 2^44 MiB would be 2^64 bytes, so the
  // sum stays at the largest value.
  return {
      {"one card, no process id", smi("0, Card A, 18000\\n"), std::nullopt, 10 * GiB, {}, {},
       {{card("Card A (GPU 0)", 18874368000u)}, std::string(kVramSourceCard), true, 18874368000u},
       {kCards}},
      {"per-process memory not available: the card rows",
       smi("0, Card A, 18000\\n1, Card B, 9000\\n", "4242, GPU-aaa, [N/A]\\n4242, GPU-bbb, [N/A]\\n"), 4242, 10 * GiB, {}, {},
       {{card("Card A (GPU 0)", 18000 * MiB), card("Card B (GPU 1)", 9000 * MiB)}, std::string(kVramSourceCard), true,
        27000 * MiB},
       {kCards, kProcesses}},
      {"the server's own rows replace the cards'",
       smi("0, Card A, 18000\\n1, Card B, 9000\\n", "4242, GPU-aaa, 7000\\n999, GPU-bbb, 3000\\n4242, GPU-bbb, 1000\\n"),
       4242, 4 * GiB, {}, {},
       {{process("GPU-aaa", 7000 * MiB), process("GPU-bbb", 1000 * MiB)}, std::string(kVramSourceProcess), true,
        8000 * MiB},
       {kCards, kProcesses}},
      {"a per-process line of another pid only", smi("0, Card A, 9000\\n", "777, GPU-aaa, 5000\\n"), 4242, 4 * GiB, {},
       {}, {{card("Card A (GPU 0)", 9000 * MiB)}, std::string(kVramSourceCard), true, 9000 * MiB}, {kCards, kProcesses}},
      {"two small cards, a small model", smi("0, Card A, 20\\n1, Card B, 20\\n"), std::nullopt, 2 * GiB, {}, {},
       {{card("Card A (GPU 0)", 20 * MiB), card("Card B (GPU 1)", 20 * MiB)}, std::string(kVramSourceCard), true,
        41943040u},
       {kCards}},
      {"400 MiB for an 8 GiB model, no process id: the snapshots", smi("0, Card A, 300\\n1, Card B, 100\\n"), std::nullopt,
       8 * GiB, {{"Card A", 1000 * MiB}}, {{"Card A", 2000 * MiB}}, summary(1000 * MiB), {kCards}},
      {"size 0 takes cards summing to 0", smi("0, Card A, 0\\n"), std::nullopt, 0, {}, {},
       {{card("Card A (GPU 0)", 0)}, std::string(kVramSourceCard), false, 0}, {kCards}},
      {"snapshot difference over a new card", {}, std::nullopt, 5 * GiB, {{"Card A", 1000 * MiB}},
       {{"Card A", 7000 * MiB}, {"Card B", 500 * MiB}}, summary(6000 * MiB), {}},
      {"snapshot difference of 50 MiB", {}, std::nullopt, GiB, {{"Card A", 1000 * MiB}}, {{"Card A", 1050 * MiB}},
       unmeasured(52428800u), {}},
      {"a card that shrank counts nothing", {}, std::nullopt, GiB, {{"A", 9000 * MiB}, {"B", 100 * MiB}},
       {{"A", 1000 * MiB}, {"B", 300 * MiB}}, summary(200 * MiB), {}},
      {"library: the devices of the process, one with unknown memory", smi("", "", "", a_in_use), 4242, 2 * GiB, {}, {},
       summary(3 * GiB), {kCards}},
      {"library: the process's own memory, all ones unknown",
       smi("", "", "",
        "device Card A\nmemory_fail\nproc 4242 " + std::to_string(1536 * MiB) +
            "\ndevice Card B\nmemory_fail\nproc 4242 18446744073709551615\n"), 4242, 2 * GiB, {}, {},
       summary(1536 * MiB), {kCards}},
      {"per-process query without GPU identity", smi("", "", "4242, 3000\\n999, 5000\\n4242, 1000\\n4242, [N/A]\\n"),
       4242, 8 * GiB, {}, {}, summary(4000 * MiB), {kCards, kBare}},
      {"2^44 MiB saturates", smi("0, Card A, 17592186044416\\n1, Card B, +5\\n"), std::nullopt, 10 * GiB, {}, {},
       {{card("Card A (GPU 0)", kMax), card("Card B (GPU 1)", 5 * MiB)}, std::string(kVramSourceCard), true, kMax},
       {kCards}},
      {"neither tool present", {}, 4242, 6 * GiB, {}, {}, unmeasured(0), {}},
  };
}

class VramChain : public ::testing::Test {
 protected:
  // The library path is set through a free function and would outlast the fixture, so it is put
  // back after each test.
  void TearDown() override { platform::set_nvml_library_for_tests(""); }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(VramChain, EachMachineGivesItsReading) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that calls() lists the runs of this case alone. Inside the loop
    // the name hides the smi() helper above.
    test::FakeNvidiaSmi smi;
    if (c.machine.cards)
      smi.script(script_of(c.machine));
    else
      smi.remove();
    if (c.machine.nvml) {
      test::write_file(dir / "nvml-script", *c.machine.nvml);
      env.set("FAKE_NVML_SCRIPT", (dir / "nvml-script").string());
      platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
    } else {
      // A path where no file was written, so that a management library installed on the test
      // machine cannot answer in place of the missing one.
      platform::set_nvml_library_for_tests((dir / "no-nvml.so").string());
    }
    const auto got = measure_server_vram(c.pid, c.model_size, c.before, c.after);
    EXPECT_EQ(got.gpus, c.reading.gpus);
    EXPECT_EQ(got.source, c.reading.source);
    EXPECT_EQ(got.measured, c.reading.measured);
    EXPECT_EQ(got.total_bytes, c.reading.total_bytes);
    std::vector<std::string> queries;
    for (const auto& call : smi.calls()) {
      queries.push_back(call.empty() ? "" : call.front());
      // The first argument is compared with itself here and checked against the table below; what
      // this line pins is that exactly one more argument follows, the output format. A run without
      // arguments fails.
      EXPECT_EQ(call, (std::vector<std::string>{queries.back(), "--format=csv,noheader,nounits"}));
    }
    EXPECT_EQ(queries, c.queries);
  }
}

TEST(VramLines, CardAndProcessLines) {
  struct Line {
    const char* text;
    std::optional<GpuMemory> as_card;
    std::optional<GpuMemory> as_process_of_42;
  };
  // Both parsers read the same lines: the first field is a card index for one and a process id for
  // the other, so "42, GPU-1234, 512" suits both. Spaces around fields, a plus sign and surplus
  // fields are accepted; a minus sign, a unit or a missing amount is not. 4294967338 is 2^32 + 42
  // and would become 42 if cut to 32 bits, so it must not pass as process 42.
  const std::vector<Line> lines = {
      {"0, Card A, 18000", card("Card A (GPU 0)", 18000 * MiB), std::nullopt},
      {"  3 ,  NVIDIA RTX 4090 , +12 , extra, fields", card("NVIDIA RTX 4090 (GPU 3)", 12 * MiB), std::nullopt},
      {"42, GPU-1234, 512", card("GPU-1234 (GPU 42)", 512 * MiB), process("GPU-1234", 512 * MiB)},
      {"42, GPU-1234, [N/A]", std::nullopt, std::nullopt},
      {"42, GPU-1234, ", std::nullopt, std::nullopt},
      {"0, Card A", std::nullopt, std::nullopt},
      {"0, Card A, -5", std::nullopt, std::nullopt},
      {"0, Card A, 12 MiB", std::nullopt, std::nullopt},
      {"4294967338, GPU-1234, 512", card("GPU-1234 (GPU 4294967338)", 512 * MiB), std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(parse_card_memory_line(l.text), l.as_card);
    EXPECT_EQ(parse_process_memory_line(l.text, 42), l.as_process_of_42);
  }
}

TEST(VramLines, Thresholds) {
  // The threshold has two steps, 32 MiB - 1 and 512 MiB - 1, and changes at a model size of
  // exactly 4 GiB.
  EXPECT_EQ(vram_plausibility_threshold(0), 33554431u);
  EXPECT_EQ(vram_plausibility_threshold((std::uint64_t{1} << 32) - 1), 33554431u);
  EXPECT_EQ(vram_plausibility_threshold(std::uint64_t{1} << 32), 536870911u);
  // The largest count that still fits: (2^44 - 1) * 2^20 is 2^64 - 2^20. One MiB more would wrap
  // to 0 and is held at the maximum instead.
  EXPECT_EQ(mib_to_bytes((std::uint64_t{1} << 44) - 1), kMax - MiB + 1);
  EXPECT_EQ(mib_to_bytes(std::uint64_t{1} << 44), kMax);
}

}  // namespace
}  // namespace mvd
