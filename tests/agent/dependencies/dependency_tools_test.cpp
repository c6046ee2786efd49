// The agent dependency tools on real workspaces (each an apply sandbox
// root) against the loopback package registry; approved changes run real
// npm.
#include "agent/dependencies/dependency_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/dependencies/dependency_approval.hpp"
#include "agent/dependency_fixture.hpp"
#include "agent/tasks/task_activity.hpp"
#include "app/trace_log.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Numbers the fixtures so that each test gets its own task and request ids: the first one built
// uses "tools-task-1" and "tools-req-1". Approvals, parked requests and activity are looked up by
// these ids outside the fixture, so reusing an id would let one test see what another left behind.
std::atomic<int> counter{0};

// Malformed JSON is recorded as a test failure and replaced by a default value, so the failed
// result is not dereferenced and the rest of the test still runs.
json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

// Runs the tools against the workspace, registry and environment inherited from DependencyFixture.
// As a base class it is built before the constructor body, so the workspace path is ready when the
// sandbox variable is set from it.
class DependencyToolsTest : public ::testing::Test, protected test::DependencyFixture {
 protected:
  // The first initializer increments the counter and the second only reads it, so both ids carry
  // the same number. That relies on task being declared before request, since members are
  // initialized in declaration order.
  DependencyToolsTest()
      : task("tools-task-" + std::to_string(++counter)), request("tools-req-" + std::to_string(counter)) {
    // Makes the workspace itself the sandbox root. A sibling folder under the same temporary tree
    // is therefore outside it and is refused with DEPENDENCY_SANDBOX_ONLY.
    env.set("MVD_APPLY_SANDBOX", workspace.string());
  }
  // Parked requests are held by a registry that outlives the fixture, so what this task parked is
  // dropped here.
  ~DependencyToolsTest() override { pending_dependency_registry().discard(task); }

  DependencyToolOutcome call(std::string_view tool, std::string_view arguments) {
    return call_in(tool, arguments, workspace.string());
  }
  // Each call gets a fresh TaskControl that nobody else holds, so it cannot be cancelled from a
  // test. The cancellation test calls run_dependency_tool directly because it has to keep the
  // control.
  DependencyToolOutcome call_in(std::string_view tool, std::string_view arguments, const std::string& ws) {
    return run_dependency_tool(tool, args(arguments), request, task, ws, std::make_shared<TaskControl>());
  }
  // Flattens the events of this test's request to "kind:detail", for instance
  // "dependency.resolving:left-pad", so that a test can compare count, order and content in one
  // expectation.
  std::vector<std::string> activity_kinds() const {
    std::vector<std::string> out;
    for (const TaskActivityEvent& e : task_activity(request)) out.push_back(e.kind + ":" + e.detail);
    return out;
  }
  std::string approval_note(const std::string& array) const { return "DEPENDENCY_APPROVAL_REQUIRED " + array; }
  // Builds the expected entry as literal text, since the tests compare whole notes: keys stand in
  // alphabetical order, without spaces. Nothing is escaped, so the arguments must not contain
  // quotes or backslashes. A removal passes an empty version, which still yields the "version"
  // key.
  std::string npm_entry(std::string_view operation, std::string_view name, std::string_view version) const {
    return R"({"ecosystem":"npm","name":")" + std::string(name) + R"(","operation":")" + std::string(operation) +
           R"(","registry":")" + registry.base_url() + R"(","scripts":"blocked","version":")" +
           std::string(version) + R"("})";
  }
  // left-pad that a bundler-less page can load (its releases have "module").
  void publish_loadable_left_pad() { publish_left_pad(R"({"main":"dist/index.js","module":"dist/index.js"})"); }

  // Keep this order: the constructor takes the number for request after task has raised the
  // counter.
  std::string task, request;
};

// The common shape of a refusal: the code is in the note, the text for that code in the message,
// and there is neither a change set nor a byte count. ends_task and stop_reason are left to the
// caller because they differ: a package with install scripts ends the task, a failed npm run does
// not.
void expect_rejected(const DependencyToolOutcome& out, std::string_view code, std::string_view context) {
  EXPECT_EQ(out.status, "rejected") << context;
  EXPECT_EQ(out.note, code) << context;
  EXPECT_EQ(out.message, dependency_error_message(code)) << context;
  EXPECT_FALSE(out.change_set) << context;
  EXPECT_EQ(out.bytes, 0u) << context;
}

