// The offload profile status of model files and the choice of a profile for
// a model's instance, over a private data folder: GGUF files with their
// block and expert counts, a processor build whose help offers the offload
// flags, the measurements file and the placement store written as files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "hardware/placement_store.hpp"
#include "planning/offload_commands.hpp"
#include "records/codec/codec.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace mvd::planning {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOffloadHelp =
    "-ngl,  --gpu-layers, --n-gpu-layers N   layers on the GPU\n"
    "-cmoe, --cpu-moe                        keep all MoE weights in the CPU\n"
    "-ncmoe, --n-cpu-moe N                   keep the MoE weights of the first N layers in the CPU\n";

// The messages are compared exactly, including the typographic apostrophe, written here as an
// escape. A plain ' in either place would fail the test.
constexpr const char* kSaved =
    "Profil enregistré. L\u2019ancienne configuration a été sauvegardée. Le modèle n\u2019a pas été relancé.";
constexpr const char* kNoSingleInstance = "Plusieurs instances de ce modèle. Appliquez le profil depuis Matériel.";
constexpr const char* kNotStarted =
    "Ce modèle n\u2019a pas encore été démarré : il n\u2019a pas d\u2019instance où enregistrer ce profil. Démarre-le une "
    "fois, puis applique le profil.";
// Used in two roles: the reason shown on an unavailable row, and the error returned when such a
// profile is applied anyway.
constexpr const char* kFallbackReason =
    "Le nombre de couches ou le contrôle du binaire manque. Aucun placement partiel n\u2019est proposé.";

// Gives each test its own data folder with a runtime package, two model files and a placement
// store. Tests save instances and write measurements there, then call the planning functions,
// which find those files through the environment and the folder.
class OffloadCommands : public test::RuntimeTest {
 protected:
  void SetUp() override {
    // The base set-up must come first: the data folder and the environment helper used below
    // belong to it.
    RuntimeTest::SetUp();
    env.set("MVD_MODEL_PLACEMENT", placement().string());
    test::RuntimePackage p(data / "rt");
    p.main_executable("cpu/llama-server", std::string("#!/bin/sh\ncat <<'HELP'\n") + kOffloadHelp + "HELP\n");
    p.write_manifest();
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
    // The counts decide the expected numbers below. For 32 blocks without experts the profiles put
    // 32, 24 and 16 layers on the GPU; for the 48-block mixture model, "balanced" keeps the
    // experts of 24 layers in RAM.
    dense = gguf("dense.gguf", 32, 0);
    moe = gguf("moe.gguf", 48, 8);
  }
  std::string gguf(const std::string& name, std::uint32_t blocks, std::uint32_t experts) {
    test::GgufBuilder b;
    b.add_u32("llama.block_count", blocks);
    // A dense model has no expert key at all, rather than one set to zero.
    if (experts) b.add_u32("llama.expert_count", experts);
    test::write_file(data / name, b.bytes());
    return (data / name).string();
  }
  fs::path placement() const { return data / "model-placement.json"; }
  // A record that runs on the processor build. The backend must be "cpu", because that is the
  // build the fixture provides: without it the flags cannot be confirmed and the partial profiles
  // become unavailable. Zero layers stands for no chosen count.
  static InstanceRecord on_cpu(std::string id, std::string model, std::uint32_t layers = 0) {
    InstanceRecord r;
    r.id = std::move(id);
    r.model_file = std::move(model);
    r.runtime_id = "mvd-local-gguf";
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    r.backend = "cpu";
    r.gpu_layers = layers;
    return r;
  }
  // Replaces the whole measurements file, so a test case does not see the rows of the one before.
  // The caller joins several rows with commas.
  void measurements(const std::string& rows) {
    test::write_file(data / "offload-measurements.json", R"({"results":[)" + rows + "]}");
  }
  // The copies aside: file name to content.
  std::map<std::string, std::string> backups() {
    // Reads the folder afresh at each call, so two calls around an apply show what it added.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(data.path()))
      if (e.path().filename().string().starts_with("model-placement.backup-offload-"))
        out[e.path().filename().string()] = test::read_file(e.path());
    return out;
  }
  std::string dense, moe;
};

// Builds one measurement as JSON text. The fields must not be empty, since a comma precedes them,
// and the path is inserted without escaping, so it must contain no quote or backslash.
std::string row(const std::string& model, const std::string& fields) {
  return R"({"model_path":")" + model + R"(",)" + fields + "}";
}

