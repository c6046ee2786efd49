// The calibration run: the classification of a measured tier as unit rows,
// and whole runs against stand-in servers started by the real launcher (a
// script that fails to load, and the scripted peer answering /props with
// the context it was given or a smaller one), with the fill replaced where
// a row needs a chosen speed, a cancel or a finish-stage request.
#include "models/calibration/calibration_run.hpp"

#include <gtest/gtest.h>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/calibration/calibration_status.hpp"
#include "runtime/instance_registry.hpp"
#include "calibration_stand_in.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"
#include "support/raw_tcp_server.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
// 64 bits wide from the start, because 8192 * kMiB is 2^33 and would overflow 32 bits.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The token count follows from the speed: a fill with a speed has generated 128 tokens, and one
// without has generated none. The two can therefore not contradict each other in a row.
ContextFillResult filled(std::uint64_t prompt, std::optional<double> tok_s, std::string failure = "") {
  ContextFillResult r;
  r.prompt_tokens = prompt;
  r.tok_s = tok_s;
  r.failure = std::move(failure);
  r.generated_tokens = tok_s ? 128 : 0;
  return r;
}

// Stands for the tier of 8192 measured before the one being judged, so the rows that use it judge
// 16384.
TierSummary earlier(const char* cls, std::optional<double> tok_s) {
  TierSummary t;
  t.tokens = 8192;
  t.tier_class = cls;
  t.tested = true;
  t.tok_s = tok_s;
  return t;
}