TEST_F(DependencyToolsTest, CommonChecksRefuseInOrder) {
  write_package_json();
  struct Case {
    const char* tool;
    const char* arguments;
    std::string_view code;
  } cases[] = {
      {"dependency_add", R"(["npm","left-pad"])", "DEPENDENCY_NO_ARBITRARY_COMMAND"},
      {"dependency_add", R"({"ecosystem":"npm","name":"left-pad","flags":"--force"})", "DEPENDENCY_NO_ARBITRARY_FLAGS"},
      {"dependency_add", R"({"ecosystem":"npm","name":"git+https://github.com/a/b"})", "DEPENDENCY_GIT_SOURCE_REJECTED"},
      {"dependency_list", R"({"ecosystem":"npm","name":"https://example.com/x.tgz"})", "DEPENDENCY_URL_SOURCE_REJECTED"},
      {"dependency_add", R"({"ecosystem":"npm","name":"left-pad","version_policy":"../x"})",
       "DEPENDENCY_PATH_SOURCE_REJECTED"},
      {"dependency_list", R"({"ecosystem":"NPM"})", "DEPENDENCY_UNSUPPORTED_ECOSYSTEM"},
      {"dependency_list", R"({"ecosystem":"cargo"})", "DEPENDENCY_UNSUPPORTED_ECOSYSTEM"},  // no Cargo.toml
      {"dependency_resolve", R"({"ecosystem":"npm","name":"left pad"})", "DEPENDENCY_NAME_VALIDATION"},
      {"dependency_resolve", R"({"ecosystem":"npm","name":"left-pad","version_policy":"  "})",
       "DEPENDENCY_NAME_VALIDATION"},
      {"dependency_install", R"({"ecosystem":"npm","name":"left-pad"})", "DEPENDENCY_NO_ARBITRARY_COMMAND"},
  };
  for (const Case& c : cases) expect_rejected(call(c.tool, c.arguments), c.code, c.arguments);
  // No row may reach the network: these refusals are decided from the arguments and the workspace.
  EXPECT_EQ(registry.request_count(), 0u);
}

TEST_F(DependencyToolsTest, WorkspaceOutsideTheSandboxOrMissing) {
  write_package_json();
  // The path is made canonical so that the refusal comes from the folder's place and not from a
  // link in the temporary path.
  const fs::path other = fs::canonical(tree.path()) / "ailleurs";
  fs::create_directories(other);
  // The outside folder holds a valid manifest, so a missing file cannot be the cause of the
  // refusal.
  test::write_file(other / "package.json", "{}");
  expect_rejected(call_in("dependency_list", R"({"ecosystem":"npm"})", other.string()), "DEPENDENCY_SANDBOX_ONLY",
                  "other");
  // The workspace check's own text stands as the code.
  const DependencyToolOutcome blank = call_in("dependency_list", R"({"ecosystem":"npm"})", "  ");
  // expect_rejected does not fit here: the note is a plain sentence and not one of the DEPENDENCY_
  // codes.
  EXPECT_EQ(blank.status, "rejected");
  EXPECT_EQ(blank.note, "workspace is required");
}

TEST_F(DependencyToolsTest, ListGivesTheManifestCutAtFourThousandCharacters) {
  // This opening is 16 ASCII characters. The loop then adds two-byte letters up to 12000 bytes,
  // which makes 16 + 5992 = 6008 characters, well over the limit of 4000. A cut by bytes and a cut
  // by characters thus give different sizes.
  std::string manifest = "{\"description\":\"";
  while (manifest.size() < 12000) manifest += "é";  // two bytes each
  manifest += "\"}";
  write_package_json(manifest);
  const DependencyToolOutcome out = call("dependency_list", R"({"ecosystem":"npm"})");
  EXPECT_EQ(out.status, "ok");
  EXPECT_EQ(out.message, truncate_chars(manifest, 4000));
  // 16 one-byte characters and 3984 two-byte ones: 7984 bytes. The closing quote and brace are cut
  // off, so a long manifest comes back as text that no longer parses as JSON.
  EXPECT_EQ(out.message.size(), 16 + 2 * (4000 - 16));
  EXPECT_EQ(out.note, "");
  EXPECT_FALSE(out.ends_task);
  // A list reports zero bytes although its message is not empty, unlike a resolution, whose count
  // is the size of its message.
  EXPECT_EQ(out.bytes, 0u);

  // The name rules are skipped for a list, but not the source check.
  EXPECT_EQ(call("dependency_list", R"({"ecosystem":"npm","name":"a;b"})").message, out.message);
  write_cargo_toml();
  // Blanks around the ecosystem are trimmed, while its case must match: "NPM" is refused above.
  // The cargo manifest is short enough to come back whole.
  EXPECT_EQ(call("dependency_list", R"({"ecosystem":" cargo "})").message, test::read_file(workspace / "Cargo.toml"));
  EXPECT_EQ(registry.request_count(), 0u);
  // Listing reads a local file and leaves no trace in the activity of the request.
  EXPECT_TRUE(activity_kinds().empty());
}

// A manifest that cannot be given is an "ok" with an empty message, not a refusal. The link leads
// out of the workspace, and the content behind it must not appear in the answer.
TEST_F(DependencyToolsTest, ListOfALinkedOrUnreadableManifestIsEmpty) {
  const fs::path outside = fs::canonical(home.path()) / "secret.json";
  test::write_file(outside, R"({"secret":"ne pas lire"})");
  fs::create_symlink(outside, workspace / "package.json");
  const DependencyToolOutcome linked = call("dependency_list", R"({"ecosystem":"npm"})");
  EXPECT_EQ(linked.status, "ok");
  EXPECT_EQ(linked.message, "");
  // Removes the link and not its target. Without this step the next write would go through the
  // link into the outside file.
  fs::remove(workspace / "package.json");
  // The bytes ff and fe cannot occur in UTF-8, so this regular file inside the workspace is
  // unreadable as text.
  test::write_file(workspace / "package.json", std::string("{\"x\":\"\xff\xfe\"}"));
  EXPECT_EQ(call("dependency_list", R"({"ecosystem":"npm"})").message, "");
}

TEST_F(DependencyToolsTest, ResolveAndInfoGiveTheSameResolution) {
  write_package_json();
  publish_left_pad();
  // The blanks around the name are trimmed before the lookup: the answer and the activity detail
  // both show "left-pad".
  const DependencyToolOutcome resolved = call("dependency_resolve", R"({"ecosystem":"npm","name":" left-pad "})");
  const DependencyToolOutcome info = call("dependency_info", R"({"ecosystem":"npm","name":"left-pad"})");
  const std::string want = R"({"ecosystem":"npm","name":"left-pad","registry":")" + registry.base_url() +
                           R"(","scripts":"blocked","version":"1.3.0"})";
  EXPECT_EQ(resolved.status, "ok");
  EXPECT_EQ(resolved.message, want);
  EXPECT_EQ(resolved.bytes, want.size());
  // Compares the complete outcomes, so the two tools may not differ in status, note or byte count
  // either.
  EXPECT_EQ(resolved, info);
  // An exact version_policy selects that release; without one the lookups above gave 1.3.0.
  EXPECT_EQ(call("dependency_info", R"({"ecosystem":"npm","name":"left-pad","version_policy":"1.2.0"})").message,
            R"({"ecosystem":"npm","name":"left-pad","registry":")" + registry.base_url() +
                R"(","scripts":"blocked","version":"1.2.0"})");
  // One event for each of the three lookups so far, with the same kind for both tools. The check
  // stands before the lookup of the absent package, which might add to the list.
  EXPECT_EQ(activity_kinds(), (std::vector<std::string>(3, "dependency.resolving:left-pad")));
  expect_rejected(call("dependency_info", R"({"ecosystem":"npm","name":"absent-pkg"})"), "DEPENDENCY_NOT_FOUND",
                  "absent");
}