std::vector<std::string> statuses(const std::vector<OffloadOption>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.status);
  return out;
}

// Returns the id of the first flagged row, or nothing when no profile is recommended, which the
// tests compare as a distinct result.
std::optional<std::string> recommended(const std::vector<OffloadOption>& rows) {
  for (const auto& r : rows)
    if (r.recommended) return r.id;
  return std::nullopt;
}

// A row must match the model file, the profile and its layer counts to count as a run. Among
// certified runs fast enough compared with the fastest one, the larger context wins. With a best
// speed of 20, a run at 17.5 stays in and one at 16.9 drops out, so the limit lies between 84.5 %
// and 87.5 %.
TEST_F(OffloadCommands, TheRecommendationFollowsCertifiedSpeedAndContext) {
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense)}).ok());
  // The same file through another spelling of its path still matches.
  const std::string alias = (data / "." / "dense.gguf").string();
  // The layer counts 32, 24 and 16 are those the profiles give for 32 blocks; a row with 30 layers
  // is ignored. The trailing comma lets a case append its own fields.
  const std::string speed = R"("profile":"speed","gpu_layers":32,)";
  const std::string balanced = R"("profile":"balanced","gpu_layers":24,)";
  const std::string context = R"("profile":"context","gpu_layers":16,)";
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::optional<std::string> chosen;
    // In profile order: "testé" for a matched run, certified or not, "recommandé" for the chosen
    // one, and "estimé" where no run matched.
    std::vector<std::string> status;
  };
  // An uncertified run neither qualifies nor sets the speed to beat: in the fourth case its 30
  // tok/s does not push out the certified run that has no speed. In the last case the first row is
  // uncertified and hides the certified one after it, so nothing is recommended.
  const Case cases[] = {
      {"the larger context within the threshold",
       {row(dense, speed + R"("certified":true,"tok_s":20.0,"context":8192)"),
        row(alias, balanced + R"("certified":true,"tok_s":17.5,"context":16384)"),
        row(dense, context + R"("certified":true,"tok_s":12,"context":32768)")},
       "balanced",
       {"testé", "recommandé", "testé"}},
      {"just below the threshold",
       {row(dense, speed + R"("certified":true,"tok_s":20.0,"context":8192)"),
        row(dense, balanced + R"("certified":true,"tok_s":16.9,"context":16384)")},
       "speed",
       {"recommandé", "testé", "estimé"}},
      {"equal contexts go to the later profile",
       {row(dense, speed + R"("certified":true,"tok_s":20.0,"context":8192)"),
        row(dense, balanced + R"("certified":true,"tok_s":19.0,"context":8192)")},
       "balanced",
       {"testé", "recommandé", "estimé"}},
      {"no certified speed: a certified run without speed qualifies",
       {row(dense, speed + R"("certified":true,"context":4096)"),
        row(dense, balanced + R"("certified":false,"tok_s":30.0,"context":16384)")},
       "speed",
       {"recommandé", "testé", "estimé"}},
      {"an uncertified run never qualifies", {row(dense, speed + R"("tok_s":30.0,"context":4096)")}, std::nullopt,
       {"testé", "estimé", "estimé"}},
      {"another expert count, another layer count, another model match nothing",
       {row(dense, R"("profile":"balanced","gpu_layers":24,"cpu_moe_layers":8,"certified":true,"tok_s":9)"),
        row(dense, R"("profile":"speed","gpu_layers":30,"certified":true,"tok_s":9)"),
        row(moe, context + R"("certified":true,"tok_s":9)")},
       std::nullopt,
       {"estimé", "estimé", "estimé"}},
      {"the first matching row counts",
       {row(dense, speed + R"("certified":false,"tok_s":5)"),
        row(dense, speed + R"("certified":true,"tok_s":25,"context":2048)")},
       std::nullopt,
       {"testé", "estimé", "estimé"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rows;
    // The comma goes before each row except the first, since a trailing one would not be valid
    // JSON.
    for (const auto& r : c.rows) rows += (rows.empty() ? "" : ",") + r;
    measurements(rows);
    const auto status = offload_profile_status(dense);
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(recommended(status), c.chosen);
    EXPECT_EQ(statuses(status), c.status);
  }
  // The uncertified run fills its row.
  measurements(row(dense, speed + R"("tok_s":30.0,"context":4096)"));
  const auto tried = offload_profile_status(dense);
  EXPECT_EQ(tried[0].context_text, "essayé, non certifié");
  // The speed is shown in French style, with a decimal comma and one digit after it.
  EXPECT_EQ(tried[0].speed_text, "30,0 tok/s");
}

// Tests the choice by itself, without files: one slot per profile in the order speed, balanced,
// context, empty where no run matched.
TEST_F(OffloadCommands, TheRecommendationOfMatchedRuns) {
  const auto run = [](std::string profile, bool certified, std::optional<double> tok_s, std::uint32_t context) {
    OffloadMeasurement m;
    m.profile = std::move(profile);
    m.certified = certified;
    m.tok_s = tok_s;
    m.context = context;
    return std::optional<OffloadMeasurement>(m);
  };
  struct Case {
    const char* what;
    std::vector<std::optional<OffloadMeasurement>> matches;
    std::optional<std::string> chosen;
  };
  // In the second case the uncertified 40 tok/s does not count, so the run at 3 tok/s is itself
  // the fastest certified one and passes. In the last case 10 against 20 is half the best speed,
  // and its eight times larger context cannot make up for that.
  const Case cases[] = {
      {"nothing measured", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"only the last qualifies",
       {run("speed", false, 40, 9000), std::nullopt, run("context", true, 3, 1024)},
       "context"},
      {"a smaller later context does not replace",
       {run("speed", true, 20, 8192), run("balanced", true, 20, 4096), std::nullopt},
       "speed"},
      {"the id is the run's own profile text",
       {run("vitesse", true, 20, 8192), std::nullopt, std::nullopt},
       "vitesse"},
      {"a slow run with the larger context stays out",
       {run("speed", true, 20, 8192), std::nullopt, run("context", true, 10, 65536)},
       "speed"},
  };
  for (const auto& c : cases) EXPECT_EQ(recommended_offload_profile(c.matches), c.chosen) << c.what;
}

// Checks how raw values become text. Missing values get a wording of their own, and a JSON null is
// treated like a missing field.
TEST_F(OffloadCommands, RowTextsOfAMeasuredRun) {
  const std::string speed = R"("profile":"speed","gpu_layers":32,)";
  struct Case {
    std::string fields;
    std::string context_text, speed_text, memory_text, tradeoff;
  };
  // A context of 8192 is 8 x 1024 and prints as "8K", while 1000 is not a multiple of 1024 and
  // stays as it is. Memory is divided by 1024 three times: 3221225472 bytes give "3,0 Go". The
  // prompt time of 11.6 s is rounded to 12 s.
  const Case cases[] = {
      {R"("certified":true,"context":8192,"fill_ratio":0.5,"tok_s":17.5)", "8K testé · remplissage 50 %",
       "17,5 tok/s", "VRAM non mesurée · mémoire du processus non mesurée", ""},
      {R"("certified":true,"context":1000,"fill_ratio":0.5)", "1000 testé · remplissage 50 %", "vitesse non mesurée",
       "VRAM non mesurée · mémoire du processus non mesurée", ""},
      {R"("gpus":["GPU0 7.1 Go"],"process_ram":3221225472,"available_ram":8589934592)", "essayé, non certifié",
       "vitesse non mesurée", "GPU0 7.1 Go · processus 3,0 Go · RAM libre 8,0 Go", ""},
      {R"("note":"note","paging":"paging","prompt_s":11.6,"short_answer":"42","tok_s":null,"process_ram":null)",
       "essayé, non certifié", "vitesse non mesurée", "VRAM non mesurée · mémoire du processus non mesurée",
       "note · paging · prompt 12 s · réponse de contrôle : 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    measurements(row(dense, speed + c.fields));
    ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense)}).ok());
    // Row 0 is the speed profile, the one these measurements are written for.
    const auto r = offload_profile_status(dense)[0];
    EXPECT_EQ(r.context_text, c.context_text);
    EXPECT_EQ(r.speed_text, c.speed_text);
    EXPECT_EQ(r.memory_text, c.memory_text);
    EXPECT_EQ(r.tradeoff, c.tradeoff);
  }
}

