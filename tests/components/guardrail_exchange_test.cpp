// The guardrail protocol over real adapter processes (the stand-in under
// tests/peers) and over hand-made runner outputs: the envelope's bytes, the
// judging of an answer, the handshake per adapter mode, the 5-second kill
// of a silent adapter and its whole group, and the task operations.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "components/guardrail_adapter.hpp"
#include "components/launch_spec.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace components;
namespace fs = std::filesystem;
using V = GuardrailVerdict;
using F = GuardrailFailureCode;

// One adapter in a folder of its own: the stand-in linked in as "adapter".
class Adapter {
 public:
  // The link gives every adapter a folder of its own, where the mode is read and where the starts
  // and the last input are kept, so tests do not disturb each other.
  explicit Adapter(const std::string& mode) {
    fs::create_symlink(MVD_GUARDRAIL_ADAPTER, program());
    test::write_file(dir.path() / "adapter-mode", mode + "\n");
  }
  std::string program() const { return (dir.path() / "adapter").string(); }
  std::string folder() const { return dir.path().string(); }
  // The launch record repeats the program and the folder of the component. Tests that want the
  // record derived from the entrypoint reset it first.
  InstalledComponent component(std::string id = "g1") const {
    return {ComponentType::Guardrail, std::move(id), "1", folder(), program(), ComponentTrust::UserInstalled,
            InstallationStatus::Installed, ProcessLaunchSpec{program(), {}, folder()}};
  }
  // Counts the processes really started, one line each, and gives 0 when the file is not there.
  // The tests use it to prove that a refusal came before any launch.
  int starts() const {
    std::ifstream f(dir.path() / "starts");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  std::string last_input() const { return test::read_file(dir.path() / "last-input"); }
  test::TempDir dir;
};

// `task_id` is left unset on the envelope; the one in the expected text below,
// `guardrail-capabilities-probe`, belongs to the payload.
GuardrailEnvelope capabilities_envelope(std::string request_id = "r-1") {
  GuardrailEnvelope e;
  e.operation = "capabilities";
  e.request_id = std::move(request_id);
  e.payload = capabilities_probe_plan();
  return e;
}

TEST(GuardrailEnvelopeText, CompactInDeclaredOrderWithoutLineEnd) {
  // The full text is compared because an adapter receives exactly these bytes. The null workspace
  // and the empty lists are written out, not left away.
  EXPECT_EQ(serialize_guardrail_envelope(capabilities_envelope()),
            R"({"protocol":"mvd-guardrail/1.0","operation":"capabilities","request_id":"r-1","task_id":"",)"
            R"("payload":{"schema_version":"1.0-preview","task_id":"guardrail-capabilities-probe",)"
            R"("interaction_mode":"ask","task_type":"guardrail-capabilities","workspace":null,"original_request":"",)"
            R"("objective":"Inspect external guardrail capabilities","preserve":[],"scope_hints":[],"validation":[],)"
            R"("subtasks":[],"coding_model":"","profile_id":"","agent":"","guardrail_mode":"external",)"
            R"("guardrail":"external-guardrail-adapter","fail_closed":true,"execution_enabled":false,"blockers":[]}})");
}

// The judging of one run's output, whatever produced it.
TEST(GuardrailExchangeJudging, OverRunnerOutputs) {
  // The answers are judged against this request: `request_id` must come back as `r` and `task_id`
  // as `t`.
  GuardrailEnvelope submit;
  submit.operation = "submit_task";
  submit.request_id = "r";
  submit.task_id = "t";
  // An object left open on purpose. Each case adds its own members and the closing brace.
  const std::string head = R"({"protocol":"mvd-guardrail/1.0","operation":"submit_task","request_id":"r")";
  struct Case {
    std::string name;
    ProcessRunOutput out;
    V verdict;
    std::optional<F> failure;
    bool kept;
  };
  // A run that ended normally; a case then changes the one thing it is about.
  auto ran = [](std::string text, int code = 0) {
    ProcessRunOutput o;
    o.stdout_text = std::move(text);
    o.exit_code = code;
    return o;
  };
  ProcessRunOutput launch_failed;
  launch_failed.launch_failed = true;
  ProcessRunOutput timed_out = ran("");
  timed_out.timed_out = true;
  // A timed-out run has no exit code, and neither has `unseen`. The timeout must be looked at
  // first, or it would be reported as FAILED with NonZeroExit, as `unseen` is.
  timed_out.exit_code.reset();
  ProcessRunOutput unseen = ran("");
  unseen.exit_code.reset();
  // The text is a complete, accepted answer, so the refusal can come only from the overflow flag.
  ProcessRunOutput overflow = ran(head + R"(,"task_id":"t","verdict":"accepted"})");
  overflow.stdout_overflow = true;
  // The cases go from the run to its text and then to its members. An accepted answer followed by
  // exit code 1 is still FAILED. A wrong protocol wins over a missing task id, as the row in
  // capitals shows, but no protocol at all is an INVALID_RESPONSE. White space around the object
  // is allowed and a second object is not. A `result` object without a verdict is kept as
  // UNVERIFIED, while a result string is refused.
  const std::vector<Case> cases = {
      {"launch failed", launch_failed, V::FAILED, std::nullopt, false},
      {"timed out", timed_out, V::TIMEOUT, std::nullopt, false},
      {"end not seen", unseen, V::FAILED, F::NonZeroExit, false},
      {"answer then exit 1", ran(head + R"(,"task_id":"t","verdict":"accepted"})", 1), V::FAILED, F::NonZeroExit, false},
      {"past the kept maximum", overflow, V::INVALID_RESPONSE, std::nullopt, false},
      {"blank", ran(" \n\t"), V::INVALID_RESPONSE, std::nullopt, false},
      {"white space around", ran("\r\n  " + head + R"(,"task_id":"t","verdict":"rejected"}  )" "\n"), V::REJECTED, std::nullopt, true},
      {"two objects", ran(head + R"(,"task_id":"t","verdict":"rejected"}{})"), V::INVALID_RESPONSE, std::nullopt, false},
      {"an array", ran("[1]"), V::INVALID_RESPONSE, std::nullopt, false},
      {"no protocol", ran(R"({"operation":"submit_task","request_id":"r","task_id":"t","verdict":"accepted"})"), V::INVALID_RESPONSE, std::nullopt, false},
      {"protocol with a space", ran(R"({"protocol":"mvd-guardrail/1.0 ","operation":"submit_task","request_id":"r","task_id":"t"})"), V::PROTOCOL_ERROR, F::ProtocolMismatch, false},
      {"protocol in capitals", ran(R"({"protocol":"MVD-GUARDRAIL/1.0","operation":"submit_task","request_id":"r"})"), V::PROTOCOL_ERROR, F::ProtocolMismatch, false},
      {"request id not echoed", ran(R"({"protocol":"mvd-guardrail/1.0","operation":"submit_task","request_id":"x","task_id":"t","verdict":"accepted"})"), V::INVALID_RESPONSE, std::nullopt, false},
      {"task id not echoed", ran(head + R"(,"task_id":"u","verdict":"accepted"})"), V::INVALID_RESPONSE, std::nullopt, false},
      {"verdict in capitals", ran(head + R"(,"task_id":"t","verdict":"ACCEPTED"})"), V::INVALID_RESPONSE, std::nullopt, false},
      {"result object, no verdict", ran(head + R"(,"task_id":"t","result":{}})"), V::UNVERIFIED, std::nullopt, true},
      {"result string, no verdict", ran(head + R"(,"task_id":"t","result":"ok"})"), V::INVALID_RESPONSE, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto e = interpret_guardrail_exchange(submit, c.out);
    EXPECT_EQ(e.verdict, c.verdict) << c.name;
    EXPECT_EQ(e.failure, c.failure) << c.name;
    // The response is kept only when it passed every check, so a caller never gets the members of
    // a refused answer.
    EXPECT_EQ(e.response.has_value(), c.kept) << c.name;
    // Holds even for the failed launch: it tells that the runner was called, not that a process
    // ran.
    EXPECT_TRUE(e.runner_invoked) << c.name;
  }
}

TEST(GuardrailExchangeJudging, OperationSpecificMembers) {
  // A task status must be a string. No verdict is required with it, and the one read below is left
  // unset rather than filled with a default.
  const json::Value status_number = json::parse(R"({"task_id":"t","status":3})").value();
  EXPECT_FALSE(read_guardrail_response("get_task_status", "t", status_number));
  const auto status = read_guardrail_response("get_task_status", "t", json::parse(R"({"task_id":"t","status":"s"})").value());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->verdict);
  // Events must be an array and the task id must match, but an empty array is a proper answer.
  EXPECT_FALSE(read_guardrail_response("get_task_events", "t", json::parse(R"({"task_id":"t","events":{}})").value()));
  EXPECT_FALSE(read_guardrail_response("get_task_events", "t", json::parse(R"({"task_id":"u","events":[]})").value()));
  EXPECT_TRUE(read_guardrail_response("get_task_events", "t", json::parse(R"({"task_id":"t","events":[]})").value()));
  // The capabilities must be an object, and the status next to them is required too: each of these
  // two lines lacks one of the two.
  EXPECT_FALSE(read_guardrail_response("capabilities", "", json::parse(R"({"status":"available","capabilities":[]})").value()));
  EXPECT_FALSE(read_guardrail_response("capabilities", "", json::parse(R"({"capabilities":{}})").value()));
  const auto caps = read_guardrail_response("capabilities", "", json::parse(R"({"status":"ok","capabilities":{},"task_id":"zz"})").value());
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->task_id, "") << "a task id in a capabilities answer is ignored";
  // The task id and the verdict are in order here, so it is the unknown operation that is refused.
  EXPECT_FALSE(read_guardrail_response("cancel_everything", "t", json::parse(R"({"task_id":"t","verdict":"accepted"})").value()));
}