// Each row gives one measurement, the tiers before it and the complete verdict. Limits are tested
// in pairs, one value just on each side, so moving a limit by the smallest step breaks a row.
TEST(TierClassification, Rows) {
  struct Row {
    const char* what;
    TierMeasurements m;
    std::vector<TierSummary> before;
    TierVerdict verdict;
  };
  auto m = [](std::uint32_t n, ContextFillResult fill) {
    TierMeasurements out;
    out.tokens = n;
    out.fill = std::move(fill);
    return out;
  };
  // Growth of exactly kPagefileGrowthBytes already counts, and one byte less does not. Both start
  // from 10 MiB in use, so it is the growth that is judged and not the amount.
  TierMeasurements process_swap = m(8192, filled(7300, 10.0));
  process_swap.process_swap_before = 10 * kMiB;
  process_swap.process_swap_after = 10 * kMiB + kPagefileGrowthBytes;
  TierMeasurements process_swap_short = process_swap;
  process_swap_short.process_swap_after = *process_swap_short.process_swap_after - 1;
  // Growth seen only for the whole machine may come from other programs. It adds a note, but the
  // tier stays recommended.
  TierMeasurements system_swap = m(8192, filled(7300, 10.0));
  system_swap.swap_total_before = system_swap.swap_total_after = 8192 * kMiB;
  system_swap.swap_used_before = 100 * kMiB;
  system_swap.swap_used_after = 100 * kMiB + kPagefileGrowthBytes;
  TierMeasurements no_swap_total = system_swap;
  // With a total of 0 the same growth is ignored, and even the note is left out.
  no_swap_total.swap_total_before = 0;
  TierMeasurements cancelled_without_speed = m(8192, filled(7300, std::nullopt, "délai dépassé"));
  cancelled_without_speed.cancel_requested = true;
  // A speed that was measured before the cancel took effect is kept, so the tier is still
  // recommended.
  TierMeasurements cancelled_with_speed = m(8192, filled(7300, 10.0));
  cancelled_with_speed.cancel_requested = true;
  // Same speed and same cancel as above, but the fill's text reports a time-out, and that makes
  // the tier interrupted.
  TierMeasurements cancelled_timeout_with_speed = m(8192, filled(7300, 10.0, "délai dépassé"));
  cancelled_timeout_with_speed.cancel_requested = true;

  // Out of time beside other programs: busy from 40 % of the machine on.
  const auto timed_out = [&](std::optional<double> others, bool out_of_time = true) {
    // The text is the same whether or not the flag is set, so the last row shows that the flag
    // decides and not the words. With the flag, a share of 0.4 gives interrupted and 0.39 gives
    // failed; an unread share is treated like a quiet machine.
    TierMeasurements t = m(8192, filled(7300, std::nullopt, "délai maximal du palier dépassé (180 secondes)"));
    t.fill.out_of_time = out_of_time;
    t.others_cpu_share = others;
    return t;
  };
  const std::string busy(kBusyMachineNote);

  // 15 % below 20.0 is 17.0. A speed of 16.9 is under it and gives this text, while exactly 17.0
  // is not a drop.
  const std::string drop = "Débit 16,9 tok/s, en baisse de plus de 15 % par rapport à 20,0 tok/s.";
  // The lower edge of a full fill at 8192 is nine tenths of 8192 - 128 = 8064, that is 7257.6, so
  // 7258 passes and 7257 does not. A prompt of all 8192 tokens is refused as well, since no room
  // is left for the answer. At 128 the same sum leaves nothing to fill.
  const Row rows[] = {
      {"full fill", m(8192, filled(7258, 10.0)), {}, {"recommended", "", false, true, true}},
      {"one token short", m(8192, filled(7257, 10.0)), {}, {"underfilled", "", false, false, false}},
      {"the whole context", m(8192, filled(8192, 10.0)), {}, {"underfilled", "", false, false, false}},
      {"underfilled keeps the fill's text", m(8192, filled(100, 10.0, "remplissage incomplet")), {},
       {"underfilled", "remplissage incomplet", false, false, false}},
      {"too small to fill", m(128, filled(10, 10.0)), {}, {"underfilled", "", false, false, false}},
      {"drop", m(16384, filled(15000, 16.9)), {earlier("recommended", 20.0)},
       {"limited", drop, false, true, true}},
      {"no drop at 17.0", m(16384, filled(15000, 17.0)), {earlier("recommended", 20.0)},
       {"recommended", "", false, true, true}},
      {"only recommended tiers count", m(16384, filled(15000, 10.0)), {earlier("limited", 20.0)},
       {"recommended", "", false, true, true}},
      {"very slow", m(8192, filled(7300, 1.9)), {}, {"very_slow", "", false, true, true}},
      {"process swap", process_swap, {}, {"pagefile", std::string(kProcessPagefileNote), true, true, true}},
      {"process swap one byte short", process_swap_short, {}, {"recommended", "", false, true, true}},
      {"system swap", system_swap, {}, {"recommended", std::string(kSystemPagefileNote), false, true, true}},
      {"system swap without a total", no_swap_total, {}, {"recommended", "", false, true, true}},
      {"failed fill", m(8192, filled(7300, std::nullopt, "réponse vide")), {}, {"failed", "", false, true, false}},
      {"cancel without speed", cancelled_without_speed, {}, {"interrupted", "", false, true, false}},
      {"cancel with speed", cancelled_with_speed, {}, {"recommended", "", false, true, true}},
      {"cancel on a time-out", cancelled_timeout_with_speed, {}, {"interrupted", "", false, true, false}},
      {"out of time on a busy machine", timed_out(0.4), {}, {"interrupted", busy, false, true, false}},
      {"out of time beside stress", timed_out(0.93), {}, {"interrupted", busy, false, true, false}},
      {"out of time on a quiet machine", timed_out(0.39), {}, {"failed", "", false, true, false}},
      {"out of time, the machine unread", timed_out(std::nullopt), {}, {"failed", "", false, true, false}},
      {"another failure on a busy machine", timed_out(0.9, false), {}, {"failed", "", false, true, false}},
  };
  // Whole verdicts are compared, so a right class with a wrong note or flag still fails.
  for (const auto& r : rows) EXPECT_EQ(classify_tier(r.m, r.before), r.verdict) << r.what;
}