// The page can rely on three rows whatever the input. When the model or the build cannot be read,
// the speed row stays available as the current GPU placement, and the other two explain why they
// are not.
TEST_F(OffloadCommands, UnknownFilesAndUnreadableMeasurementsStillGiveThreeRows) {
  measurements(row(dense, R"("profile":"speed","gpu_layers":32,"certified":true,"tok_s":9)"));
  // Neither path exists, and the one measurement on file belongs to the dense model, so it must
  // not turn their speed row into "testé".
  for (const std::string& file : {std::string("/nowhere/missing.gguf"), (data / "no-rt-dense").string()}) {
    SCOPED_TRACE(file);
    const auto rows = offload_profile_status(file);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].objective, "Conserver le placement GPU actuel.");
    EXPECT_EQ(rows[0].parameter, "placement GPU actuel");
    EXPECT_EQ(rows[0].status, "estimé");
    EXPECT_EQ(rows[0].tradeoff, "Estimation seulement. Aucun essai enregistré pour ce profil.");
    for (int i : {1, 2}) {
      EXPECT_EQ(rows[i].status, "indisponible");
      EXPECT_FALSE(rows[i].available);
      EXPECT_EQ(rows[i].unavailable_reason, kFallbackReason);
      EXPECT_EQ(rows[i].tradeoff, kFallbackReason);
    }
  }
  // A dense file without instance: the build of the empty back end (the
  // nvidia one, absent) confirms nothing, so the fallback rows again.
  EXPECT_EQ(offload_profile_status(dense)[1].status, "indisponible");

  // One bad value anywhere: nothing measured, nothing recommended.
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense)}).ok());
  measurements(row(dense, R"("profile":"speed","gpu_layers":32,"certified":true,"tok_s":9)") + "," +
               row(dense, R"("gpu_layers":-1)"));
  const auto rows = offload_profile_status(dense);
  // The first measurement is valid and would have made the speed row "recommandé". The negative
  // layer count in the second discards the whole file, so it counts as unread and not as partly
  // read.
  EXPECT_EQ(statuses(rows), (std::vector<std::string>{"estimé", "estimé", "estimé"}));
  EXPECT_EQ(recommended(rows), std::nullopt);
}