TEST(GuardrailExchangeRun, RefusesBeforeStarting) {
  Adapter a("available");
  const auto& runner = *ChildProcessRunner::shared();
  const auto spec = a.component().launch.value();
  // The specification is sound and only the pair of transport and lifecycle is not, which makes
  // the guardrail UNAVAILABLE and not FAILED.
  auto e = run_guardrail_request(runner, kGuardrailTimeout, "process-json", "persistent-stream", spec, capabilities_envelope());
  EXPECT_EQ(e.verdict, V::UNAVAILABLE);
  EXPECT_EQ(e.failure, F::TransportUnsupported);
  EXPECT_FALSE(e.runner_invoked);
  // The opposite case: a supported pair with a pipe in an argument. The launch check refuses it as
  // a wrong configuration.
  auto bad = spec;
  bad.args = {"x|y"};
  e = run_guardrail_request(runner, kGuardrailTimeout, "process-json", "single-request", bad, capabilities_envelope());
  EXPECT_EQ(e.verdict, V::FAILED);
  EXPECT_EQ(e.failure, F::Misconfigured);
  // Covers both refusals: the adapter itself would have answered, but neither request reached it.
  EXPECT_EQ(a.starts(), 0);
}

TEST(GuardrailHandshake, AvailableAdapter) {
  Adapter a("available");
  const auto report = probe_external_guardrail_capabilities(a.component(), "guardrail-status-g1");
  EXPECT_EQ(report.state, "AVAILABLE");
  // The handshake shows that the adapter answers, but no task was judged, so the verdict stays
  // UNVERIFIED while the state is AVAILABLE.
  EXPECT_EQ(report.verdict, "UNVERIFIED");
  EXPECT_EQ(report.reason, "Live capabilities handshake succeeded");
  EXPECT_EQ(report.version, "1.2.3");
  EXPECT_TRUE(report.authoritative);
  ASSERT_TRUE(report.adapter);
  // There are three states. A flag that is true gives Supported, false gives Unsupported, and a
  // missing one gives DeclaredUnverified.
  const auto& ops = report.adapter->operations;
  EXPECT_EQ(ops.capabilities, CapabilityState::Supported);
  EXPECT_EQ(ops.submit_task, CapabilityState::Supported);
  EXPECT_EQ(ops.revalidate_task, CapabilityState::Unsupported);
  EXPECT_EQ(ops.get_task_status, CapabilityState::Supported);
  EXPECT_EQ(ops.get_task_events, CapabilityState::DeclaredUnverified) << "no events key";
  EXPECT_EQ(ops.cancel_task, CapabilityState::DeclaredUnverified);
  EXPECT_TRUE(report.adapter->is_ready());
  // The provider id is that of the registered component, not something the adapter says about
  // itself.
  EXPECT_EQ(report.adapter->provider_id(), "g1");
  // What the adapter received is the envelope, byte for byte.
  EXPECT_EQ(a.last_input(), serialize_guardrail_envelope(capabilities_envelope("guardrail-status-g1")));
}