class CalibrationRun : public test::LaunchTest {
 protected:
  // Phase, notice, live tiers and request flags are shared by the whole process and outlast the
  // fixture. Without the reset a test could read what the one before it left behind.
  void TearDown() override {
    calibration_cancel_requested() = false;
    calibration_finish_stage_requested() = false;
    set_calibration_phase("");
    set_calibration_notice("");
    clear_live_tiers();
    (void)stop_model_process(model, true);
    test::LaunchTest::TearDown();
  }
  // A model the launcher lets run at 8192 and 16384.
  void use_16k_model() {
    // 16384 gives a run two tiers, so a test can see whether the loop went on after the first.
    test::TinyModelSpec spec;
    spec.context_length = 16384;
    model = test::write_tiny_llama_gguf(data / "models" / "tiny-16k.gguf", spec).string();
  }
  // The backups go as well as the main file, so the next case has no earlier record to fall back
  // on. Removing a file that does not exist is no error.
  void remove_calibration_files() {
    for (const char* suffix : {"", ".bak", ".bak.2", ".bak.3"})
      fs::remove(data / (std::string("model-calibration.json") + suffix));
  }
  // Read from disk on each call, so it can be used in the middle of a run; anything unreadable
  // counts as no tiers.
  std::vector<TierSummary> stored_tiers() {
    auto file = json_load_calibration(data / "model-calibration.json");
    if (!file.ok() || file.value().records.empty()) return {};
    return file.value().records.front().tiers;
  }
};

TEST_F(CalibrationRun, ALaunchFailureEndsTheRunWithOneFailedTier) {
  const auto record = run_model_calibration(model, 0, std::chrono::seconds(180));
  ASSERT_EQ(record.tiers.size(), 1u);
  const auto& t = record.tiers[0];
  EXPECT_EQ(t.tokens, 2048u);  // the tiny model's own context
  EXPECT_EQ(t.tier_class, "failed");
  EXPECT_FALSE(t.tested);
  EXPECT_TRUE(t.failure.starts_with("chargement: ")) << t.failure;
  // The prefix alone would tell the user nothing, so a reason must follow it.
  EXPECT_GT(t.failure.size(), std::string("chargement: ").size());
  // The server never got as far as a measurement, so there is no observation, not even a negative
  // one.
  EXPECT_EQ(t.pagefile_observed, std::nullopt);
  EXPECT_FALSE(record.valid);
  EXPECT_EQ(record.recommended_class, "failed");
  EXPECT_EQ(calibration_phase(), "done");
  // The returned record, the live list and the file must all show the same failed tier.
  EXPECT_EQ(live_tiers(), record.tiers);
  EXPECT_EQ(stored_tiers(), record.tiers);
  EXPECT_FALSE(model_process_alive(model));
}

TEST_F(CalibrationRun, ASmallerContextThanAskedFailsTheTierAndEndsTheLoop) {
  test::use_calibration_stand_in(data.path(), env, 4096);
  use_16k_model();
  CalibrationRunSeams seams;
  int fills = 0;
  seams.fill = [&](std::uint16_t, std::uint32_t, std::string_view) {
    ++fills;
    return filled(0, std::nullopt);
  };
  const auto record = run_model_calibration(model, 16384, std::chrono::seconds(180), seams);
  ASSERT_EQ(record.tiers.size(), 1u) << instance_output_text(model);
  EXPECT_EQ(record.tiers[0].failure, "le runtime a alloué 4096 au lieu de 8192");
  EXPECT_EQ(record.tiers[0].tier_class, "failed");
  // The context is checked before the fill. A fill on the smaller server would produce figures for
  // a size that was never tested.
  EXPECT_EQ(fills, 0);
  EXPECT_FALSE(model_process_alive(model));
}