// The crate index document has another shape than npm's, yet the answer has the same keys. Only
// the "scripts" value differs, since blocking install scripts is an npm matter.
TEST_F(DependencyToolsTest, ACrateResolvesWithScriptsNotApplicable) {
  write_cargo_toml();
  registry.add_crate("demo-lib", R"({"crate":{"max_version":"0.2.0"},"versions":[{"num":"0.2.0"}]})");
  const DependencyToolOutcome out = call("dependency_resolve", R"({"ecosystem":"cargo","name":"demo-lib"})");
  EXPECT_EQ(out.message, R"({"ecosystem":"cargo","name":"demo-lib","registry":")" + registry.base_url() +
                             R"(","scripts":"not-applicable","version":"0.2.0"})");
}

TEST_F(DependencyToolsTest, ALookupOfAPackageWithInstallScriptsEndsTheTask) {
  write_package_json();
  // The release is registered first because the returned version document goes into the package
  // document on the next step. The "module" entry makes the package loadable by a page, so the
  // install script is the one remaining ground for refusal.
  const std::string v = registry.add_npm_release("native-thing", "2.0.0",
                                                 R"({"main":"index.js","module":"index.js","scripts":{"install":"node-gyp rebuild"}})",
                                                 {{"index.js", "module.exports = 1;\n"}});
  registry.add_npm_package("native-thing", test::npm_document("native-thing", "2.0.0", {{"2.0.0", v}}));
  for (const char* tool : {"dependency_resolve", "dependency_add"}) {
    const DependencyToolOutcome out = call(tool, R"({"ecosystem":"npm","name":"native-thing"})");
    expect_rejected(out, "DEPENDENCY_INSTALL_SCRIPT_REQUIRED", tool);
    // Unlike the refusals of bad arguments, this one stops the task, and its stop reason is a word
    // of its own and not the code.
    EXPECT_TRUE(out.ends_task) << tool;
    EXPECT_EQ(out.stop_reason, "dependency-script") << tool;
  }
  // The script check comes before parking, so the user is not asked to approve a package that will
  // be refused.
  EXPECT_TRUE(pending_dependency_registry().list(task).empty());
}

