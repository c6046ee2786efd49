// The KV-cache trial after a calibration's tiers: on the real llama-server
// with tiny models whose favoured word decides the short answer, on the
// launch fixture's stand-in for the launches that break down, and beside a
// second model started while the trial's server runs.
#include <gtest/gtest.h>

#include <regex>

#include "models/calibration/calibration_run.hpp"
#include "models/calibration/context_options.hpp"
#include "models/calibration/kv_cache_trial.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// A tier the trial accepts as its reference: tested, classed "recommended" and with a speed. The
// test on missing certified tiers takes these away one by one.
TierSummary certified(std::uint32_t tokens, double tok_s) {
  TierSummary t;
  t.tokens = tokens;
  t.tested = true;
  t.tier_class = "recommended";
  t.tok_s = tok_s;
  return t;
}

// Has no speed. The failure text matters: a lack of memory there makes the trial retry this size.
TierSummary failed(std::uint32_t tokens, std::string failure) {
  TierSummary t;
  t.tokens = tokens;
  t.tier_class = "failed";
  t.failure = std::move(failure);
  return t;
}

// Surrounding white space is trimmed. Content that is not a string, an empty list of choices, text
// that is not JSON and a missing body all give an empty answer instead of an error.
TEST(KvCacheTrialTexts, AnswerContentAtItsPointer) {
  const struct {
    std::optional<std::string> body;
    std::string answer;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"  21\n"}}]})", "21"},
      {R"({"choices":[{"message":{"content":"vingt et un"}}]})", "vingt et un"},
      {R"({"choices":[{"message":{"content":21}}]})", ""},
      {R"({"choices":[]})", ""},
      {"pas du JSON", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_answer_content(c.body), c.answer) << c.body.value_or("<none>");
}

TEST(KvCacheTrialTexts, GpuRowsInGigabytesWithTheirSource) {
  EXPECT_EQ(kv_gpu_rows({}), "");
  // A "Go" here is 2^30 bytes: 3 << 29 is 1610612736 bytes, which gives 1,5, where a division by
  // 10^9 would give 1,6. No rows give an empty text.
  EXPECT_EQ(kv_gpu_rows({{"RTX 4070", std::uint64_t{3} << 29, "nvidia-smi"},
                         {"Arc", (std::uint64_t{1} << 30) / 10, "nvml"}}),
            "RTX 4070 1,5 Go (nvidia-smi), Arc 0,1 Go (nvml)");
}

// Adds to the launch fixture a tiny model for the real server and seams that record what the trial
// did. The tests judge the trial by its text, by these records and by whether its server is still
// alive.
class KvCacheTrial : public test::LaunchTest {
 protected:
  // Servers are stopped before the base fixture is torn down. The results are ignored because many
  // tests have nothing running by then, and the launch arguments are cleared so that they do not
  // reach the next test.
  void TearDown() override {
    clear_calibration_launch_args();
    (void)stop_model_process(model, true);
    if (!second.empty()) (void)stop_model_process(second, true);
    test::LaunchTest::TearDown();
  }
  // The real server, with a model of the given favoured word and context.
  bool real_model(const std::string& word, std::uint32_t context) {
    // Returns false when there is no real server, and the caller must then skip. The check on
    // real_package lets a loop call this again without repeating the setup.
    if (!real_package && !use_real_server()) return false;
    set_calibration_launch_args({"--threads", "2"});
    test::TinyModelSpec spec;
    spec.favoured_word = word;
    spec.context_length = context;
    spec.heads = 2;
    // Replaces the fixture's model, so what follows in the test works on this one. The favoured
    // word is part of the name, which keeps the models of a loop apart.
    model = test::write_tiny_llama_gguf(data / "models" / ("tiny-" + word + ".gguf"), spec).string();
    return true;
  }
  // Passes the real fill through, keeping its result.
  KvTrialSeams watched() {
    // The lambdas hold this, so the seams must not outlive the fixture. Both pass on to the real
    // functions and only take notes, so the trial behaves as it would without them.
    KvTrialSeams seams;
    seams.fill = [this](std::uint16_t port, std::uint32_t n, std::string_view m) {
      fill_tokens = n;
      fill = run_context_fill(port, n, m);
      return *fill;
    };
    seams.exchange = [this](std::uint16_t port, std::string_view method, std::string_view path,
                            const std::optional<std::string>& body, std::uint32_t timeout_s) {
      ++answer_requests;
      return loopback_exchange(port, method, path, body, timeout_s);
    };
    return seams;
  }
  // Empty means that the fill did not run, which is how the tests see that a trial stopped before
  // it.
  std::optional<ContextFillResult> fill;
  std::uint32_t fill_tokens = 0;
  int answer_requests = 0;
  std::string second;
};

