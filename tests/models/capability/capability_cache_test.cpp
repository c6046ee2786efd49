// The capability cache on real files: lenient reading, the fingerprints,
// the key match, valid lookups and records (in place, with the carry-over
// of agent proofs over a transient failure), and the pinned bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "models/capability/capability_cache.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The best possible outcome: an empty reason and the eight flags set. The values go by position,
// so a new or moved field in CapabilityOutcome changes the meaning of the lists in this file.
CapabilityOutcome agent_proof() { return {"", true, true, true, true, true, true, true, true}; }

class CapabilityCacheTest : public ::testing::Test {
 protected:
  // Points the paths the cache depends on into the temporary directory and clears the overrides,
  // so that the caller's environment cannot leak in. The runtime directory is named but not
  // created: a test that needs a managed runtime must set one up itself, or local proofs are not
  // stored.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string()).unset("MVD_MODEL_CAPABILITY_CACHE");
    env.set("MVD_MANAGED_RUNTIME_DIR", (dir / "no-runtime").string()).unset("MVD_LOCAL_RUNTIME_FILE");
    fs::create_directories(dir / "data");
  }
  fs::path cache() const { return dir / "cache.json"; }
  // Only the runtime id and the base address matter to these tests; the rest of the store stays
  // empty.
  RuntimeStore view(std::string runtime, std::string base = "") const {
    return RuntimeStore::make(std::move(runtime), "", "", std::move(base), std::nullopt);
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(CapabilityCacheTest, ThePathFollowsTheVariableUnlessBlank) {
  EXPECT_EQ(model_capability_cache_path(), dir / "data" / "model-capability-cache.json");
  // Blanks alone count as unset, and blanks around a real path are cut off.
  env.set("MVD_MODEL_CAPABILITY_CACHE", "   ");
  EXPECT_EQ(model_capability_cache_path(), dir / "data" / "model-capability-cache.json");
  env.set("MVD_MODEL_CAPABILITY_CACHE", " /tmp/x/cache.json ");
  EXPECT_EQ(model_capability_cache_path(), fs::path("/tmp/x/cache.json"));
}

TEST_F(CapabilityCacheTest, AnythingThatDoesNotReadIsAnEmptyCache) {
  // The smallest entry that reads: it leaves out vision, the version, the subject and two of the
  // tool flags, which then take their defaults.
  const std::string full = R"({"runtime_id":"ollama","endpoint_fingerprint":"ollama","model_id":"m","chat":true,)"
                           R"("tools":false,"forced_tool_choice":false,"usable_as_front":true,"usable_as_coding_agent":false})";
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // An entry may be an object or an array of values in field order. The array needs ten values,
  // three texts and seven flags; nine are too few. A required field that is missing
  // (usable_as_front in the first case) or null voids the entry, and text after the closing brace
  // voids the whole file.
  const Case cases[] = {
      {R"({"entries":[{"runtime_id":"ollama","endpoint_fingerprint":"ollama","model_id":"m","chat":true,)"
       R"("tools":false,"forced_tool_choice":false,"usable_as_coding_agent":false}]})",
       0},
      {R"({"entries":[)" + full + "]}", 1},
      {R"({"entries":[)" + full + "]} x", 0},
      {R"({"entries":[["ollama","ollama","m",true,false,false,false,false,true,false]]})", 1},
      {R"({"entries":[["ollama","ollama","m",true,false,false,false,false,true]]})", 0},
      {R"({"entries":[{"runtime_id":"ollama","endpoint_fingerprint":null,"model_id":"m","chat":true,)"
       R"("tools":false,"forced_tool_choice":false,"usable_as_front":true,"usable_as_coding_agent":false}]})",
       0},
      {"{}", 0},
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    test::write_file(cache(), c.text);
    EXPECT_EQ(load_capability_cache(cache()).entries.size(), c.entries) << c.text;
  }
  // Unknown keys beside the entries are passed over, so the entry is still read.
  test::write_file(cache(), R"({"entries":[)" + full + R"(],"extra":1})");
  const auto read = load_capability_cache(cache());
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].probe_version, 0u);
  EXPECT_EQ(read.entries[0].subject_fingerprint, "");
  EXPECT_FALSE(read.entries[0].vision);
  // Version 0 and an empty subject are never valid.
  EXPECT_FALSE(find_cached_capability(cache(), "ollama", "ollama", "m"));
  EXPECT_TRUE(load_capability_cache(dir / "missing.json").entries.empty());
  EXPECT_TRUE(load_capability_cache(std::nullopt).entries.empty());
}

