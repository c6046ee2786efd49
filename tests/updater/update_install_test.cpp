// The install through mvd-ipc against the update host stand-in: a scratch
// copy of /bin/true stands for the program, a copy of /bin/false signed at
// test time is the package. Then, in process, the rules that decide without
// a download: the signature text's form, the offer's version and the
// target's verdict.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/tasks/task_registry.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/sources/download_state.hpp"
#include "models/storage/migration_state.hpp"
#include "peers/update_endpoint.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/minisign_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/update_install.hpp"
#include "update_answers.hpp"

namespace mvd::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestPath = "/updates/mvd/beta/latest.json";
// The package is the program file itself, not an archive, so the installed file can be compared
// with the served bytes directly.
constexpr const char* kPackagePath = "/updates/mvd/beta/mirvalde-0.3.11";

// A successful install answers null. The id is the one that ask sends, and the whole line is
// compared.
const std::string kNull = R"({"id":1,"ok":true,"value":null})";

// Sorted because a directory iterator gives the entries in no fixed order, and the tests compare
// the list as a whole.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Host, data folder and program live in separate folders of one scratch directory, so a file left
// beside the program cannot be confused with a download or a record.
class UpdateInstall : public ::testing::Test {
 protected:
  // The data folder must be set before a tool starts, since the tool takes it from its
  // environment; the records that the tests read are then written in the scratch folder.
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.string());
    fs::create_directories(data);
    fs::create_directories(target.parent_path());
    put_old_program();
  }

  // Serves the first set-up as well as the rounds of the kill test, since fs::remove accepts a
  // file that is absent. The mode is set after the write, so the program is executable again each
  // time.
  void put_old_program() const {
    fs::remove(target);
    test::write_file(target, old_bytes);
    fs::permissions(target, fs::perms(0755));
  }

  // The package file served, and a manifest offering 0.3.11 whose signature
  // covers `signed_bytes` (the package itself unless given).
  void publish(const std::string& package, std::optional<std::string> signed_bytes = std::nullopt) const {
    // substr(1) is needed here: joining a path with an absolute one drops the left side, so root /
    // "/updates/x" would be "/updates/x", outside the scratch folder.
    test::write_file(root / std::string(kPackagePath).substr(1), package);
    // With other signed bytes the signature is genuine but belongs to another content, which is
    // how a row gets a package that does not match it.
    const std::string signature = test::minisign_sign(key, signed_bytes.value_or(package),
                                                      test::release_comment("0.3.11", update_platform()));
    json::Object entry{{"url", json::Value(peer->base_url() + kPackagePath)}, {"signature", json::Value(signature)}};
    json::Object platforms;
    platforms.set(update_platform(), json::Value(std::move(entry)));
    json::Object manifest{{"version", json::Value("0.3.11")}, {"platforms", json::Value(std::move(platforms))}};
    test::write_file(root / std::string(kManifestPath).substr(1), json::to_compact(json::Value(std::move(manifest))));
  }

  // The target option points the install at the scratch program.
  std::unique_ptr<test::LineProcess> tool() const {
    auto p = std::make_unique<test::LineProcess>(std::vector<std::string>{
        MVD_IPC_TOOL, "--updater-endpoint", peer->base_url() + kManifestPath, "--updater-pubkey", key.key_line(),
        "--update-target", target.string()});
    EXPECT_TRUE(p->running());
    return p;
  }
  // A tool whose check found the offer.
  std::unique_ptr<test::LineProcess> checked_tool() const {
    // The offer found by the check is held by this process, so the install must be asked of the
    // same tool and not of a new one.
    auto p = tool();
    EXPECT_EQ(ask(*p, "check_for_update"), R"({"id":1,"ok":true,"value":{"version":"0.3.11","currentVersion":"0.3.10"}})");
    return p;
  }
  // The arguments are pasted in as raw JSON. The default wait of a minute leaves room for the
  // download and the replacement.
  static std::string ask(test::LineProcess& p, const std::string& cmd, const std::string& args = "{}",
                         int timeout_ms = 60000) {
    return p.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", timeout_ms).value_or("<no answer>");
  }

  // A missing file reads as "<absent>", which is not JSON, so one column of expected text covers
  // both the record and its absence.
  std::string partial_state() const {
    return fs::exists(data / "update-partial.json") ? test::read_file(data / "update-partial.json") : "<absent>";
  }

  test::ScopedEnv env;
  test::TempDir dir;
  // The paths are built from dir and the peer from root, so these members must stay in this order.
  fs::path root = dir / "host";
  fs::path data = dir / "data";
  fs::path target = dir / "app/mirvalde";
  std::unique_ptr<test::ScriptedHttpPeer> peer = test::start_update_endpoint(root);
  test::MinisignKey key = test::make_minisign_key();
  // Two real programs of the running machine, so the package passes the comparison of its ELF
  // header with that of the target.
  std::string old_bytes = test::read_file("/bin/true");
  std::string new_bytes = test::read_file("/bin/false");
};