TEST_F(KvCacheTrial, AMemoryFailureRetriedWithTheQuantisedCacheGivesTheUsefulText) {
  if (!real_model("21", 4096)) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  // Two sizes to choose from: 2048 supplies the certified speed, and 4096 failed for lack of
  // memory. The trial has to retry the failed size, so both the fill and the launch arguments must
  // show 4096.
  const std::vector<TierSummary> tiers = {certified(2048, 40.0), failed(4096, "manque de mémoire")};
  const std::string text = kv_cache_trial(tiers, model, watched());
  ASSERT_TRUE(fill) << text;
  EXPECT_EQ(fill_tokens, 4096u);
  const std::regex shape(
      "Essai non appliqué\\. Cache KV q8_0 à 4096 : ([0-9]+,[0-9]) tok/s, remplissage ([0-9]+) %, réponse courte "
      "conservée\\. VRAM (.*)\\. Lancement : (.*)\\. Source VRAM : (.*)\\.");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text << "\n" << fill->failure;
  const double speed = std::stod(m[1].str());
  EXPECT_GT(speed, 0.0);
  ASSERT_TRUE(fill->tok_s);
  // The speed in the text is the fill's own, rounded to one decimal with a comma.
  EXPECT_EQ(m[1].str(), one_decimal(*fill->tok_s));
  const int percent = std::stoi(m[2].str());
  EXPECT_GE(percent, 90);
  EXPECT_LE(percent, 100);
  // The percentage is the share of the context that the prompt filled: 3900 tokens of 4096 would
  // be 95.2 and read as 95. The tolerance of 0.5 allows for that rounding.
  EXPECT_NEAR(percent, static_cast<double>(fill->prompt_tokens) * 100.0 / 4096.0, 0.5);
  EXPECT_NE(m[4].str().find("--cache-type-k q8_0"), std::string::npos) << m[4].str();
  EXPECT_NE(m[4].str().find("--ctx-size 4096"), std::string::npos) << m[4].str();
  EXPECT_EQ(answer_requests, 1);
  // The trial must stop its own server, even after a useful result.
  EXPECT_FALSE(model_process_alive(model));
}

TEST_F(KvCacheTrial, NoGainAndChangedAnswer) {
  // Each case leaves one reason for refusal. With "21" the answer is kept but the reference of 1e9
  // tok/s cannot be reached; with "bonjour" the reference of 0.1 is easily beaten and the answer
  // differs.
  const struct {
    std::string word;
    double reference_speed;
    std::string pattern;
  } cases[] = {
      {"21", 1e9,
       "Cache KV q8_0 sans gain utile \\([0-9]+,[0-9] tok/s contre 1000000000,0, cause débit\\)\\. Piste arrêtée\\. "
       "Réglage utilisateur inchangé\\."},
      // A speed that the trial would beat: only the answer rules it out.
      {"bonjour", 0.1,
       "Cache KV q8_0 écarté : la réponse courte a changé \\(« (bonjour[^»]*) »\\)\\. Piste arrêtée\\. Réglage "
       "utilisateur inchangé\\."},
  };
  for (const auto& c : cases) {
    if (!real_model(c.word, 2048)) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    // Clears the result of the case before, so that it cannot be taken for this one's.
    fill.reset();
    const std::string text = kv_cache_trial({certified(2048, c.reference_speed)}, model, watched());
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << c.word << ": " << text;
    EXPECT_EQ(text.find("21 »"), std::string::npos) << text;
    // Without a tier that failed for lack of memory, the trial runs at the certified size itself.
    EXPECT_EQ(fill_tokens, 2048u);
    EXPECT_FALSE(model_process_alive(model));
  }
}