TEST_F(CapabilityCacheTest, FingerprintsAndTheKeyMatch) {
  // Blanks at both ends and all trailing slashes are cut, so spellings of one address share a
  // fingerprint; "//" leaves nothing. The named runtimes use their own name and ignore the
  // address. Names are case-sensitive: "Ollama" is unknown and gives an empty fingerprint.
  EXPECT_EQ(capability_endpoint_fingerprint("openai-compatible", "  http://h:1/v1//  "), "http://h:1/v1");
  EXPECT_EQ(capability_endpoint_fingerprint("openai-compatible", "//"), "");
  EXPECT_EQ(capability_endpoint_fingerprint("ollama", "http://x"), "ollama");
  EXPECT_EQ(capability_endpoint_fingerprint("mvd-local-gguf", ""), "mvd-local-gguf");
  EXPECT_EQ(capability_endpoint_fingerprint("Ollama", "http://x"), "");
  for (const auto& [text, local] : std::vector<std::pair<std::string, bool>>{
           {"mvd-local-gguf", true}, {" http://127.0.0.1:8080/ ", true}, {"http://127.0.0.1:1", true},
           {"http://localhost:1", false}, {"", false}, {"/", false}})
    EXPECT_EQ(is_local_endpoint(text), local) << text;

  // The stored address with port 39001 matches the plain runtime name, because two local endpoints
  // count as the same one. A proof is thus not tied to the port the server happened to have.
  CapabilityCacheEntry e;
  e.runtime_id = "mvd-local-gguf";
  e.endpoint_fingerprint = "http://127.0.0.1:39001/";
  e.model_id = "/models/A.gguf";
  EXPECT_TRUE(capability_entry_matches(e, "mvd-local-gguf", "mvd-local-gguf", "/models/A.gguf"));
  // Local model ids are Linux paths: compared as they are.
  EXPECT_FALSE(capability_entry_matches(e, "mvd-local-gguf", "mvd-local-gguf", "/models/a.gguf"));
  e.runtime_id = "ollama";
  e.endpoint_fingerprint = "ollama";
  e.model_id = "Library/Qwen3:4B";
  // Ollama model ids match without regard to case, and a backslash equals a slash. The runtime id
  // stays exact, as the third check shows.
  EXPECT_TRUE(capability_entry_matches(e, "ollama", "ollama", "library\\qwen3:4b"));
  EXPECT_FALSE(capability_entry_matches(e, "ollama", "http://127.0.0.1:1", "library/qwen3:4b"));
  EXPECT_FALSE(capability_entry_matches(e, "Ollama", "ollama", "library/qwen3:4b"));

  const auto model = dir / "m.gguf";
  test::write_file(model, "0123456789");
  const auto stamp = capability_file_stamp(model);
  // The 10 is the size in bytes of the file written above. A directory or a missing path gives
  // "nofile" instead.
  EXPECT_TRUE(stamp.starts_with("file:10:")) << stamp;
  EXPECT_EQ(capability_file_stamp(dir.path()), "nofile");
  EXPECT_EQ(capability_file_stamp(dir / "none"), "nofile");
  // An Ollama model name is not a file here, so the stamp says nofile and the fingerprint depends
  // on the runtime and the protocol alone.
  EXPECT_EQ(capability_subject_fingerprint("ollama", "qwen3:4b"), "model=nofile;runtime=ollama;protocol=openai-tools-v1");
  // Without a managed runtime nothing is found and nothing stored.
  EXPECT_EQ(capability_runtime_stamp("mvd-local-gguf"), "undetermined");
  // The caller still gets its outcome back as a success, though no cache file is written: a proof
  // that cannot be tied to a runtime is not kept.
  auto kept = record_capability_outcome(cache(), view("mvd-local-gguf"), model.string(), agent_proof());
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(*kept, agent_proof());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(find_cached_capability(cache(), "mvd-local-gguf", "mvd-local-gguf", model.string()));
}