TEST_F(UpdateInstall, ReplacesTheProgramAndKeepsThePreviousOne) {
  // Where both commands are the same multi-call binary, a replaced program could not be told from
  // the old one, so the test stops here.
  ASSERT_NE(old_bytes, new_bytes);
  publish(new_bytes);
  // Leftovers of an earlier cut download, which a good one settles.
  test::write_file(data / "update-partial.json", R"({"status":"interrupted","version":"0.3.11"})");
  // Named for the version about to be installed. If the download were appended to these 4 bytes,
  // the program could not equal new_bytes below.
  test::write_file(data / "update-0.3.11.partial", "half");
  auto p = checked_tool();
  EXPECT_EQ(ask(*p, "install_pending_update"), kNull);

  EXPECT_EQ(test::read_file(target), new_bytes);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  EXPECT_EQ(test::read_file(target.parent_path() / "mirvalde.previous"), old_bytes);
  EXPECT_EQ(folder_names(target.parent_path()), (std::vector<std::string>{"mirvalde", "mirvalde.previous"}))
      << "no temporary file is left beside the program";
  // The record names the version left and the version installed, as whole text.
  EXPECT_EQ(test::read_file(data / "update-attempt.json"), R"({"from":"0.3.10","to":"0.3.11"})");
  EXPECT_FALSE(fs::exists(data / "update-partial.json"));
  EXPECT_FALSE(fs::exists(data / "update-0.3.11.partial"));
  EXPECT_EQ(ask(*p, "install_pending_update"), failed(kNothingPending)) << "the slot is emptied";
}