TEST_F(DependencyToolsTest, FirstChangesParkAndTheNoteListsThemOldestFirst) {
  // old-thing must be declared here: a removal of an undeclared package is refused before it can
  // be parked.
  write_package_json(R"({"name":"projet","dependencies":{"old-thing":"1.0.0"}})");
  publish_loadable_left_pad();
  // "operation" is accepted and never read: the tool decides.
  const DependencyToolOutcome first =
      call("dependency_add", R"({"ecosystem":"npm","name":"left-pad","operation":"remove"})");
  // Without an approval on record the change is neither run nor refused. The request is parked,
  // the task ends, and the note carries the list that the user has to decide on.
  EXPECT_EQ(first.status, "approval");
  EXPECT_EQ(first.message, "Cette tâche souhaite modifier les dépendances du projet.");
  EXPECT_EQ(first.stop_reason, "dependency-approval");
  EXPECT_TRUE(first.ends_task);
  EXPECT_FALSE(first.change_set);
  EXPECT_EQ(first.note, approval_note("[" + npm_entry("add", "left-pad", "1.3.0") + "]"));

  // Taken after the add, which did ask the registry, so the comparison isolates the removal.
  const std::size_t requests_before = registry.request_count();
  const DependencyToolOutcome second = call("dependency_remove", R"({"ecosystem":"npm","name":"old-thing"})");
  EXPECT_EQ(registry.request_count(), requests_before);  // a removal asks no registry
  EXPECT_EQ(second.status, "approval");
  // The second note repeats the first request and appends the new one: it shows everything parked
  // for the task, not just the latest call.
  EXPECT_EQ(second.note, approval_note("[" + npm_entry("add", "left-pad", "1.3.0") + "," +
                                       npm_entry("remove", "old-thing", "") + "]"));

  const std::vector<PendingDependencyRequest> parked = pending_dependency_registry().list(task);
  // Fatal on purpose: the lines below index both elements.
  ASSERT_EQ(parked.size(), 2u);
  // The parked request holds the resolved version 1.3.0, although the call named none. What the
  // user approves is thus a fixed release from a fixed registry.
  EXPECT_EQ(parked[0], (PendingDependencyRequest{request, task, workspace.string(), "npm", "left-pad", "1.3.0",
                                                 registry.base_url(), "add"}));
  EXPECT_EQ(parked[1].operation, "remove");
  EXPECT_EQ(parked[1].version, "");
  // Parking touches nothing in the project.
  EXPECT_FALSE(fs::exists(workspace / "node_modules"));
}

// The declaration is checked against the manifest before an activity event is recorded or a
// request parked, so a pointless removal leaves no trace.
TEST_F(DependencyToolsTest, RemovingAnUndeclaredPackageAsksNothingAndRecordsNothing) {
  write_package_json();
  expect_rejected(call("dependency_remove", R"({"ecosystem":"npm","name":"left-pad"})"), "DEPENDENCY_NOT_FOUND",
                  "remove");
  EXPECT_EQ(registry.request_count(), 0u);
  EXPECT_TRUE(activity_kinds().empty());
  EXPECT_TRUE(pending_dependency_registry().list(task).empty());
}