// Covers the ways an apply is turned down and checks after each that the placement file is
// unchanged byte for byte and that no copy was left. A copy made before the checks would fail this
// test.
TEST_F(OffloadCommands, RefusalsSaveNothing) {
  const auto unknown = (data / "plain.gguf").string();
  // Has an instance but is not a GGUF file, so there is no block count from which to derive a
  // partial placement.
  test::write_file(unknown, "not a gguf");
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense), on_cpu("inst-m1", moe), on_cpu("inst-m2", moe),
                                     on_cpu("inst-u", unknown)})
                  .ok());
  const std::string before = test::read_file(placement());
  struct Case {
    std::string model, profile, error;
  };
  // A profile of blanks counts as none chosen, yet " speed" is not trimmed into "speed": names
  // must match exactly, including case. The mixture model has two instances, so the choice of
  // which to change is left to the user.
  const Case cases[] = {
      {dense, "", "Choisissez un profil avant d\u2019appliquer."},
      {dense, " \t ", "Choisissez un profil avant d\u2019appliquer."},
      {(data / "other.gguf").string(), "speed", kNotStarted},
      {moe, "speed", kNoSingleInstance},
      {dense, " speed", "Profil inconnu."},
      {dense, "Speed", "Profil inconnu."},
      {unknown, "balanced", kFallbackReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " [" + c.profile + "]");
    const auto result = apply_offload_for_model(c.model, c.profile);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
    EXPECT_EQ(test::read_file(placement()), before);
    EXPECT_TRUE(backups().empty());
  }
}

