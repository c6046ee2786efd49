// The CPU back end's levels in the managed runtime package: a test load of a
// small model of real shape picks the level, the program's own launch then
// serves from it, and a level that ends the server at load is never chosen.
#include <fstream>
#include <iterator>

#include <httplib.h>

#include "launch_fixture.hpp"
#include "records/json/parse.hpp"
#include "runtime/cpu_variants.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The fixture gathers the names of the levels found beside the real server, lays out a runtime
// package with no level next to its server, and writes a small model for the test loads. Each test
// hands the package, a list of levels and that model to choose_cpu_variant, then reads the chosen
// name and the check recorded for each level.
class CpuLevels : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    if (!server || !*server || !fs::exists(server)) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    for (const auto& lib : test::cpu_level_libraries(server)) {
      const std::string stem = lib.stem().string();
      // The level's name is the stem after the prefix: libggml-cpu-haswell.so gives haswell.
      levels.push_back(stem.substr(std::string("libggml-cpu-").size()));
    }
    if (levels.empty()) MVD_SKIP_FOR_DEV_DEPENDENCY() << server << " has no CPU levels beside it";
    // Whatever the base SetUp left in runtime_dir goes first, so the package holds just what the
    // next call lays down.
    fs::remove_all(runtime_dir);
    package.emplace(test::real_llama_package(runtime_dir, server, /*levels_beside=*/false));
    shaped = data / "models" / "shaped.gguf";
    test::ShapedModelSpec spec;
    // The sizes have to agree: 256 embedding values over 4 heads make 64 per head, and 4 heads
    // over 2 key/value heads share them in pairs.
    spec.layers = 2;
    spec.embedding = 256;
    spec.heads = 4;
    spec.kv_heads = 2;
    spec.feed_forward = 512;
    spec.vocab = 1024;
    test::write_shaped_llama_gguf(shaped, spec);
  }

  // The pointer leads into choice.checks, so the choice must outlive it; null means that the level
  // has no check.
  const cpu_variants::VariantCheck* check_of(const cpu_variants::VariantChoice& choice, const std::string& name) {
    for (const auto& c : choice.checks)
      if (c.name == name) return &c;
    return nullptr;
  }

  // The levels sorted by name are not sorted by capability: this order is.
  std::vector<std::string> by_capability() const {
    // A level found in SetUp but absent from this list is dropped: haswell, x64 and an unlisted
    // one come back as x64, haswell.
    static const std::vector<std::string> order = {"x64", "haswell", "skylakex", "icelake", "zen4"};
    std::vector<std::string> out;
    for (const auto& o : order)
      if (std::find(levels.begin(), levels.end(), o) != levels.end()) out.push_back(o);
    return out;
  }

  std::vector<std::string> levels;
  std::optional<test::RuntimePackage> package;
  fs::path shaped;
};

// Gives the path of each CPU level library mapped into the process, one per line, or an empty
// string when the process's map cannot be read.
std::string mapped_cpu_levels(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line, found;
  while (std::getline(in, line)) {
    // The path starts at the line's first slash; anonymous mappings and names such as [heap] have
    // none.
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    const std::string file = line.substr(at);
    // A library is mapped in several segments and so shows on several lines; its path is kept
    // once.
    if (fs::path(file).filename().string().starts_with("libggml-cpu-") && found.find(file) == std::string::npos)
      found += file + "\n";
  }
  return found;
}