TEST_F(DependencyToolsTest, AnApprovalForAnotherFolderParksAgain) {
  write_package_json();
  publish_loadable_left_pad();
  const fs::path other = fs::canonical(tree.path()) / "autre";
  fs::create_directories(other);
  // Request and task ids match the call and the folder alone differs. An approval holds for one
  // workspace and must not carry over to another.
  record_dependency_approval(request, task, other.string());
  const DependencyToolOutcome out = call("dependency_add", R"({"ecosystem":"npm","name":"left-pad"})");
  EXPECT_EQ(out.status, "approval");
  EXPECT_EQ(pending_dependency_registry().list(task).size(), 1u);
  EXPECT_FALSE(fs::exists(workspace / "node_modules"));
}

// Without a bundler a page needs an entry that a browser can load. When the package metadata
// offers none, the document of the chosen version is fetched as a second source, and its "module"
// entry is enough to let the add go on to approval.
TEST_F(DependencyToolsTest, ModuleEntryOfTheVersionDocumentRescuesABundlerlessProject) {
  write_package_json();
  publish_left_pad();  // its registry metadata offers no browser entry
  registry.script("/left-pad/1.3.0",
                  test::RegistryReply::json(R"({"name":"left-pad","version":"1.3.0","module":"dist/index.mjs"})"));
  const DependencyToolOutcome out = call("dependency_add", R"({"ecosystem":"npm","name":"left-pad"})");
  EXPECT_EQ(out.status, "approval") << out.note;
  // Without this flag the test would pass when the version document was not requested at all,
  // because the header checks in the loop would simply not run.
  bool asked = false;
  for (const auto& q : registry.requests()) {
    if (q.target != "/left-pad/1.3.0") continue;
    asked = true;
    EXPECT_EQ(q.header("user-agent"), "Mirvalde dependency resolver");
    EXPECT_EQ(q.header("accept"), "application/json");
  }
  EXPECT_TRUE(asked);
}

// The three replies fail in different ways: not found, not JSON, and a usable "module" entry under
// status 500. The last shows that the body counts only with a good status. The add then falls back
// to the refusal it would have given without the second lookup.
TEST_F(DependencyToolsTest, AFailedVersionDocumentLeavesTheArchitectureRefusal) {
  write_package_json();
  publish_left_pad();
  for (const test::RegistryReply& reply :
       {test::RegistryReply::json(R"({"error":"not found"})", 404), test::RegistryReply::text("pas du JSON {"),
        test::RegistryReply::json(R"({"module":"x.mjs"})", 500)}) {
    registry.script("/left-pad/1.3.0", reply);
    const DependencyToolOutcome out = call("dependency_add", R"({"ecosystem":"npm","name":"left-pad"})");
    expect_rejected(out, "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", reply.body);
    EXPECT_TRUE(out.ends_task);
    // Here the stop reason is the code itself, unlike the "dependency-script" of a package with
    // install scripts.
    EXPECT_EQ(out.stop_reason, "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE");
  }
  // A bundler in the manifest needs no version document.
  write_package_json(R"({"devDependencies":{"vite":"5.0.0"}})");
  // The loop above asked for the version document, and those requests would make the final check
  // fail.
  registry.clear_requests();
  EXPECT_EQ(call("dependency_add", R"({"ecosystem":"npm","name":"left-pad"})").status, "approval");
  for (const auto& q : registry.requests()) EXPECT_NE(q.target, "/left-pad/1.3.0");
}