TEST(GuardrailHandshake, PerAdapterMode) {
  struct Case {
    std::string mode, state, verdict, reason;
  };
  // The status is compared without regard to case but not trimmed: `Available` passes, while `
  // available` fails and is quoted with its blank, hence the two spaces in the reason. Where the
  // exchange gives a failure code, the reason is that code, as for `exit3`; otherwise it is the
  // general sentence.
  const std::vector<Case> cases = {
      {"status:Available", "AVAILABLE", "UNVERIFIED", "Live capabilities handshake succeeded"},
      {"status: available", "UNAVAILABLE", "UNVERIFIED", "External guardrail status:  available"},
      {"status:", "UNAVAILABLE", "UNVERIFIED", "External guardrail did not report an available status"},
      {"caps:[]", "UNAVAILABLE", "INVALID_RESPONSE", "External guardrail capabilities probe failed"},
      {"bad-protocol", "UNAVAILABLE", "PROTOCOL_ERROR", "PROTOCOL_MISMATCH"},
      {"two-objects", "UNAVAILABLE", "INVALID_RESPONSE", "External guardrail capabilities probe failed"},
      {"exit3", "UNAVAILABLE", "FAILED", "NonZeroExit"},
      {"early-exit", "UNAVAILABLE", "INVALID_RESPONSE", "External guardrail capabilities probe failed"},
      {"flood", "UNAVAILABLE", "INVALID_RESPONSE", "External guardrail capabilities probe failed"},
  };
  for (const auto& c : cases) {
    Adapter a(c.mode);
    const auto report = probe_external_guardrail_capabilities(a.component(), "p");
    EXPECT_EQ(report.state, c.state) << c.mode;
    EXPECT_EQ(report.verdict, c.verdict) << c.mode;
    EXPECT_EQ(report.reason, c.reason) << c.mode;
    // An adapter that can take further requests is handed out only after a successful handshake.
    EXPECT_EQ(report.adapter.has_value(), c.state == "AVAILABLE") << c.mode;
    // One start per probe: a failed handshake is not tried again.
    EXPECT_EQ(a.starts(), 1) << c.mode;
  }
}

