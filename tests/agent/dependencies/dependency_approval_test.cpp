// The approval registries and the approval body with requests parked in
// process. The runs here are a recording runner, so that order, failure and
// re-parking are seen exactly; the real npm and cargo runs are in
// dependency_run_test.cpp.
#include "agent/dependencies/dependency_approval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/json/parse.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The registries belong to the process and outlive a test, so each fixture takes a task id of its
// own: t-1, t-2 and so on.
std::atomic<int> task_counter{0};

class DependencyApprovalTest : public ::testing::Test {
 protected:
  DependencyApprovalTest() : task("t-" + std::to_string(++task_counter)) {
    // canonical() needs an existing path, so it is applied to the temporary folder and the name is
    // added after it; the folder itself is created below.
    here = fs::canonical(tree.path()) / "projet";
    there = fs::canonical(tree.path()) / "autre";
    fs::create_directories(here);
    fs::create_directories(there);
    // Both folders are allowed, separated by a colon. Tests that need another policy set the
    // variable again.
    env.set("MVD_APPLY_SANDBOX", here.string() + ":" + there.string());
  }
  // Drops requests that a test left parked. An approval may stay in its own registry, where it is
  // tied to a task id that no later fixture takes.
  ~DependencyApprovalTest() override { pending_dependency_registry().discard(task); }

  PendingDependencyRequest request(std::string request_id, std::string package, const fs::path& ws) const {
    // The fields are filled by position, so this list must follow the order in which the struct
    // declares them.
    return PendingDependencyRequest{std::move(request_id), task, ws.string(), "npm", std::move(package), "1.0.0",
                                    "http://127.0.0.1:1", "add"};
  }
  void park(const PendingDependencyRequest& r) { pending_dependency_registry().queue(r); }