// Follows one store through several applies. A real change first copies the file as it was, then
// saves; an apply that changes nothing makes no copy.
TEST_F(OffloadCommands, AppliesKeepTheOriginalSettingsAside) {
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense, 10), on_cpu("inst-m", moe)}).ok());
  const std::string original = test::read_file(placement());

  auto result = apply_offload_for_model(dense, "balanced");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(*result, kSaved);
  const auto saved = load_instance_records();
  EXPECT_EQ(saved[0].offload_profile, "balanced");
  // 24 is three quarters of the 32 blocks. It replaces the earlier 10, so the layer count comes
  // from the profile and not from the old value.
  EXPECT_EQ(saved[0].gpu_layers, 24u);
  // The other instance must come through the rewrite of the file unchanged.
  EXPECT_EQ(saved[1], on_cpu("inst-m", moe));
  const std::string after_first = test::read_file(placement());

  // The same profile again: the confirmation, no second copy.
  result = apply_offload_for_model(dense, "balanced");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(*result, kSaved);
  ASSERT_EQ(backups().size(), 1u);
  // The copy holds the text from before the first apply. Copying after the save would keep the new
  // settings instead.
  EXPECT_EQ(backups().begin()->second, original);

  // A second change within the same second: its own copy; the first still
  // holds the original settings.
  ASSERT_TRUE(apply_offload_for_model(dense, "context").ok());
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 2u);
  // The copies are compared without regard to order, because their names do not sort by age:
  // within one second the "-2.json" name sorts before the plain ".json" one, while a copy from a
  // later second sorts after it.
  std::multiset<std::string> contents;
  for (const auto& [name, text] : copies) contents.insert(text);
  EXPECT_EQ(contents, (std::multiset<std::string>{original, after_first}));
  // The context profile puts half of the 32 blocks on the GPU.
  EXPECT_EQ(load_instance_records()[0].gpu_layers, 16u);

  // The experts of the mixture model move; from no layer count it takes the profile's.
  ASSERT_TRUE(apply_offload_for_model(moe, "balanced").ok());
  // For a mixture model the profile keeps all 48 layers on the GPU and moves the experts of 24 of
  // them to RAM, where a dense model would lose whole layers.
  EXPECT_EQ(load_instance_records()[1].cpu_moe_layers, 24u);
  EXPECT_EQ(load_instance_records()[1].gpu_layers, 48u);
}

// A copy name is built from the current second. When it exists already, a numbered name is tried
// and the file in place is left alone.
TEST_F(OffloadCommands, ATakenCopyNameMovesOn) {
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense)}).ok());
  const std::string original = test::read_file(placement());
  // Every name of the next few seconds already taken by someone else.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Thirty seconds are covered because the clock may move on between this loop and the apply; a
  // single taken name could then be missed.
  for (long long s = now; s < now + 30; ++s)
    test::write_file(data / ("model-placement.backup-offload-" + std::to_string(s) + ".json"), "taken");
  ASSERT_TRUE(apply_offload_for_model(dense, "context").ok());
  std::vector<std::string> made;
  // Files that still read "taken" are the ones planted above, so what remains is the new copy.
  for (const auto& [name, text] : backups())
    if (text != "taken") {
      made.push_back(name);
      EXPECT_EQ(text, original);
    }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].ends_with("-2.json")) << made[0];
}

// Makes the copy fail half-way through a file size limit and checks that the failure stops the
// apply: the store is not changed without a copy to return to, and no partial file stays behind.
TEST_F(OffloadCommands, ACopyThatCannotBeWrittenChangesNothing) {
  // A placement file larger than the size limit the copy is made under.
  std::vector<InstanceRecord> many;
  for (int i = 0; i < 40; ++i) many.push_back(on_cpu("inst-" + std::to_string(i), (data / "x.gguf").string()));
  many.push_back(on_cpu("inst-d", dense));
  ASSERT_TRUE(save_instance_records(many).ok());
  const std::string before = test::read_file(placement());
  // The file must be well above the 1024-byte limit set below, or the copy would succeed and the
  // test would prove nothing.
  ASSERT_GT(before.size(), 4096u);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default the system ends a process that writes past the limit. With the signal ignored, the
  // write fails with an error that the code can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. An ordinary process may raise it again up to the hard limit,
  // which is what allows it to be restored after the call.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = apply_offload_for_model(dense, "balanced");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // The limit and the handler are restored before the first check, so a failing check cannot leave
  // the rest of the test program under them.
  ASSERT_FALSE(result.ok());
  // "File too large" is the system's own text for the exceeded limit, passed on as the technical
  // detail.
  EXPECT_EQ(result.message(), "Sauvegarde de la configuration impossible.\nDétails techniques : File too large");
  EXPECT_EQ(test::read_file(placement()), before);
  for (const auto& e : fs::directory_iterator(data.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".model-placement.copy.")) << e.path();
  EXPECT_TRUE(backups().empty());
}

