// The calibration lookup installed in the launcher: a stored record whose
// fingerprint matches now sets the next local launch's context (the real
// llama-server then serves it); a stale record, one measured under another
// fingerprint, or one of another file leaves the launcher's own default.
#include "models/calibration/calibration_fingerprint.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

class CalibratedLaunch : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    // Declares 8192, so the launcher's own default (4096) differs from the record's 2048.
    test::TinyModelSpec spec;
    spec.context_length = 8192;
    model = test::write_tiny_llama_gguf(data / "models" / "tiny-Q8_0.gguf", spec).string();
    env.set("PATH", (data / "no-bin").string() + ":/usr/bin:/bin");  // no nvidia-smi
    install_calibration_lookup();
    // The model's configured instance, whose settings are part of the fingerprint.
    ASSERT_TRUE(save_instance_records({record("inst-a")}).ok());
  }

  static TierSummary tier(std::uint32_t tokens, const char* cls) {
    TierSummary t;
    t.tokens = tokens;
    t.tested = true;
    t.tier_class = cls;
    t.pagefile_observed = false;
    return t;
  }
  // A record recommending 2048 under the fingerprint computed now.
  CalibrationRecord calibration_record() {
    CalibrationRecord r;
    r.valid = true;
    r.model_path = model;
    r.fingerprint = calibration_fingerprint(model);
    r.declared_context = 8192;
    r.recommended_context = 2048;
    r.recommended_class = "recommended";
    r.tiers = {tier(1024, "recommended"), tier(2048, "recommended"), tier(4096, "very_slow")};
    return r;
  }
  void store(std::vector<CalibrationRecord> records) {
    const auto path = model_calibration_file_path();
    ASSERT_TRUE(path);
    ASSERT_TRUE(json_save_calibration(*path, CalibrationFile{std::move(records)}).ok());
  }
  static void entries_cleared() { lock_instance_registry().entries().clear(); }
  // The --ctx-size the stand-in server was started with.
  std::string launched_context() {
    (void)launch();
    const auto seen = entries();
    if (seen.empty()) return "<no launch>";
    const auto& args = seen.back().arguments;
    // One argument a line.
    const auto at = args.find("--ctx-size\n");
    if (at == std::string::npos) return "<none in " + args + ">";
    const auto from = at + std::string("--ctx-size\n").size();
    return args.substr(from, args.find('\n', from) - from);
  }
};

TEST_F(CalibratedLaunch, ARecordRecommending2048SetsTheRealServersContext) {
  if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  store({calibration_record()});
  EXPECT_EQ(launch_neighbours().recommended_calibration_context(model, 8192), 2048u);
  auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(("\n" + seen[0].arguments + "\n").find("\n--ctx-size\n2048\n"), std::string::npos)
      << seen[0].arguments;
  EXPECT_EQ(probe_props_n_ctx(seen[0].port), 2048u);
  EXPECT_TRUE(stop_model_process(model, true).ok());
}

TEST_F(CalibratedLaunch, RecordsThatDoNotApplyLeaveTheDefault) {
  ASSERT_EQ(launched_context(), "4096") << "no record";
  entries_cleared();
  auto stale = calibration_record();
  stale.stale = true;
  auto other_runtime = calibration_record();
  other_runtime.fingerprint.runtime_version = "b10793|unavailable";
  auto other_file = calibration_record();
  other_file.model_path = (data / "models" / "other-Q8_0.gguf").string();
  auto old_schema = calibration_record();
  old_schema.fingerprint.schema = 4;
  for (const auto& r : {stale, other_runtime, other_file, old_schema}) {
    store({r});
    EXPECT_EQ(launch_neighbours().recommended_calibration_context(model, 8192), std::nullopt)
        << codec::to_compact(r.fingerprint) << " " << r.model_path;
    EXPECT_EQ(launched_context(), "4096");
    entries_cleared();
  }
  // The matching record, with another file's before it, is taken; the cap
  // of the declared context holds.
  store({other_file, calibration_record()});
  EXPECT_EQ(launched_context(), "2048");
  EXPECT_EQ(launch_neighbours().recommended_calibration_context(model, 1024), 1024u);

  // Any change of what the record was measured under ends its use.
  std::filesystem::last_write_time(fake, std::filesystem::last_write_time(fake) + std::chrono::seconds(3));
  EXPECT_EQ(launch_neighbours().recommended_calibration_context(model, 8192), std::nullopt);
}

}  // namespace
}  // namespace mvd