TEST_F(CapabilityCacheTest, ALocalProofFollowsTheModelFileAndIsReplacedInPlace) {
  test::RuntimePackage package(dir / "runtime");
  package.main_executable("llama-server", "#!/bin/sh\nexit 0\n");
  package.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", (dir / "runtime").string());
  test::write_file(dir / "local-runtime.json", R"({"backend":"cpu"})");
  env.set("MVD_LOCAL_RUNTIME_FILE", (dir / "local-runtime.json").string());
  // Checked first, because with an undetermined runtime nothing would be stored and the lookups
  // below would fail for a reason that is hard to see.
  ASSERT_TRUE(capability_runtime_stamp("mvd-local-gguf").starts_with("file:")) << capability_runtime_stamp("mvd-local-gguf");
  const auto model = (dir / "m.gguf").string();
  test::write_file(model, "gguf");
  // Recorded before the local model, so that the second entry has a neighbour whose place and
  // content can be checked after the replacement.
  ASSERT_TRUE(record_capability_outcome(cache(), view("ollama"), "other", agent_proof()).ok());
  ASSERT_TRUE(record_capability_outcome(cache(), view("mvd-local-gguf"), model, agent_proof()).ok());
  // Looked up by a server address, although the proof was recorded without one; local endpoints
  // match each other.
  const auto found = find_cached_capability(cache(), "mvd-local-gguf", "http://127.0.0.1:4000", model);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, agent_proof());
  EXPECT_TRUE(capability_needs_probe(cache(), "mvd-local-gguf", "mvd-local-gguf", model + "x"));

  // A touched model no longer matches its proof; the next record replaces it.
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::hours(1));
  // The time stamp is part of the subject fingerprint, so moving it by an hour is enough to void
  // the proof although the content is the same.
  EXPECT_FALSE(find_cached_capability(cache(), "mvd-local-gguf", "mvd-local-gguf", model));
  const CapabilityOutcome prose{"FORCED_TOOL_CHOICE_UNAVAILABLE", true, false, false, false, false, true, false, false};
  ASSERT_TRUE(record_capability_outcome(cache(), view("mvd-local-gguf"), model, prose).ok());
  const auto read = load_capability_cache(cache());
  // Still two entries: the stale one is overwritten at its place and not appended. Replacement
  // therefore goes by the key and does not ask whether the old proof is still valid.
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].model_id, "other");
  EXPECT_EQ(read.entries[1].outcome(), prose);
  // The new entry carries the fingerprint of the touched file, which makes it valid again.
  EXPECT_EQ(read.entries[1].subject_fingerprint, capability_subject_fingerprint("mvd-local-gguf", model));
}

TEST_F(CapabilityCacheTest, AgentProofsSurviveATransientFailure) {
  const auto ollama = view("ollama");
  // Starts with the last flag unset, so that the next step can show it being added.
  ASSERT_TRUE(record_capability_outcome(cache(), ollama, "m", {"", true, true, true, true, true, true, true, false}).ok());
  auto kept = record_capability_outcome(cache(), ollama, "m", {"MODEL_REQUEST_TIMEOUT", false, false, false, false, false, false, false, true});
  ASSERT_TRUE(kept.ok());
  // After a time-out the old proof stays as it was, with its empty reason, and the one flag newly
  // shown is added to it.
  EXPECT_EQ(*kept, (CapabilityOutcome{"", true, true, true, true, true, true, true, true}));
  kept = record_capability_outcome(cache(), ollama, "m", {"EMPTY_MODEL_RESPONSE", false, false, false, false, false, false, false, false});
  // An empty response is also transient but weighs more: the new reason stands and the first and
  // sixth flags fall to false, while the other six keep their earlier value.
  EXPECT_EQ(*kept, (CapabilityOutcome{"EMPTY_MODEL_RESPONSE", false, true, true, true, true, false, true, true}));
  // Not transient: the new outcome stands.
  ASSERT_TRUE(record_capability_outcome(cache(), ollama, "m", agent_proof()).ok());
  // This reason is a finding about the model and not a passing fault, so it replaces the full
  // proof without carrying anything over.
  const CapabilityOutcome prose{"FORCED_TOOL_CHOICE_UNAVAILABLE", true, false, false, false, false, true, false, false};
  EXPECT_EQ(*record_capability_outcome(cache(), ollama, "m", prose), prose);
  // Five records under one key leave one entry.
  EXPECT_EQ(load_capability_cache(cache()).entries.size(), 1u);
}