TEST_F(KvCacheTrial, NoCertifiedTierStartsNothing) {
  // A memory failure alone is not enough: without a certified speed there is nothing to compare a
  // retry with.
  const std::vector<std::vector<TierSummary>> lists = {
      {},
      {failed(8192, "chargement: manque de mémoire")},
      // Tested but without a speed, or certified only as slow.
      {[] {
        auto t = certified(8192, 1.0);
        t.tok_s.reset();
        return t;
      }()},
      {[] {
        auto t = certified(8192, 1.5);
        t.tier_class = "very_slow";
        return t;
      }()},
  };
  for (const auto& tiers : lists) EXPECT_EQ(kv_cache_trial(tiers, model, watched()), kKvNoCertifiedTier);
  // No registry entry, no startup log and no request: the trial gave up before launching, not
  // after a launch that failed.
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(startup_log(), "");
  EXPECT_EQ(answer_requests, 0);
}

TEST_F(KvCacheTrial, ALaunchThatBreaksDownGivesTheLaunchersOwnText) {
  // The stand-in in its "fail" mode: an error line and exit 1.
  const auto direct = launch_instance_for_calibration(model, 2048);
  // The plain launch comes first to obtain the launcher's message. The trial must quote exactly
  // that text, so the expected string follows the launcher's wording without a copy of it here.
  ASSERT_FALSE(direct.ok());
  const std::string text = kv_cache_trial({certified(2048, 10.0)}, model, watched());
  EXPECT_EQ(text, "Cache KV q8_0 non lancé (" + direct.message() + "). Réglage utilisateur inchangé.");
  EXPECT_EQ(answer_requests, 0);
  EXPECT_FALSE(fill);
}

TEST_F(KvCacheTrial, ARuntimeWhoseHelpLacksTheFlagIsNotAsked) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  // The real server behind a script whose help text leaves the cache type
  // options out.
  fs::remove_all(runtime_dir);
  // The script filters the help text only and hands other calls to the real server unchanged. The
  // refusal therefore has to come from reading the help, not from a launch that breaks down.
  test::RuntimePackage package(runtime_dir);
  package.main_executable("llama-server", std::string("#!/bin/sh\nreal='") + fs::canonical(server).string() +
                                              "'\n"
                                              "if [ \"$1\" = --help ]; then \"$real\" --help 2>&1 | grep -v -- "
                                              "cache-type; exit 0; fi\n"
                                              "exec \"$real\" \"$@\"\n");
  package.write_manifest();
  const std::string text = kv_cache_trial({certified(2048, 10.0)}, model, watched());
  EXPECT_EQ(text, kKvFlagRefused);
  EXPECT_EQ(answer_requests, 0);
  EXPECT_FALSE(fill);
  EXPECT_FALSE(model_process_alive(model));
}

TEST_F(KvCacheTrial, ASecondModelStartedMeanwhileKeepsItsOwnCache) {
  if (!real_model("21", 2048)) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  // Kept in the fixture's member rather than a local, so that TearDown stops this server however
  // the test ends.
  second = test::write_tiny_llama_gguf(data / "models" / "other.gguf").string();
  std::string trial_args, second_args;
  KvTrialSeams seams = watched();
  // The fill is the moment when the trial's server is known to be up, so the second launch happens
  // here. The lambda refers to local variables and must be used only within this test; it leaves
  // the fixture's fill result empty.
  seams.fill = [&](std::uint16_t port, std::uint32_t n, std::string_view m) {
    // Beside the trial's server, as a front turn would start one.
    LaunchRequest request{second, std::nullopt, false, false, true, false};
    const auto started = launch_local_instance(request);
    EXPECT_TRUE(started.ok()) << started.message();
    // The arguments are read here, while the trial's server still runs, because the trial stops it
    // before returning.
    for (const auto& e : entries()) {
      if (e.model_file == second) second_args = e.arguments;
      if (e.model_file == model) trial_args = e.arguments;
    }
    // The real fill still runs, so the trial carries on to its usual end.
    return run_context_fill(port, n, m);
  };
  (void)kv_cache_trial({certified(2048, 1e9)}, model, seams);
  EXPECT_NE(trial_args.find("--cache-type-k"), std::string::npos) << trial_args;
  // An empty string would pass the next check without proving anything, so the second server's
  // arguments must have been found first.
  ASSERT_FALSE(second_args.empty());
  EXPECT_EQ(second_args.find("--cache-type"), std::string::npos) << second_args;
  // The trial ends its own server only; the one started beside it must still be running.
  EXPECT_TRUE(model_process_alive(second));
}

}  // namespace
}  // namespace mvd