TEST(GuardrailHandshake, CapabilityFlagsAreBooleansOnly) {
  // Two of the flags have the wrong JSON type, the string "true" and the number 1. Neither may
  // count as true, yet they do not make the handshake itself fail.
  Adapter a(R"(caps:{"task_submission":"true","revalidation":true,"events":false,"authoritative_verdicts":1})");
  const auto report = probe_external_guardrail_capabilities(a.component(), "p");
  ASSERT_TRUE(report.adapter);
  EXPECT_FALSE(report.adapter->capabilities.task_submission);
  EXPECT_EQ(report.adapter->operations.submit_task, CapabilityState::DeclaredUnverified) << "a string is no boolean";
  EXPECT_EQ(report.adapter->operations.revalidate_task, CapabilityState::Supported);
  EXPECT_EQ(report.adapter->operations.get_task_events, CapabilityState::Unsupported);
  EXPECT_FALSE(report.authoritative);
}

TEST(GuardrailHandshake, DerivedLaunchRecordAndRefusals) {
  Adapter a("available");
  InstalledComponent c = a.component();
  // Without a launch record, the probe builds one from the entrypoint, trimmed, with the
  // entrypoint's folder as the working folder.
  c.launch.reset();
  c.resolved_entrypoint = "  " + a.program() + " ";
  EXPECT_EQ(probe_external_guardrail_capabilities(c, "p").state, "AVAILABLE") << "trimmed, started in its folder";
  EXPECT_EQ(a.starts(), 1);

  // Here the folder is missing as well as the program. For a derived record the folder is checked
  // first, so the reason names the working directory and not the launcher.
  c.resolved_entrypoint = (a.dir.path() / "missing" / "adapter").string();
  auto report = probe_external_guardrail_capabilities(c, "p");
  EXPECT_EQ(report.reason, "Guardrail working directory is unavailable");
  EXPECT_EQ(report.verdict, "UNAVAILABLE");

  // Back to a component with its own launch record. Its folder exists, so this time the missing
  // program is what gets reported.
  c = a.component();
  c.launch->program = (a.dir.path() / "nothing").string();
  report = probe_external_guardrail_capabilities(c, "p");
  EXPECT_EQ(report.reason, "Guardrail launch specification rejected: LauncherMissing");
  EXPECT_EQ(a.starts(), 1) << "nothing started";
}