TEST_F(CpuLevels, TheChosenLevelServesTheShapedModelThroughTheManagedRuntime) {
  const auto choice = cpu_variants::choose_cpu_variant(runtime_dir, by_capability(), shaped);
  ASSERT_TRUE(choice.chosen.has_value());
  ASSERT_EQ(choice.checks.size(), by_capability().size());
  const auto* chosen = check_of(choice, *choice.chosen);
  ASSERT_NE(chosen, nullptr);
  EXPECT_TRUE(chosen->served) << chosen->detail;
  // Nothing more capable than the chosen level served.
  bool after = false;
  // Checks follow the order the levels were passed in. With x64, haswell, zen4 and haswell chosen,
  // zen4 must have failed, while x64 may have served or not.
  for (const auto& c : choice.checks) {
    if (after) EXPECT_FALSE(c.served) << c.name;
    if (c.name == *choice.chosen) after = true;
  }

  // Laid out as the package step does: the chosen level beside the server.
  const std::string rel = "bin/libggml-cpu-" + *choice.chosen + ".so";
  package->add_copy(rel, cpu_variants::variant_library(runtime_dir, *choice.chosen));
  package->manifest.companions.push_back(rel);
  package->manifest.cpu_variant = *choice.chosen;
  package->write_manifest();

  model = shaped.string();
  auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message() << "\n" << startup_log();
  // Comparing the whole text also proves that no second level was loaded. The path is made
  // canonical because the map lists resolved paths.
  EXPECT_EQ(mapped_cpu_levels(pid_of(0)), fs::canonical(runtime_dir / rel).string() + "\n");

  // The port follows the last colon, and stoi stops at the first character that is not a digit, so
  // a path after it does no harm.
  const auto colon = endpoint->rfind(':');
  httplib::Client client("127.0.0.1", std::stoi(endpoint->substr(colon + 1)));
  client.set_read_timeout(60, 0);
  // ignore_eos keeps the model from ending early, so predicted_n can be checked against exactly 4.
  auto res = client.Post("/completion", R"({"prompt":"Bonjour","n_predict":4,"ignore_eos":true,"grammar":"root ::= [a-z]+"})",
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto doc = json::parse(res->body);
  ASSERT_TRUE(doc.ok());
  const auto* timings = doc->get("timings");
  ASSERT_NE(timings, nullptr);
  EXPECT_EQ(timings->get("predicted_n")->as_number().f64(), 4.0) << res->body;
}

// One run of the choice: the levels offered, the one whose library is replaced, and the level
// expected, nullopt when none is left.
struct BrokenCase {
  std::vector<std::string> levels;
  std::string broken;
  std::optional<std::string> chosen;
};

TEST_F(CpuLevels, ALevelThatEndsTheServerAtLoadIsNeverChosen) {
  const std::vector<BrokenCase> cases = {
      {{"x64", "haswell"}, "haswell", "x64"},
      {{"x64", "haswell"}, "x64", "haswell"},
      {{"x64"}, "x64", std::nullopt},
  };
  const fs::path broken_source = EXIT_AT_LOAD_LIBRARY;
  for (const auto& c : cases) {
    SCOPED_TRACE("broken " + c.broken);
    // Checked before any library is replaced, since the copies below need the broken level's file
    // to exist.
    bool present = true;
    for (const auto& l : c.levels)
      present = present && std::find(levels.begin(), levels.end(), l) != levels.end();
    if (!present) GTEST_SKIP() << "this build lacks one of the levels";
    const fs::path lib = cpu_variants::variant_library(runtime_dir, c.broken);
    // The cases share one package: the second expects haswell to serve after the first has broken
    // it, so the real library is put back at the end of each round.
    const fs::path kept = data / "kept.so";
    fs::copy_file(lib, kept, fs::copy_options::overwrite_existing);
    fs::copy_file(broken_source, lib, fs::copy_options::overwrite_existing);

    const auto choice = cpu_variants::choose_cpu_variant(runtime_dir, c.levels, shaped);
    // haswell needs AVX2: on a processor without it, x64 is all there is.
    if (c.chosen == "haswell" && !choice.chosen) {
      EXPECT_FALSE(check_of(choice, "haswell")->served);
    } else {
      EXPECT_EQ(choice.chosen, c.chosen);
    }
    const auto* broken = check_of(choice, c.broken);
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->served);
    // The detail separates a server that ended while loading from other reasons for not serving.
    EXPECT_NE(broken->detail.find("ended at load"), std::string::npos) << broken->detail;
    fs::copy_file(kept, lib, fs::copy_options::overwrite_existing);
  }
}

// The library copied is intact; its place in bin is what stops the choice. The detail is checked
// too, because the first level found may be one that this processor cannot run, which would also
// leave nothing chosen.
TEST_F(CpuLevels, ALevelBesideTheServerAlreadyStopsTheChoice) {
  const std::string level = levels.front();
  fs::copy_file(cpu_variants::variant_library(runtime_dir, level), runtime_dir / "bin" / ("libggml-cpu-" + level + ".so"));
  const auto choice = cpu_variants::choose_cpu_variant(runtime_dir, {level}, shaped);
  EXPECT_FALSE(choice.chosen.has_value());
  ASSERT_EQ(choice.checks.size(), 1u);
  EXPECT_NE(choice.checks[0].detail.find("beside the server"), std::string::npos) << choice.checks[0].detail;
}

}  // namespace
}  // namespace mvd