TEST_F(CalibrationRun, TheLoopGoesOnOrStopsAsTheTierSays) {
  test::use_calibration_stand_in(data.path(), env);
  use_16k_model();
  struct Case {
    const char* what;
    std::function<ContextFillResult(std::uint32_t n)> fill;
    std::vector<std::string> classes;
    const char* phase;
  };
  // A fill of n - 200 is full at both sizes: 7992 is above the 7258 needed at 8192, and 16184 is
  // well above nine tenths of 16256. Speed and requests are thus all that differs between those
  // rows. Two expected classes mean that the loop went on to 16384, and one means that it stopped
  // at 8192.
  const Case cases[] = {
      {"very slow goes on", [](std::uint32_t n) { return filled(n - 200, 1.9); }, {"very_slow", "very_slow"}, "done"},
      {"a drop is limited", [](std::uint32_t n) { return filled(n - 200, n == 8192 ? 20.0 : 16.9); },
       {"recommended", "limited"}, "done"},
      {"underfilled ends", [](std::uint32_t) { return filled(100, 10.0); }, {"underfilled"}, "done"},
      {"finish-stage lets the tier end",
       [](std::uint32_t n) {
         // Set while the tier is running, the request does not spoil that tier. It only keeps
         // 16384 from starting, and the phase still ends as "done".
         calibration_finish_stage_requested() = true;
         return filled(n - 200, 10.0);
       },
       {"recommended"}, "done"},
      {"cancel interrupts",
       [](std::uint32_t) {
         // Unlike finish-stage, a cancel costs the running tier its result and ends in the phase
         // "cancelled".
         calibration_cancel_requested() = true;
         return filled(0, std::nullopt, "délai dépassé");
       },
       {"interrupted"}, "cancelled"},
  };
  for (const auto& c : cases) {
    remove_calibration_files();
    // The start's guard clears them before each run.
    calibration_cancel_requested() = false;
    calibration_finish_stage_requested() = false;
    CalibrationRunSeams seams;
    std::vector<std::size_t> stored_before_next;
    seams.fill = [&](std::uint16_t port, std::uint32_t n, std::string_view) {
      // Asked of the live server on each fill, so a server kept from the tier before, with 8192
      // instead of 16384, would be noticed.
      EXPECT_EQ(server_context_size(port), n);
      return c.fill(n);
    };
    // Counts the tiers on disk at the moment the run says that one is stored. A run of two tiers
    // must give 1 and then 2; a call made before the save would give 0 first.
    seams.tier_stored = [&](const TierSummary&) { stored_before_next.push_back(stored_tiers().size()); };
    const auto record = run_model_calibration(model, 16384, std::chrono::seconds(180), seams);
    std::vector<std::string> classes;
    for (const auto& t : record.tiers) classes.push_back(t.tier_class);
    EXPECT_EQ(classes, c.classes) << c.what;
    EXPECT_EQ(calibration_phase(), c.phase) << c.what;
    // Each tier is in the file before the next starts.
    std::vector<std::size_t> expected;
    for (std::size_t i = 1; i <= c.classes.size(); ++i) expected.push_back(i);
    EXPECT_EQ(stored_before_next, expected) << c.what;
    for (const auto& t : record.tiers) {
      EXPECT_EQ(t.pagefile_observed, false) << c.what;
      EXPECT_EQ(t.vram_bytes, std::nullopt) << c.what;
    }
    EXPECT_FALSE(model_process_alive(model)) << c.what;
    // Taken once the first launch has written the instance settings.
    EXPECT_TRUE(CalibrationFingerprint::matches(record.fingerprint, calibration_fingerprint(model))) << c.what;
  }
}

TEST_F(CalibrationRun, AnUntestedRunGivesBackTheValidStoredRecord) {
  test::use_calibration_stand_in(data.path(), env);
  // A record stored by an earlier run, after the model's first launch wrote
  // the instance settings that the fingerprint holds.
  ASSERT_TRUE(launch_instance_for_calibration(model, 2048).ok());
  // Stopped so that the run below starts a server of its own.
  ASSERT_TRUE(stop_model_process(model, true).ok());
  TierSummary measured;
  measured.tokens = 2048;
  measured.tier_class = "recommended";
  measured.tested = true;
  measured.tok_s = 30.0;
  measured.prompt_tokens = 1900;
  measured.pagefile_observed = false;
  CalibrationRecord before;
  before.model_path = model;
  // Computed after the launch above. Taken earlier it would lack the instance settings, and the
  // stored record would not match the run.
  before.fingerprint = calibration_fingerprint(model);
  before.declared_context = 2048;
  // Validity and recommendation are worked out from the tier by the same kind of step a run needs,
  // not set by hand. The assertion that follows makes sure the record is worth giving back.
  before = apply_tiers_to_record(before, {measured});
  ASSERT_TRUE(before.valid);
  ASSERT_TRUE(store_calibration_record(data / "model-calibration.json", before).ok());

  CalibrationRunSeams seams;
  // 100 tokens are far below a full fill, so the run ends without a tested tier of its own.
  seams.fill = [](std::uint16_t, std::uint32_t, std::string_view) { return filled(100, 10.0); };
  const auto record = run_model_calibration(model, 0, std::chrono::seconds(180), seams);
  // A run that measured nothing must not replace a good record. The earlier tiers are returned
  // and, as the last line checks, are still what the file holds.
  EXPECT_EQ(record.tiers, before.tiers);
  EXPECT_TRUE(record.valid);
  EXPECT_EQ(record.recommended_context, 2048u);
  // The run's own tier was underfilled, as the live list shows.
  ASSERT_EQ(live_tiers().size(), 1u);
  EXPECT_EQ(live_tiers()[0].tier_class, "underfilled");
  EXPECT_EQ(stored_tiers(), before.tiers);
}