// Signal 0 is not delivered; it only asks whether the target exists. The minus sign addresses the
// whole group, so this holds as long as any member is left, and it relies on the adapter being the
// leader of its group.
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

// A silent adapter that leaves a grandchild holding its pipes is killed
// with its whole group near the limit, and the readers do not wait for it.
TEST(GuardrailHandshake, SilentAdapterIsKilledWithItsGroup) {
  Adapter a("silent");
  const auto start = std::chrono::steady_clock::now();
  // Calls the runner directly, because the probe's report does not show the timeout flag or the
  // missing exit code.
  const auto out = run_child_process({a.component().launch.value(), "{}", kGuardrailTimeout});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.exit_code);
  // The limit is 5 seconds; 100 ms are allowed for rounding. The upper bound is wide so that a
  // slow machine passes, while a reader stuck on the grandchild's open pipe is still noticed.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30)) << "the silent adapter was waited for";
  std::ifstream f(a.dir.path() / "starts");
  std::string word;
  pid_t pid = 0;
  // The adapter's line is a word followed by its process id, which is also the id of its group.
  f >> word >> pid;
  // A group of 0 would mean the test's own group, which is alive, so the wait below would run to
  // its end and the check would fail for the wrong reason.
  ASSERT_GT(pid, 0);
  // The group is gone: the leader and the grandchild alike.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The kill does not remove the grandchild at once: it has to be reaped by whichever process
  // inherits it. The loop therefore polls until a deadline.
  while (group_alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(group_alive(pid));
  // The same adapter through the probe, which takes the full limit a second time. A timeout
  // carries no failure code, so the reason is the general sentence.
  const auto report = probe_external_guardrail_capabilities(a.component(), "p");
  EXPECT_EQ(report.verdict, "TIMEOUT");
  EXPECT_EQ(report.reason, "External guardrail capabilities probe failed");
}

TEST(GuardrailRunner, OutputIsBounded) {
  Adapter a("flood");
  const auto out = run_child_process({a.component().launch.value(), "{}", kGuardrailTimeout});
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.stdout_overflow);
  // Exactly the limit is kept: the text is cut there and the overflow flag says so. The flood ends
  // neither in a timeout nor in ever more memory.
  EXPECT_EQ(out.stdout_text.size(), kGuardrailStdoutLimit);
}

TEST(GuardrailOperations, CalledOnTheAdapter) {
  Adapter a("available");
  // The handshake is the first of the three starts counted below, and what it reports decides
  // which operations may run.
  auto report = probe_external_guardrail_capabilities(a.component(), "p");
  ASSERT_TRUE(report.adapter);
  PlanRequest plan;
  plan.task_id = "task-7";
  auto r = report.adapter->submit_task("req-7", plan);
  EXPECT_TRUE(r.invoked);
  EXPECT_EQ(r.verdict, V::ACCEPTED);
  // The task id was set only on the plan, so it went from there into the envelope and came back in
  // the answer.
  EXPECT_EQ(r.task_id, "task-7");
  EXPECT_EQ(r.request_id, "req-7");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.protocol_ok);
  EXPECT_EQ(a.starts(), 2);
  EXPECT_EQ(report.adapter->get_task_status("req-8", plan).verdict, V::ACCEPTED);
  // Not reported as supported by the handshake: nothing starts.
  r = report.adapter->revalidate_task("req-9", plan);
  EXPECT_FALSE(r.invoked);
  EXPECT_EQ(r.verdict, V::FAILED);
  EXPECT_EQ(r.failure, F::UnsupportedOperation);
  // `cancel_task` was merely DeclaredUnverified and `revalidate_task` was Unsupported, yet both
  // are refused alike: only Supported lets a request through.
  EXPECT_EQ(report.adapter->cancel_task("req-9", plan).failure, F::UnsupportedOperation);
  // One handshake, one submission and one status query; the two refused operations add nothing.
  EXPECT_EQ(a.starts(), 3);
}

}  // namespace
}  // namespace mvd
