// The judgment of remote change outputs, every stream at the 12,288-byte
// cap: evaluate_admin_run of a 33-step install (32 packages) and
// build_docker_result of a deploy with pull, each against copying the same
// outputs and lower-casing every stream once with ascii_lower, in the same
// run. Medians of 300 runs; target ratio <= 3 each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/ascii_text.hpp"
#include "remote/admin/admin_plans.hpp"
#include "remote/admin/docker_results.hpp"
#include "support/bench_support.hpp"

namespace {

using mvd::StepOutput;

// `line` repeated up to exactly the cap.
std::string capped(const std::string& line) {
  // The line must not be empty, or the loop would never end.
  std::string text;
  while (text.size() < mvd::kRemoteOutputLimit) text += line;
  // The loop may overshoot by up to one byte less than a line, so the last line is usually cut in
  // the middle.
  text.resize(mvd::kRemoteOutputLimit);
  return text;
}

// Fills both streams to the cap, so each step carries 2 x 12,288 = 24,576 bytes whatever the
// length of the lines given.
StepOutput output(const std::string& out_line, const std::string& err_line) {
  return {mvd::RemoteCommandOutput{capped(out_line), capped(err_line), 0}, false};
}

// The reference: the outputs copied and each stream lower-cased once.
bool copy_and_lower(const std::vector<StepOutput>& outputs) {
  // Lower-casing overwrites the streams, so it works on a copy; the caller passes the same outputs
  // again for the next sample.
  std::vector<StepOutput> copy = outputs;
  std::size_t total = 0;
  for (StepOutput& o : copy) {
    o.output.stdout = mvd::platform::ascii_lower(o.output.stdout);
    o.output.stderr = mvd::platform::ascii_lower(o.output.stderr);
    total += o.output.stdout.size() + o.output.stderr.size();
  }
  benchmark::DoNotOptimize(total);
  // Lower-casing ASCII keeps the length, so the total is known: 33 steps give 33 x 24,576 =
  // 811,008 bytes, and the 5 Docker steps 122,880.
  return total == outputs.size() * 2 * mvd::kRemoteOutputLimit;
}

void BM_admin_evaluation(benchmark::State& state) {
  std::vector<std::string> packages;
  for (int i = 0; i < 32; ++i) packages.push_back("package-" + std::to_string(i));
  const mvd::AdminAction action{29, mvd::AdminInstall{packages}};
  auto plan = mvd::build_admin_plan("ubuntu", mvd::SudoMode::password, action, false, true);
  // The outputs below are made by hand, one for each step: 1 for the install and 32 for the
  // packages. A plan of another length would no longer match them.
  if (!plan.ok() || plan->size() != 33) {
    state.SkipWithError("the install plan was refused");
    return;
  }
  std::vector<StepOutput> outputs{
      output("Get:1 http://deb.debian.org/debian bookworm/main amd64 Package 1.2-3 [120 kB]\n",
             "debconf: delaying package configuration, since apt-utils is not installed\n")};
  for (int i = 0; i < 32; ++i)
    outputs.push_back(output("Package: package-x\nStatus: install ok installed\nPriority: optional\n",
                             "dpkg-query: Warning, Some Text Repeated For Size\n"));
  const mvd::platform::SecretText password("hunter2-Secret");
  mvd::bench::interleaved_median_ratio(
      state, "evaluate_ms",
      [&] {
        const mvd::AdminApplyResult r = mvd::evaluate_admin_run(action, *plan, outputs, password);
        benchmark::DoNotOptimize(r.excerpt.data());
        // The full judgment is required: success with all 32 packages found. A run that gave up
        // early would be quick but would fail here.
        return r.status == mvd::RemoteActionStatus::success && r.installed.size() == 32;
      },
      "copy_lower_ms", [&] { return copy_and_lower(outputs); });
}

void BM_docker_result(benchmark::State& state) {
  const std::string root = "/srv/app/compose.yml";
  std::vector<mvd::DockerStep> plan;
  // Five phases, in the same order as the five outputs below; a step and its output are matched by
  // position.
  for (const char* phase : {"validate", "pull", "prior", "mutate", "verify"})
    plan.push_back({"docker compose -f " + root + " x", std::chrono::seconds(20), phase});
  // One service row, its fields parted by @@. It is 86 bytes long, so a capped stream holds 142
  // whole rows and a cut one of 76 bytes.
  const std::string listing_row =
      "web@@app-web-1@@running@@healthy@@0.0.0.0:8080->80/tcp, [::]:8080->80/tcp@@nginx:1.27\n";
  // The listing stands at both "prior" and "verify", so the services look the same before and
  // after the change.
  const std::vector<StepOutput> outputs{
      output("services:\n  web:\n    image: nginx:1.27\n    environment:\n      MODE: production\n",
             "time=\"2026-01-01\" level=info msg=\"Configuration Loaded Without Warnings\"\n"),
      output(" web Pulling \n web Pulled \n", " Image Layer 3f4ca61aafcd Pull complete \n"),
      output(listing_row, "Listing The Services Of The Project\n"),
      output(" Container app-web-1  Recreated\n", " Container app-web-1  Started\n"),
      output(listing_row, "Listing The Services Of The Project\n"),
  };
  const mvd::DockerAction action = *mvd::docker_action_for_name("deploy_compose");
  mvd::bench::interleaved_median_ratio(
      state, "result_ms",
      [&] {
        const mvd::DockerActionResult r = mvd::build_docker_result(action, plan, outputs);
        benchmark::DoNotOptimize(r.excerpt.data());
        // The listing is filled to the byte cap, while the result must hold exactly
        // kComposeServiceLimit services, so the run also covers the limit on entries.
        return r.status == mvd::RemoteActionStatus::success && r.current.size() == mvd::kComposeServiceLimit;
      },
      "copy_lower_ms", [&] { return copy_and_lower(outputs); });
}

BENCHMARK(BM_admin_evaluation)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_docker_result)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void print_summary(const mvd::bench::Runs& runs) {
  struct Row {
    const char* name;
    const char* ours;
    const char* what;
  };
  // The two benchmarks store their own time under different counter names, so each row carries its
  // name; copy_lower_ms is common to both.
  for (const Row row : {Row{"BM_admin_evaluation", "evaluate_ms", "evaluate_admin_run (33 steps)"},
                        Row{"BM_docker_result", "result_ms", "build_docker_result (deploy with pull)"}}) {
    auto c = runs.counters_of(row.name);
    if (c.empty()) continue;
    std::printf("%s (median): %.4f ms; copy and ascii_lower: %.4f ms\n", row.what, double(c[row.ours]),
                double(c["copy_lower_ms"]));
    std::printf("%s/copy time ratio (medians): %.2f (target <= 3.00)\n", row.name, double(c["ratio"]));
  }
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