TEST_F(CalibrationRun, AFailedSaveIsNoticedAndReported) {
  test::use_calibration_stand_in(data.path(), env);
  // The file's folder cannot be made: a plain file stands in its way.
  test::write_file(data / "blocked", "x");
  // The path runs through a plain file, so creating the folder fails whatever rights the user of
  // the test has.
  env.set("MVD_MODEL_CALIBRATION", (data / "blocked" / "model-calibration.json").string());
  CalibrationRunSeams seams;
  seams.fill = [](std::uint16_t, std::uint32_t n, std::string_view) { return filled(n - 200, 10.0); };
  // The capture covers the run only and is ended before the first assertion, which could otherwise
  // return with it still open.
  testing::internal::CaptureStderr();
  const auto record = run_model_calibration(model, 0, std::chrono::seconds(180), seams);
  const std::string errors = testing::internal::GetCapturedStderr();
  // The measured record is still the answer.
  ASSERT_EQ(record.tiers.size(), 1u);
  EXPECT_TRUE(record.tiers[0].tested);
  EXPECT_TRUE(record.valid);
  EXPECT_EQ(calibration_notice(), kRunSaveNotice);
  // The quoted "calibration", then what stood in the way.
  EXPECT_NE(errors.find("Calibration save failed: calibration: un fichier occupe la place d’un dossier"),
            std::string::npos)
      << errors;
}