TEST_F(CapabilityCacheTest, DuplicateKeysAndPinnedBytes) {
  CapabilityCache two;
  // Two entries with the same key that differ in chat and front, false first, to show which of
  // them a lookup takes.
  for (bool chat : {false, true}) {
    // Version 4 and the current subject fingerprint are both needed, or the lookup would pass the
    // entries over as invalid.
    CapabilityCacheEntry e{"ollama", "ollama", "m", chat, false, false, false, false, chat, false, false, "", 4,
                           capability_subject_fingerprint("ollama", "m")};
    two.entries.push_back(e);
  }
  // Written directly, since recording twice under one key would replace the entry and never give a
  // duplicate.
  test::write_file(cache(), codec::to_pretty(two));
  // The first match wins, here the one with chat false.
  EXPECT_FALSE(find_cached_capability(cache(), "ollama", "ollama", "m")->chat);
  // The address is ignored for this runtime, so the record meets the stored key. Only the first
  // duplicate is replaced; the second stays untouched behind it.
  ASSERT_TRUE(record_capability_outcome(cache(), view("ollama", "http://ignored"), "m", agent_proof()).ok());
  const auto read = load_capability_cache(cache());
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_TRUE(read.entries[0].usable_as_coding_agent);
  EXPECT_FALSE(read.entries[1].usable_as_coding_agent);

  // Starts from no file, so that the text below holds this one entry.
  fs::remove(cache());
  ASSERT_TRUE(record_capability_outcome(cache(), view("openai-compatible", " http://127.0.0.1:9/v1/ "), "gpt", agent_proof()).ok());
  // Pins the format on disk: the order of the keys, the indent of two spaces and no line break at
  // the end. The address is stored trimmed, and the version written is the 4 that a valid lookup
  // asks for.
  EXPECT_EQ(test::read_file(cache()),
            "{\n  \"entries\": [\n    {\n      \"runtime_id\": \"openai-compatible\",\n"
            "      \"endpoint_fingerprint\": \"http://127.0.0.1:9/v1\",\n      \"model_id\": \"gpt\",\n"
            "      \"chat\": true,\n      \"tools\": true,\n      \"forced_tool_choice\": true,\n"
            "      \"tool_continuation\": true,\n      \"multi_tool_flow\": true,\n      \"usable_as_front\": true,\n"
            "      \"usable_as_coding_agent\": true,\n      \"vision\": true,\n      \"reason\": \"\",\n"
            "      \"probe_version\": 4,\n"
            "      \"subject_fingerprint\": \"model=nofile;runtime=openai-compatible;protocol=openai-tools-v1\"\n"
            "    }\n  ]\n}");
}

// A record reads the file, changes it and writes it back, so two that overlap could drop each
// other's entry. Eight threads with eight different model ids must leave eight entries.
TEST_F(CapabilityCacheTest, ConcurrentRecordsLoseNoEntry) {
  std::vector<std::thread> threads;
  // Each thread takes its own copy of i, since the loop goes on changing the variable while the
  // threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { (void)record_capability_outcome(cache(), view("ollama"), "m" + std::to_string(i), agent_proof()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_capability_cache(cache()).entries.size(), 8u);
}

}  // namespace
}  // namespace mvd