  // Records each run; fails the packages named in `failing`.
  DependencyChangeRunner runner(std::vector<std::string> failing = {}) {
    // The lambda copies the list of failing packages but holds a pointer to the fixture, so it
    // must not be called after the test has ended. The lock covers runs, since the runner can be
    // called from a second thread.
    return [this, failing](const PendingDependencyRequest& r, const fs::path& folder, const TaskControlPtr& control) {
      std::lock_guard hold(mutex);
      // Recorded before the outcome is chosen, so a run that fails appears in runs too. Package
      // alpha in the folder projet gives "alpha@projet".
      runs.push_back(r.package + "@" + folder.filename().string());
      EXPECT_FALSE(control->cancelled());
      for (const std::string& f : failing)
        if (r.package == f) return Result<DependencyRunResult>(Error("INSTALL_FAILED"));
      DependencyRunResult done;
      done.record.request_id = r.request_id;
      done.record.task_id = r.task_id;
      done.record.package = r.package;
      done.record.workspace = folder.string();
      done.record.operation = r.operation;
      done.record.status = r.operation == "remove" ? "REMOVED" : "INSTALLED";
      return Result<DependencyRunResult>(std::move(done));
    };
  }
  // Keeps the order of the registry, which the tests on parking again rely on.
  std::vector<std::string> parked_packages() const {
    std::vector<std::string> out;
    for (const auto& r : pending_dependency_registry().list(task)) out.push_back(r.package);
    return out;
  }
  // Returns "<absent>" for a missing key and also for a value that is not a string, so a number
  // such as schema_version cannot be read with it.
  static std::string member(const std::string& answer, const char* key) {
    auto v = json::parse(answer);
    EXPECT_TRUE(v) << answer;
    const json::Value* m = v ? v->get(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string("<absent>");
  }

  test::TempDir tree;
  test::ScopedEnv env;
  std::string task;
  fs::path here, there;
  std::mutex mutex;
  std::vector<std::string> runs;
};

TEST_F(DependencyApprovalTest, NothingParkedRecordsNoApproval) {
  auto r = approve_dependency_requests("req-a", task, here.string(), runner());
  EXPECT_EQ(r.message(), "aucune dépendance en attente");
  EXPECT_FALSE(has_dependency_approval(task, here.string()));
  // Refusing succeeds even with nothing parked.
  EXPECT_TRUE(refuse_dependency_requests(task));
}

TEST_F(DependencyApprovalTest, RequestsRunInOrderAndTheLastRecordAnswers) {
  park(request("req-1", "alpha", here));
  park(request("req-1", "beta", here));  // the same request id twice
  // The blanks in front and the slash at the end must not matter: the folder still has to match
  // the one the requests were parked with.
  auto r = approve_dependency_requests("req-cmd", task, "  " + here.string() + "/", runner());
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(runs, (std::vector<std::string>{"alpha@projet", "beta@projet"}));
  EXPECT_EQ(member(*r, "package"), "beta");
  EXPECT_EQ(member(*r, "journal_error"), "<absent>");
  EXPECT_TRUE(r->starts_with(R"({"schema_version":1,)"));
  // The approval is found under another spelling of the same folder, and not for the other folder,
  // although the sandbox allows both.
  EXPECT_TRUE(has_dependency_approval(task, here.string() + "/."));
  EXPECT_FALSE(has_dependency_approval(task, there.string()));
  // The approval keeps the id of the approving call, not the req-1 of the parked requests.
  EXPECT_EQ(dependency_approval_registry().find(task)->request_id, "req-cmd");
  EXPECT_TRUE(parked_packages().empty());
}

TEST_F(DependencyApprovalTest, AFailureParksTheRestAgainForTheNextApproval) {
  park(request("req-1", "casse", here));
  park(request("req-2", "suivant", here));
  // casse fails first, so suivant is not tried. Both go back in their old order, the failed one
  // included.
  auto first = approve_dependency_requests("req-1", task, here.string(), runner({"casse"}));
  EXPECT_EQ(first.message(), "INSTALL_FAILED");
  EXPECT_TRUE(has_dependency_approval(task, here.string()));  // recorded before the runs
  EXPECT_EQ(parked_packages(), (std::vector<std::string>{"casse", "suivant"}));
  park(request("req-3", "nouveau", here));  // parked meanwhile, goes after them

  // Takes all three requests and fails on the first again, so the whole list returns with nouveau
  // still last.
  auto second = approve_dependency_requests("req-1", task, here.string(), runner({"casse"}));
  EXPECT_EQ(second.message(), "INSTALL_FAILED");
  EXPECT_EQ(parked_packages(), (std::vector<std::string>{"casse", "suivant", "nouveau"}));

  // Empties the list, so the next part starts from two requests and not from the three left over.
  pending_dependency_registry().take(task);
  park(request("req-1", "casse", here));
  park(request("req-2", "suivant", here));
  // Now the first run succeeds and the second fails. A finished request is not parked again, so
  // suivant alone remains and the fourth approval does not install casse twice.
  auto third = approve_dependency_requests("req-1", task, here.string(), runner({"suivant"}));
  EXPECT_EQ(third.message(), "INSTALL_FAILED");
  EXPECT_EQ(parked_packages(), (std::vector<std::string>{"suivant"}));
  auto fourth = approve_dependency_requests("req-1", task, here.string(), runner());
  ASSERT_TRUE(fourth) << fourth.message();
  EXPECT_EQ(member(*fourth, "package"), "suivant");
}

TEST_F(DependencyApprovalTest, EachRequestRunsOnlyInTheFolderItWasParkedFor) {
  park(request("req-1", "ailleurs", there));
  park(request("req-2", "ici", here));
  // Takes just the request parked for this folder; the one for the other folder stays in the list,
  // although it was parked earlier.
  auto r = approve_dependency_requests("req-2", task, here.string(), runner());
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(runs, (std::vector<std::string>{"ici@projet"}));
  EXPECT_EQ(parked_packages(), (std::vector<std::string>{"ailleurs"}));

  fs::create_directories(tree.path() / "troisieme");
  // The third folder has to be allowed as well, or the policy would refuse the call before the
  // parked requests are looked at.
  env.set("MVD_APPLY_SANDBOX", here.string() + ":" + there.string() + ":" + (tree.path() / "troisieme").string());
  auto none = approve_dependency_requests("req-9", task, (tree.path() / "troisieme").string(), runner());
  // The message names the folder that the waiting request belongs to, and the request stays
  // parked.
  EXPECT_EQ(none.message(), "dépendances en attente pour un autre espace de travail : " + there.string());
  EXPECT_EQ(parked_packages(), (std::vector<std::string>{"ailleurs"}));
  EXPECT_TRUE(has_dependency_approval(task, here.string()));  // the earlier approval stands
}

TEST_F(DependencyApprovalTest, PolicyRefusalKeepsTheRequestsParked) {
  park(request("req-1", "alpha", here));
  // An empty list allows no folder. The refusal must come before the requests are taken and before
  // an approval is recorded, which the next checks confirm.
  env.set("MVD_APPLY_SANDBOX", "");
  EXPECT_EQ(approve_dependency_requests("req-1", task, here.string(), runner()).message(), "DEPENDENCY_SANDBOX_ONLY");
  EXPECT_EQ(parked_packages(), (std::vector<std::string>{"alpha"}));
  EXPECT_FALSE(has_dependency_approval(task, here.string()));
  EXPECT_TRUE(runs.empty());
  env.set("MVD_APPLY_SANDBOX", here.string());
  // The same parked request runs once the folder is allowed, with no need to queue it again.
  auto r = approve_dependency_requests("req-1", task, here.string(), runner());
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(runs, (std::vector<std::string>{"alpha@projet"}));
}

TEST_F(DependencyApprovalTest, TwoApprovalsAtOnceRunTheListOnce) {
  park(request("req-1", "alpha", here));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The wait comes before the inner runner, so its mutex is not held while the gate is closed. The
  // gate is a shared future because both approvals could wait on it.
  DependencyChangeRunner slow = [&, inner = runner()](const PendingDependencyRequest& r, const fs::path& f,
                                                      const TaskControlPtr& c) {
    gate.wait();
    return inner(r, f, c);
  };
  // The launch policy is needed: a deferred call would not start until a.get(), and the list would
  // still be full when the second approval comes.
  auto a = std::async(std::launch::async, [&] { return approve_dependency_requests("req-1", task, here.string(), slow); });
  // The first has taken the list once it waits on the gate.
  for (int i = 0; i < 500 && !pending_dependency_registry().list(task).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This call has to find the list already taken. A run started from here would wait for a release
  // that this same thread gives on the next line.
  auto b = approve_dependency_requests("req-1", task, here.string(), slow);
  release.set_value();
  auto first = a.get();
  const bool a_ran = first.ok();
  // Exactly one of the two approvals may succeed; the other gets the same answer as when nothing
  // was parked.
  EXPECT_NE(a_ran, b.ok());
  EXPECT_EQ((a_ran ? b : first).message(), "aucune dépendance en attente");
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(DependencyApprovalTest, JournalErrorAndRemovalStatusInTheAnswer) {
  // The result is built by hand, so the form of the answer is tested without a run.
  DependencyRunResult done;
  done.record.operation = "remove";
  done.record.status = "REMOVED";
  done.journal_error = "Not a directory \"x\"";
  const std::string answer = dependency_approval_answer(done);
  // The quotes in the error text must be escaped, or the answer would not parse. journal_error
  // comes last and is left out when there is no error, while an empty usage_status is still
  // written.
  EXPECT_TRUE(answer.ends_with(R"("usage_status":"","journal_error":"Not a directory \"x\""})")) << answer;
  EXPECT_EQ(member(answer, "status"), "REMOVED");
}

TEST_F(DependencyApprovalTest, RefuseDropsOnlyThatTask) {
  park(request("req-1", "alpha", here));
  PendingDependencyRequest other = request("req-2", "beta", here);
  // A second task that shares the first one's prefix, so ids must be compared as a whole.
  other.task_id = task + "-autre";
  park(other);
  EXPECT_TRUE(refuse_dependency_requests(task));
  EXPECT_TRUE(parked_packages().empty());
  EXPECT_EQ(pending_dependency_registry().list(other.task_id).size(), 1u);
  // The destructor clears just the fixture's own task, so this one is removed by hand.
  pending_dependency_registry().discard(other.task_id);
}

}  // namespace
}  // namespace mvd