TEST_F(CalibrationRun, AStopFromTheCallerCountsAsACancel) {
  test::use_calibration_stand_in(data.path(), env);
  use_16k_model();
  CalibrationRunSeams seams;
  // Atomic because two threads use it: the fill sets it and then waits, so stop_asked has to be
  // called from somewhere else in the meantime.
  std::atomic<bool> closing{false};
  seams.stop_asked = [&] { return closing.load(); };
  seams.fill = [&](std::uint16_t, std::uint32_t, std::string_view) {
    closing = true;
    // The fill sees the cancel request that the stop turned into.
    for (int i = 0; i < 100 && !calibration_cancel_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait is limited to 100 times 20 ms, about 2 seconds. If the stop never becomes a cancel,
    // the fill answers with 8000 tokens and a good speed, so the test fails on the tier's class
    // and does not hang.
    return calibration_cancel_requested() ? filled(0, std::nullopt, "délai dépassé") : filled(8000, 10.0);
  };
  const auto record = run_model_calibration(model, 16384, std::chrono::seconds(180), seams);
  // Only one of the two possible tiers was started, so the stop ended the loop as well.
  ASSERT_EQ(record.tiers.size(), 1u);
  EXPECT_EQ(record.tiers[0].tier_class, "interrupted");
  EXPECT_EQ(calibration_phase(), "cancelled");
}

TEST_F(CalibrationRun, TheKvTrialRunsOnlyWithTimeToSpareAndNoCancel) {
  test::use_calibration_stand_in(data.path(), env);
  // Each case changes one thing from the first: the budget, or a cancel. The cancel comes while
  // the fill still returns a good speed, so a well-measured tier alone is not enough for the trial
  // to run.
  const struct {
    const char* what;
    std::chrono::seconds budget;
    bool cancel_in_fill;
    bool trial_runs;
  } cases[] = {
      {"three hours", std::chrono::seconds(10800), false, true},
      {"the start command's budget", std::chrono::seconds(180), false, false},
      {"a cancel pending", std::chrono::seconds(10800), true, false},
  };
  for (const auto& c : cases) {
    remove_calibration_files();
    CalibrationRunSeams seams;
    seams.fill = [&](std::uint16_t, std::uint32_t n, std::string_view) {
      if (c.cancel_in_fill) calibration_cancel_requested() = true;
      return filled(n - 200, 10.0);
    };
    std::vector<std::vector<TierSummary>> trial_tiers;
    // Notes what the trial is given, which must be the run's finished tiers and the same model,
    // and returns the text that should end up as the record's proposal.
    seams.kv_trial = [&](const std::vector<TierSummary>& tiers, const std::string& m) {
      EXPECT_EQ(m, model);
      trial_tiers.push_back(tiers);
      return std::string("essai fait");
    };
    const auto record = run_model_calibration(model, 0, c.budget, seams);
    // Checked before the list is indexed; it also shows that the trial ran once and not once per
    // tier.
    ASSERT_EQ(trial_tiers.size(), c.trial_runs ? 1u : 0u) << c.what;
    if (c.trial_runs) EXPECT_EQ(trial_tiers[0], record.tiers) << c.what;
    EXPECT_EQ(record.proposal, c.trial_runs ? "essai fait" : "") << c.what;
    EXPECT_EQ(stored_tiers().size(), record.tiers.size()) << c.what;
    auto file = json_load_calibration(data / "model-calibration.json");
    ASSERT_TRUE(file.ok() && !file.value().records.empty()) << c.what;
    // The trial comes after the tiers, so its text reaches the file only if the record is saved
    // again afterwards.
    EXPECT_EQ(file.value().records.front().proposal, record.proposal) << c.what;
  }
}

TEST(OthersCpuShare, TheMachinesBusyTimeLessTheServersOverAllOfIt) {
  // 800 busy ticks less the server's 300 leave 500 of 1000, so 0.5.
  EXPECT_EQ(others_cpu_share(800, 1000, 300), 0.5);
  EXPECT_EQ(others_cpu_share(300, 1000, 300), 0.0);
  // Ticks counted a moment apart: the server's can pass the machine's.
  EXPECT_EQ(others_cpu_share(300, 1000, 310), 0.0);
  // More busy time than time in all is held at 1.0, as the case before is held at 0.0 and does not
  // wrap round or go negative.
  EXPECT_EQ(others_cpu_share(1200, 1000, 0), 1.0);
  // With no time passed there is nothing to divide by, and the answer is no value; 0.0 would claim
  // that the machine was quiet.
  EXPECT_EQ(others_cpu_share(0, 0, 0), std::nullopt);
}

TEST(ServerContextSize, ReadsTheDigitsAfterTheFirstQuotedKey) {
  // 0 stands for no usable number. The first key wins, so 300 is taken and not the nested 8192.
  // Blanks and tabs before the digits are skipped, a quoted number is refused, and one past 32
  // bits gives 0 without wrapping. The key is matched with its closing quote, which keeps
  // n_ctx_train out.
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"{\"n_ctx\": 300,\"x\":{\"n_ctx\":8192}}", 300},
      {"{\"default_generation_settings\":{\"n_ctx\":\t4096}}", 4096},
      {"{\"n_ctx\":4294967295}", 4294967295u},
      {"{\"n_ctx\":4294967296}", 0},
      {"{\"n_ctx\":\"8192\"}", 0},
      {"{\"n_ctx_train\":8192}", 0},
      {"{}", 0},
  };
  for (const auto& [body, expected] : rows) {
    const std::string text(body);
    // The length is taken from the body, so each row is a complete answer.
    test::RawTcpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                              "\r\n\r\n" + text);
    EXPECT_EQ(server_context_size(server.port()), expected) << body;
    // The request list is indexed on the next line, so the test first waits until a request has
    // been recorded.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    EXPECT_TRUE(server.requests()[0].starts_with("GET /props HTTP/1.1\r\n")) << server.requests()[0];
  }
  // No head end, and a closed port.
  test::RawTcpServer headless("HTTP/1.1 200 OK\r\n{\"n_ctx\":8192}");
  // No blank line ends the headers, so there is no body to search, even though the key and its
  // digits are among the bytes received.
  EXPECT_EQ(server_context_size(headless.port()), 0u);
}

}  // namespace
}  // namespace mvd