// Applies while another writer (the launcher's bookkeeping) adds
// instances: every added instance and the last profile survive.
TEST_F(OffloadCommands, AppliesLoseNoConcurrentSave) {
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense)}).ok());
  constexpr int kRounds = 25;
  // Both sides load the store, change it and save it. Without a lock around the whole sequence,
  // one could write back a list read before the other's change and drop an instance or a profile.
  std::thread adder([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(add_instance_record(on_cpu("inst-b" + std::to_string(i), moe)).ok());
  });
  for (int i = 0; i < kRounds; ++i)
    ASSERT_TRUE(apply_offload_for_model(dense, i % 2 ? "context" : "balanced").ok());
  // The store is read after both writers have finished, so the counts below are final.
  adder.join();
  const auto saved = load_instance_records();
  ASSERT_EQ(saved.size(), 1u + kRounds);
  // Even rounds apply "balanced" and odd ones "context". With 25 rounds the last index is 24, so
  // "balanced" must be what remains, next to 1 + 25 = 26 instances.
  EXPECT_EQ(saved[0].offload_profile, (kRounds - 1) % 2 ? "context" : "balanced");
  for (int i = 0; i < kRounds; ++i)
    EXPECT_NE(std::find_if(saved.begin(), saved.end(),
                           [&](const InstanceRecord& r) { return r.id == "inst-b" + std::to_string(i); }),
              saved.end())
        << i;
}

// Through the real dispatcher: the rows as the page gets them, and the
// refusals a user can reach.
TEST_F(OffloadCommands, TheToolAnswersTheThreeCommands) {
  ASSERT_TRUE(save_instance_records({on_cpu("inst-d", dense)}).ok());
  measurements(row(dense, R"("profile":"speed","gpu_layers":32,"certified":true,"tok_s":20,"context":8192)"));
  // The tool runs as a separate process. The NVML path names a file that does not exist, so the
  // answers do not depend on a graphics card in the machine running the test.
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", (data / "no-nvml.so").string()});
  // Sends one request and returns its raw answer. The arguments must already be valid JSON, since
  // they are inserted as they stand; a missing answer becomes a readable text that fails the
  // comparison.
  const auto ask = [&](int id, const std::string& cmd, const std::string& args) {
    const auto answer = tool.ask(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}",
                                 60000);
    return answer.value_or("(no answer)");
  };
  // The answer must equal the value computed in this process, which also shows that the tool reads
  // the same store and measurements.
  EXPECT_EQ(ask(1, "offload_profile_status", R"({"modelFile":")" + dense + R"("})"),
            R"({"id":1,"ok":true,"value":)" + codec::to_compact(offload_profile_status(dense)) + "}");
  const auto status = ask(2, "offload_profile_status", R"({"modelFile":")" + dense + R"("})");
  EXPECT_NE(status.find(R"("id":"speed","title":"Priorité vitesse")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("status":"recommandé")"), std::string::npos) << status;

  EXPECT_EQ(ask(3, "apply_offload_for_model", R"({"modelFile":")" + dense + R"(","profile":"  "})"),
            R"({"id":3,"ok":false,"error":"Choisissez un profil avant d’appliquer."})");
  // This refusal carries a "code" beside the text, so a caller can recognise it without comparing
  // French wording; the blank profile above has none.
  EXPECT_EQ(ask(4, "apply_offload_for_model", R"({"modelFile":"/m/none.gguf","profile":"speed"})"),
            std::string(R"({"id":4,"ok":false,"error":")") + kNotStarted + R"(","code":"not_started"})");
  // The profile argument is missing altogether. The test asks for a refusal without fixing its
  // wording.
  EXPECT_NE(ask(5, "apply_offload_for_model", R"({"modelFile":")" + dense + R"("})").find(R"("ok":false)"),
            std::string::npos);
  EXPECT_EQ(ask(6, "apply_offload_for_model", R"({"modelFile":")" + dense + R"(","profile":"balanced"})"),
            std::string(R"({"id":6,"ok":true,"value":")") + kSaved + R"("})");
  // Read back in this process: the change was made by the tool, so this proves that it reached the
  // file and not just the answer.
  EXPECT_EQ(load_instance_records()[0].offload_profile, "balanced");
  EXPECT_EQ(ask(7, "accept_multi_migration", R"({"instanceId":"inst-zz"})"),
            R"({"id":7,"ok":false,"error":"Instance introuvable. Actualisez le panneau."})");
  // One GPU id or none: the saved placement applies, the error is empty.
  EXPECT_EQ(ask(8, "accept_multi_migration", R"({"instanceId":"inst-d"})"), R"({"id":8,"ok":false,"error":""})");
}

}  // namespace
}  // namespace mvd::planning