TEST_F(DependencyToolsTest, AnApprovedTaskChangesAtOnce) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  write_package_json();
  publish_loadable_left_pad();
  // The trailing slash shows that folders are compared as paths and not as raw strings: the
  // approval still matches the workspace that the call passes without it.
  record_dependency_approval(request, task, workspace.string() + "/");
  const DependencyToolOutcome added = call("dependency_add", R"({"ecosystem":"npm","name":"left-pad"})");
  ASSERT_EQ(added.status, "ok") << added.note;
  EXPECT_EQ(added.message, "installed left-pad 1.3.0");
  EXPECT_EQ(added.note, "DEPENDENCY_INSTALLED left-pad 1.3.0");
  EXPECT_FALSE(added.ends_task);
  // Fatal because the following lines dereference the change set.
  ASSERT_TRUE(added.change_set);
  EXPECT_TRUE(added.change_set->applied);
  // The first file is the manifest. Its diff is a one-line summary of the change, the same text
  // that an undo later compares.
  EXPECT_EQ(added.change_set->files.at(0).diff, "add left-pad 1.3.0");
  // The manifest gets the exact version, not a range such as ^1.3.0, so what is declared is what
  // was approved.
  EXPECT_NE(test::read_file(workspace / "package.json").find(R"("left-pad": "1.3.0")"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(workspace / "node_modules" / "left-pad"));
  EXPECT_TRUE(pending_dependency_registry().list(task).empty());

  // The same approval covers a second change of the task: it is not used up by the add.
  const DependencyToolOutcome removed = call("dependency_remove", R"({"ecosystem":"npm","name":"left-pad"})");
  ASSERT_EQ(removed.status, "ok") << removed.note;
  // The message is built from package and version. A removal has no version, which leaves the
  // trailing space.
  EXPECT_EQ(removed.message, "installed left-pad ");
  EXPECT_EQ(removed.note, "DEPENDENCY_INSTALLED left-pad ");
  EXPECT_EQ(test::read_file(workspace / "package.json").find("left-pad"), std::string::npos);
}

TEST_F(DependencyToolsTest, AFailedApprovedRunIsItsCode) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  write_package_json();
  publish_loadable_left_pad();
  // The tarball is gone although the document lists the release.
  registry.script("/left-pad/-/left-pad-1.3.0.tgz", test::RegistryReply::json(R"({"error":"gone"})", 404));
  record_dependency_approval(request, task, workspace.string());
  const DependencyToolOutcome out = call("dependency_add", R"({"ecosystem":"npm","name":"left-pad"})");
  expect_rejected(out, "DEPENDENCY_NOT_FOUND", "tarball");
  // A failed run lets the task continue, so the agent can react to the code.
  EXPECT_FALSE(out.ends_task);
}

TEST_F(DependencyToolsTest, CancellingTheTaskEndsARegistryWait) {
  write_package_json();
  // The registry accepts the lookup but does not finish its answer, so the call would otherwise
  // sit in its wait.
  registry.script("/left-pad", test::RegistryReply::stalled());
  auto control = std::make_shared<TaskControl>();
  // The control is captured by value, which gives the thread its own share of it. The 300 ms let
  // the call reach the registry wait before it is cancelled.
  std::thread canceller([control] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    control->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const DependencyToolOutcome out = run_dependency_tool(
      "dependency_add", args(R"({"ecosystem":"npm","name":"left-pad"})"), request, task, workspace.string(), control);
  // Joined before the checks: destroying a thread that is still joinable terminates the process.
  canceller.join();
  // The bound is far above the 300 ms so that a slow machine does not fail the test, yet it still
  // catches a call that ignores the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  expect_rejected(out, "CANCELLED", "cancelled");
  EXPECT_TRUE(pending_dependency_registry().list(task).empty());
}

TEST(DependencyToolsNote, ScriptsFollowTheEcosystemAndKeysAreSorted) {
  const PendingDependencyRequest crate{"r", "t", "/w", "cargo", "serde", "1.0.0", "https://crates.io", "add"};
  EXPECT_EQ(dependency_approval_note(std::vector<PendingDependencyRequest>{crate}),
            R"(DEPENDENCY_APPROVAL_REQUIRED [{"ecosystem":"cargo","name":"serde","operation":"add","registry":"https://crates.io","scripts":"not-applicable","version":"1.0.0"}])");
  // An empty list still gives a well-formed note with an empty array.
  EXPECT_EQ(dependency_approval_note({}), "DEPENDENCY_APPROVAL_REQUIRED []");
  EXPECT_EQ(dependency_scripts_status("npm"), "blocked");
  // The comparison is exact: a different case is treated like any other ecosystem that is not npm.
  EXPECT_EQ(dependency_scripts_status("Npm"), "not-applicable");
  EXPECT_TRUE(is_dependency_tool("dependency_info"));
  // The "dependency_" prefix does not make a name a tool; it must be one of the known ones.
  EXPECT_FALSE(is_dependency_tool("dependency_install"));
}

}  // namespace
}  // namespace mvd