TEST_F(UpdateInstall, RefusalsLeaveTheProgramAsItWas) {
  std::string altered = new_bytes;
  // Flips one bit in the middle: the size and the ELF header stay as they were, so only the
  // signature can tell the difference.
  altered[altered.size() / 2] ^= 0x01;
  // The step named before runs between the check and the install. A reply pushed any earlier would
  // be taken by the manifest request instead of the package request.
  const struct {
    const char* name;
    std::function<void()> prepare;                  // before the tool starts
    std::function<void(test::LineProcess&)> before;  // after the check, before the install
    std::string answer;                              // whole answer, or its beginning with `prefix`
    bool prefix;
    std::string partial;                             // update-partial.json afterwards
  } rows[] = {
      {"a running task", [&] { publish(new_bytes); },
       [&](test::LineProcess& p) {
         EXPECT_NE(ask(p, "runtime_task_prepare", R"({"requestId":"r-1","taskId":"t-1"})").find("\"ok\":true"), std::string::npos);
       },
       failed(kInstallBusy), false, "<absent>"},
      {"a byte changed after signing", [&] {
         // The host serves the altered bytes under a signature of the unaltered ones.
         publish(altered, new_bytes);
         // Put there so that "<absent>" has a meaning in this row: a package that arrived whole
         // but fails its signature still clears the record of an earlier cut.
         test::write_file(data / "update-partial.json", R"({"status":"interrupted","version":"0.3.11"})");
       },
       nullptr, refused_signature(kPackageMismatch), false, "<absent>"},
      {"a body cut by the host", [&] { publish(new_bytes); },
       [&](test::LineProcess&) {
         test::PeerReply cut;
         cut.headers = {{"Content-Type", "application/octet-stream"}};
         cut.body = new_bytes;
         // The connection closes after a third of the body, which must count as an interruption
         // and leave a record naming the version.
         cut.close_after = new_bytes.size() / 3;
         peer->push(cut);
       },
       R"({"id":1,"ok":false,"error":)" + quoted(kDownloadInterrupted).substr(0, quoted(kDownloadInterrupted).size() - 1),
       true, R"({"status":"interrupted","version":"0.3.11"})"},
      {"a status other than 200", [&] { publish(new_bytes); },
       [&](test::LineProcess&) { peer->push(test::PeerReply::text("gone", 410)); },
       failed(std::string(kDownloadAnsweredStatus) + "410 Gone"), false,
       R"({"status":"interrupted","version":"0.3.11"})"},
      {"a shell script", [&] { publish("#!/bin/sh\nexit 0\n"); }, nullptr, failed(kUnexpectedPackage), false,
       "<absent>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The data folder is shared by the rows, so a record left by one would be read as the result
    // of the next.
    fs::remove(data / "update-partial.json");
    row.prepare();
    // A new tool for each row: the task started in the first row would otherwise keep the later
    // installs busy.
    auto p = checked_tool();
    if (row.before) row.before(*p);
    const std::string answer = ask(*p, "install_pending_update");
    // A prefix row ends before the closing quote of its error, because further text may follow the
    // fixed part.
    if (row.prefix) EXPECT_EQ(answer.substr(0, row.answer.size()), row.answer) << answer;
    else EXPECT_EQ(answer, row.answer);
    // The same four facts hold for each refusal: old bytes in place, nothing beside them, no
    // attempt recorded, and the row's own state of the partial record.
    EXPECT_EQ(test::read_file(target), old_bytes);
    EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"mirvalde"});
    EXPECT_FALSE(fs::exists(data / "update-attempt.json"));
    EXPECT_EQ(partial_state(), row.partial);
  }
}

TEST_F(UpdateInstall, ProceedsOnceTheTaskIsFinished) {
  publish(new_bytes);
  auto p = checked_tool();
  ASSERT_NE(ask(*p, "runtime_task_prepare", R"({"requestId":"r-1","taskId":"t-1"})").find("\"ok\":true"),
            std::string::npos);
  // Being refused as busy keeps the offer, so the install after the task's end succeeds without
  // another check.
  EXPECT_EQ(ask(*p, "install_pending_update"), failed(kInstallBusy));
  ASSERT_NE(ask(*p, "runtime_task_finish", R"({"requestId":"r-1"})").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(ask(*p, "install_pending_update"), kNull);
  EXPECT_EQ(test::read_file(target), new_bytes);
}

// Work that starts while the package downloads is seen before anything
// changes: no attempt record, the program untouched.
TEST_F(UpdateInstall, WorkStartedDuringTheDownloadRefusesBeforeAnyChange) {
  publish(new_bytes);
  auto p = checked_tool();
  test::PeerReply slow;
  slow.headers = {{"Content-Type", "application/octet-stream"}};
  slow.body = new_bytes;
  // The three seconds keep the package request open long enough to start a task while the install
  // is waiting.
  slow.delay = std::chrono::milliseconds(3000);
  peer->push(slow);
  // Counted after the check, so one more request can only be the package's. Waiting for it ensures
  // that the install has passed its first busy test before the task begins.
  const std::size_t before = peer->request_count();
  // Sent without waiting, under id 7, so that its answer cannot be taken for those of ask, which
  // use id 1.
  ASSERT_TRUE(p->send(R"({"id":7,"cmd":"install_pending_update"})"));
  ASSERT_TRUE(peer->wait_for_requests(before + 1, std::chrono::seconds(30)));
  ASSERT_NE(ask(*p, "runtime_task_prepare", R"({"requestId":"r-2","taskId":"t-2"})").find("\"ok\":true"),
            std::string::npos);
  // The task was answered during the delay, so the next line is the install's. It must be refused
  // although the package itself was good.
  EXPECT_EQ(p->read_line(60000).value_or("<no answer>"),
            R"({"id":7,"ok":false,"error":)" + quoted(kInstallBusy) + "}");
  EXPECT_EQ(test::read_file(target), old_bytes);
  EXPECT_FALSE(fs::exists(data / "update-attempt.json"));
}

TEST_F(UpdateInstall, OneInstallAtATime) {
  publish(new_bytes);
  auto p = checked_tool();
  // The silent reply holds the first install in its download for as long as the test needs.
  peer->push(test::PeerReply::silence());
  const std::size_t before = peer->request_count();
  ASSERT_TRUE(p->send(R"({"id":7,"cmd":"install_pending_update"})"));
  ASSERT_TRUE(peer->wait_for_requests(before + 1, std::chrono::seconds(30)));
  // Refused while the first is still waiting; the answer belongs to this second request, since the
  // stalled one has id 7.
  EXPECT_EQ(ask(*p, "install_pending_update"), failed(kInstallAlreadyRunning));
  EXPECT_EQ(test::read_file(target), old_bytes);
}

TEST_F(UpdateInstall, ToolWithoutTargetReplacesNothing) {
  publish(new_bytes);
  test::LineProcess p({MVD_IPC_TOOL, "--updater-endpoint", peer->base_url() + kManifestPath, "--updater-pubkey",
                       key.key_line()});
  // The check works without a target; only the install needs a program to replace.
  ASSERT_NE(ask(p, "check_for_update").find("0.3.11"), std::string::npos);
  EXPECT_EQ(ask(p, "install_pending_update"), failed(kNoProgramToReplace));
  EXPECT_FALSE(fs::exists(data / "update-attempt.json")) << "refused before the attempt is recorded";
}

// Killed at any moment of a large install, the program file is the old one
// or the new one, whole.
TEST_F(UpdateInstall, AKilledInstallLeavesOneWholeProgram) {
  std::string big = new_bytes;
  // Zeros bring the file to 67108864 bytes. The ELF header at its start is kept, so the package is
  // still accepted, and the size stretches the download and the writing in which a kill can fall.
  big.resize(64u << 20, '\0');
  publish(big);
  std::mt19937 random(std::random_device{}());
  // A kill near 0 ms may fall before the download and a late one after the replacement; both
  // outcomes are allowed, a mixture is not.
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // A round that finished would leave the large program behind, so each one starts again from
    // the old.
    put_old_program();
    auto p = checked_tool();
    ASSERT_TRUE(p->send(R"({"id":3,"cmd":"install_pending_update"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    ::kill(p->pid(), SIGKILL);
    // The file is read after the process has ended, so it can no longer change between the kill
    // and the comparison.
    p->wait_exit(10000);
    const std::string now = test::read_file(target);
    // A partly written program equals neither content. The message gives the size, because
    // printing 64 MiB would bury the failure.
    EXPECT_TRUE(now == old_bytes || now == big) << "a program of " << now.size() << " bytes";
  }
}

TEST(UpdateInstallRules, SignatureTextForm) {
  const std::string signed_text = "untrusted comment: signature from minisign secret key\nRUQ...\n";
  // The text may come raw or as base64, and the word INVALID in capitals refuses it in both forms.
  // "untrusted: comment" has a colon and a space, which base64 does not use, and the bytes ff and
  // fe never occur in UTF-8.
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"empty", "", false},
      {"blank", " \n\t", false},
      {"the raw text", signed_text, true},
      {"the raw text in spaces", "  " + signed_text + "  ", true},
      {"INVALID in the raw text", "untrusted comment: signature from INVALID key\n", false},
      {"base64 of the text", test::base64_encode(signed_text), true},
      {"INVALID in the decoded text", test::base64_encode("untrusted comment: signature from key\nINVALID\n"), false},
      {"lower-case invalid is only a word", "untrusted comment: signature from an invalid-looking name", true},
      {"base64 of something else", test::base64_encode("trusted comment: timestamp"), false},
      {"not base64", "untrusted: comment", false},
      {"base64 of bytes that are not UTF-8", test::base64_encode("untrusted comment: signature from \xff\xfe"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(signature_text_ok(row.text), row.ok) << row.name;
}

TEST(UpdateInstallRules, OfferMustBeNewerAndPending) {
  PendingUpdate pending;
  // An empty slot is refused first, so nothing else has to be set up for this answer.
  EXPECT_EQ(install_pending_update(pending, {}).message(), kNothingPending);
  // 0.3.9 would sort after 0.3.10 as text, but by number 9 is below 10. A version that cannot be
  // read, on either side, also counts as not newer: 0.4.0 over 0.3.x is refused.
  const struct {
    const char* version;
    const char* current;
  } rows[] = {{"0.3.10", "0.3.10"}, {"0.3.9", "0.3.10"}, {"0.3.1a", "0.3.10"}, {"0.4.0", "0.3.x"}};
  for (const auto& row : rows) {
    AvailableUpdate update;
    update.version = row.version;
    update.current_version = row.current;
    // A well-formed signature text, so that the refusal in the loop can only come from the
    // versions.
    update.signature = "untrusted comment: signature from minisign secret key";
    // An address that is never asked: the versions are judged before any download.
    update.download_url = "http://127.0.0.1:9/never";
    pending.update = update;
    EXPECT_EQ(install_pending_update(pending, {}).message(), kOfferNotNewer) << row.version << " over " << row.current;
    EXPECT_TRUE(pending.update.has_value()) << "a refusal keeps the offer";
  }
  // The slot still holds 0.4.0 over 0.3.x, which was just refused as not newer. The different
  // answer now shows that the signature text is judged before the versions.
  pending.update->signature = test::base64_encode("untrusted comment: signature from INVALID");
  EXPECT_EQ(install_pending_update(pending, {}).message(), kBadSignatureText);
}

// Each source of the busy guard, set through its own module, refuses the
// install, and the guard passes again once it is over.
TEST(UpdateInstallRules, BusyGuardReadsEverySource) {
  // The sources are state of the whole process, so the test first makes sure that none is left set
  // by another.
  ASSERT_TRUE(ensure_update_idle().ok());
  const struct {
    const char* name;
    // Starting a source gives back the function that ends it, so whatever the source must keep
    // alive travels inside that function.
    std::function<std::function<void()>()> begin;  // returns the end
  } rows[] = {
      {"a running task",
       [] {
         (void)runtime_task_prepare("busy-guard", "t");
         return [] { (void)runtime_task_finish("busy-guard"); };
       }},
      {"a calibration stage",
       [] {
         // As a real run: its guard held while it is in a stage.
         auto run = std::make_shared<std::optional<CalibrationGuard>>(CalibrationGuard::try_take());
         set_calibration_phase("prep");
         // The guard is held through a shared pointer because std::function needs a callable that
         // can be copied. The stage is cleared first and the guard released after it.
         return [run] {
           set_calibration_phase("");
           run->reset();
         };
       }},
      {"a model download",
       [] {
         models::download_running().store(true);
         return [] { models::download_running().store(false); };
       }},
      {"a storage move",
       [] {
         auto scope = std::make_shared<models::StorageMoveScope>();
         // The returned function owns the last reference, so the move lasts until it is called;
         // mutable lets it reset its captured pointer.
         return [scope]() mutable { scope.reset(); };
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto end = row.begin();
    EXPECT_EQ(ensure_update_idle().message(), kInstallBusy);
    // Ended before the next row, which would otherwise find the guard busy for this row's reason.
    end();
    EXPECT_TRUE(ensure_update_idle().ok());
  }
}

TEST(UpdateInstallRules, TargetVerdict) {
  const std::string elf = test::read_file("/bin/true");
  std::string other_machine = elf;
  // Byte 18 is in the machine field of the ELF header. The exclusive or with 0x7f changes it
  // whatever its value, so the test does not depend on the machine that runs it.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x7f);
  std::string other_class = elf;
  // Byte 4 of an ELF file is its class, 1 for 32 bits and 2 for 64, so this swaps one for the
  // other.
  other_class[4] = other_class[4] == 2 ? 1 : 2;
  const std::string managed(kOwnedByPackageManager);
  // The facts are path, owner, whether the folder can be written, and the target's bytes. They are
  // given by hand, so the paths need not exist. A system folder is the package manager's even if
  // dpkg does not know the file, while /usr/local and a home folder are not.
  const struct {
    const char* name;
    InstallTargetFacts facts;
    std::string package;
    std::optional<std::string> verdict;
  } rows[] = {
      {"owned by a package", {"/opt/mirvalde/mirvalde", PackageOwner::Owned, true, elf}, elf, managed},
      {"/usr/bin without dpkg", {"/usr/bin/x", PackageOwner::NoPackageTool, true, elf}, elf, managed},
      {"/usr/bin that dpkg does not know", {"/usr/bin/x", PackageOwner::NotOwned, true, elf}, elf, managed},
      {"/usr/lib that dpkg does not know", {"/usr/lib/mirvalde/mirvalde", PackageOwner::NotOwned, true, elf}, elf,
       managed},
      {"/bin, the merged name of /usr/bin", {"/bin/x", PackageOwner::NotOwned, true, elf}, elf, managed},
      {"/usr/local/bin that dpkg does not know", {"/usr/local/bin/x", PackageOwner::NotOwned, true, elf}, elf,
       std::nullopt},
      {"/usr/local/bin without dpkg", {"/usr/local/bin/x", PackageOwner::NoPackageTool, true, elf}, elf, std::nullopt},
      {"a home folder", {"/home/u/mirvalde/mirvalde", PackageOwner::NotOwned, true, elf}, elf, std::nullopt},
      {"a folder that cannot be written", {"/home/u/m/mirvalde", PackageOwner::NotOwned, false, elf}, elf,
       std::string(kFolderNotWritable)},
      {"an ELF of another machine", {"/home/u/m/mirvalde", PackageOwner::NotOwned, true, elf}, other_machine,
       std::string(kUnexpectedPackage)},
      {"an ELF of another class", {"/home/u/m/mirvalde", PackageOwner::NotOwned, true, elf}, other_class,
       std::string(kUnexpectedPackage)},
      {"a script", {"/home/u/m/mirvalde", PackageOwner::NotOwned, true, elf}, "#!/bin/sh\n", std::string(kUnexpectedPackage)},
      {"a target that is no ELF", {"/home/u/m/mirvalde", PackageOwner::NotOwned, true, "#!/bin/sh\n"}, elf,
       std::string(kUnexpectedPackage)},
  };
  for (const auto& row : rows) EXPECT_EQ(install_target_verdict(row.facts, row.package), row.verdict) << row.name;

  // What is observed of a real scratch program: not a package's, writable.
  test::TempDir dir;
  test::write_file(dir / "mirvalde", elf);
  const auto facts = observe_install_target(dir / "mirvalde");
  // Not compared with NotOwned, because a machine without dpkg reports that there is no package
  // tool.
  EXPECT_NE(facts.owner, PackageOwner::Owned);
  EXPECT_TRUE(facts.folder_writable);
  EXPECT_EQ(install_target_verdict(facts, elf), std::nullopt);
  // Asked only where dpkg and its file list for coreutils are present, since the answer depends on
  // both.
  if (fs::exists("/usr/bin/dpkg-query") && fs::exists("/var/lib/dpkg/info/coreutils.list")) {
    EXPECT_EQ(observe_install_target("/bin/true").owner, PackageOwner::Owned);
    // The canonical name on a merged /usr, which the package does not list.
    EXPECT_EQ(observe_install_target("/usr/bin/true").owner, PackageOwner::Owned);
    EXPECT_EQ(package_owner_of(dir / "mirvalde"), PackageOwner::NotOwned);
  }
}

// A target set by its text through a linked folder is judged by the file it
// names: a system program reached that way is the package manager's.
TEST(UpdateInstallRules, ASetTargetIsJudgedByItsRealName) {
  if (!fs::exists("/usr/bin/dpkg-query") || !fs::exists("/var/lib/dpkg/info/coreutils.list")) GTEST_SKIP();
  test::TempDir dir;
  fs::create_directory_symlink("/usr/bin", dir / "tools");
  set_update_install_target(dir / "tools" / "true");
  const auto target = update_install_target();
  // Cleared before the first assertion that could leave the test, so a failure does not pass this
  // target on to later tests.
  set_update_install_target(std::nullopt);
  ASSERT_TRUE(target);
  // The link is resolved when the target is set or read: dir/tools/true becomes the real file, and
  // the verdict sees a system path instead of a scratch one.
  EXPECT_EQ(*target, fs::canonical("/usr/bin/true"));
  EXPECT_EQ(install_target_verdict(observe_install_target(*target), test::read_file("/bin/true")),
            std::string(kOwnedByPackageManager));
}

// The alias works both ways, /bin/true to /usr/bin/true and back, but only for the system folders
// directly under the root or /usr. A relative path, one with "..", or /usr alone has none.
TEST(UpdateInstallRules, MergedUsrAliases) {
  const struct {
    const char* path;
    std::optional<fs::path> alias;
  } rows[] = {
      {"/usr/bin/true", "/bin/true"},
      {"/bin/true", "/usr/bin/true"},
      {"/usr/sbin/x", "/sbin/x"},
      {"/lib64/a/b.so", "/usr/lib64/a/b.so"},
      {"/usr/lib/mirvalde/mirvalde", "/lib/mirvalde/mirvalde"},
      {"/usr/local/bin/x", std::nullopt},
      {"/usr/share/x", std::nullopt},
      {"/opt/bin/x", std::nullopt},
      {"/usr", std::nullopt},
      {"/usr/bin/../../etc/x", std::nullopt},
      {"bin/x", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(merged_usr_alias(row.path), row.alias) << row.path;
}

TEST(UpdateInstallRules, ReplaceFailsWithoutTouchingTheTarget) {
  test::TempDir dir;
  // rfind with position 0 can match only at the start, so this tests that the message begins with
  // the fixed text; the system's reason may follow it.
  EXPECT_EQ(replace_program(dir / "absent", "x").message().rfind(kInstallImpossible, 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  // The temporary name beside the program is taken: nothing is replaced.
  test::write_file(dir / "app/mirvalde", "old");
  // The name contains this process's id, as the one replace_program uses does. A directory of that
  // name makes the creation of the temporary file fail with "File exists".
  fs::create_directory(dir / ("app/.mirvalde." + std::to_string(::getpid()) + ".update"));
  const auto r = replace_program(dir / "app/mirvalde", "new");
  EXPECT_EQ(r.message(), std::string(kInstallImpossible) + "File exists");
  EXPECT_EQ(test::read_file(dir / "app/mirvalde"), "old");
  // Nor may a failed replacement leave a copy of the program under the previous name.
  EXPECT_FALSE(fs::exists(dir / "app/mirvalde.previous"));
}

}  // namespace
}  // namespace mvd::updater
