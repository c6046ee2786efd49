// The download task and its commands against the hub stand-in, with real
// files in a temporary store: every phase seen through the progress seam,
// the requests as the stand-in recorded them, the .part and its marker on
// disk after each ending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/network_failure_texts.hpp"
#include "ipc/run_time.hpp"
#include "models/sources/download_commands.hpp"
#include "models/sources/download_disk_check.hpp"
#include "models/sources/download_plan.hpp"
#include "models/sources/download_state.hpp"
#include "models/sources/download_state_reset.hpp"
#include "models/sources/download_transfer.hpp"
#include "models/storage/store_index.hpp"
#include "peers/hub_peer.hpp"
#include "platform/disk_space.hpp"
#include "records/codec/codec.hpp"
#include "records/sha256.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::DownloadStatus;

constexpr const char* kRepo = "owner/repo";
// The file lies in a subfolder, so an installation has to create folders below the repository's
// too.
constexpr const char* kFile = "sub/model.gguf";

// The same size and seed give the same bytes on each run, and another seed gives another file of
// the same length. The content does not repeat at short distances, so a body resumed at the wrong
// offset does not match by chance.
std::string model_bytes(std::size_t size, unsigned seed = 7) {
  std::string bytes = "GGUF";
  bytes.reserve(size);
  std::uint32_t x = seed;
  while (bytes.size() < size) {
    // The 32-bit product wraps, which is defined for unsigned numbers. The top byte is taken
    // because the low bits of such a generator repeat after a short cycle.
    x = x * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(x >> 24));
  }
  // Cuts the four letters when fewer bytes are asked for: size 0 gives an empty file, which the
  // empty body test relies on.
  bytes.resize(size);
  return bytes;
}

// Each test runs the real commands and the real task against its own hub, store and data folder.
// The state, the seams and the disk reader belong to the whole process, so the constructor and
// destructor set and clear them around each test.
class DownloadTransfer : public ::testing::Test {
 protected:
  DownloadTransfer() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    // The members are already built when this body runs, so the hub has its port by now and its
    // URL can be put in the environment.
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .set("MVD_MODEL_STORE", (dir / "store").string())
        .set("MVD_HF_HUB_URL", hub.base_url())
        .unset("MVD_MODEL_COMPANIONS_FILE");
    fs::create_directories(dir / "repo" / "sub");
    hub.add_repo({kRepo, dir / "repo"});
    test::reset_download_state();
    install_seams({});
  }
  ~DownloadTransfer() override {
    // Must come first: a task still running would call on_progress, which uses this fixture, and
    // read the seams and the state that the next lines clear.
    run_time.shutdown();
    models::set_download_seams({});
    platform::set_disk_free_reader({});
    test::reset_download_state();
  }

  // Replaces any on_progress in the given seams with the recorder, so a test that installs its own
  // seams still gets its phases recorded. It is called on the task's side while the test reads,
  // hence the lock.
  void install_seams(models::DownloadSeams seams) {
    seams.on_progress = [this](std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t>) {
      std::lock_guard lock(mutex);
      // Repeats in a row collapse into one entry, so a body published in many pieces gives a
      // single "downloading". A phase that returned after another would be listed again.
      if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
      last_completed[std::string(phase)].push_back(completed);
    };
    models::set_download_seams(std::move(seams));
  }

  // Also sets `source`, from which plant_partial works out the hub's tag. Serving a second file
  // therefore changes what a planted partial claims to come from.
  std::string serve(std::size_t size, const std::string& name = kFile) {
    source = model_bytes(size);
    test::write_file(dir / "repo" / name, source);
    return source;
  }

  fs::path target() const { return dir / "store" / "owner" / "repo" / "sub" / "model.gguf"; }
  fs::path part() const {
    // The path comes from the program's own functions, so the tests depend on the cache's naming
    // only where they check it on purpose.
    auto plan = models::download_plan(hub.base_url(), kRepo, kFile);
    return models::download_paths(*plan)->part;
  }
  fs::path marker() const { return models::part_marker_path(part()); }
  // A partial of the served file as a download of it would leave it: its
  // first bytes and the record of where they came from (the hub's tag).
  void plant_partial(std::string_view bytes, std::optional<models::PartSource> record = std::nullopt) const {
    fs::create_directories(part().parent_path());
    test::write_file(part(), std::string(bytes));
    // By default the record carries the tag the hub would give for the file served last, its
    // digest in quotes, so serve() has to come first. Passing no record means this default, not a
    // partial without a record.
    models::write_part_source(part(), record.value_or(models::PartSource{kRepo, kFile, "\"" + sha256_hex(source) + "\""}));
  }

  // Polls the idle guard instead of waiting for an event, and gives up with false after the bound,
  // so a stuck download fails a test instead of hanging it.
  bool wait_idle(std::chrono::milliseconds bound = 15s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!models::model_download_idle()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Looks every 5 ms, so a phase that passes quickly can be missed. Use it for phases that
  // something holds in place, such as a stalled body.
  bool wait_phase(std::string_view phase, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (models::model_download_status().phase != phase) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // One whole download: the records of the run before are cleared, the start must be accepted, and
  // the status at the end is returned. Failures of the task itself are left to the caller. The
  // checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
  DownloadStatus run(const std::string& repo = kRepo, const std::string& file = kFile) {
    {
      // The lock is released before the start, because on_progress takes the same mutex.
      std::lock_guard lock(mutex);
      phases.clear();
      last_completed.clear();
    }
    auto started = models::model_download_start(run_time, repo, file);
    EXPECT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(wait_idle());
    return models::model_download_status();
  }
  std::vector<std::string> seen_phases() {
    std::lock_guard lock(mutex);
    return phases;
  }
  // "hub HEAD /…", "cdn GET /…" with the Range when there was one.
  std::vector<std::string> requests() const {
    // Holds everything since the hub was made, over all runs of the test. Tests note the count
    // before a run and cut that many entries off the front.
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) {
      std::string line = r.server + " " + r.request.method;
      if (auto range = r.request.header("Range")) line += " " + *range;
      out.push_back(line);
    }
    return out;
  }
  // Read from disk on each call, so it shows what the store really recorded.
  std::vector<models::StoredModel> index() const { return models::load_store_index(dir / "store").models; }

  test::ScopedEnv env;
  test::TempDir dir;
  test::HubPeer hub;
  // The members below it are destroyed before it, and on_progress uses them. That is why the
  // destructor calls shutdown itself and does not leave it to this member's own end.
  RunTime run_time{RunTimeOptions{2, 4}};
  std::string source;
  std::mutex mutex;
  std::vector<std::string> phases;
  std::map<std::string, std::vector<std::uint64_t>> last_completed;
};

TEST(DownloadHeaders, NumbersRangesAndTags) {
  net::HttpResponse r;
  // "d" is 2^64, one more than 64 bits hold. It has to be refused, not wrapped to 0, which would
  // read as an empty file.
  r.headers = {{"a", " +42 "}, {"b", "-1"}, {"c", "12x"}, {"d", "18446744073709551616"}, {"e", "+"}, {"f", "7"}};
  // The header name matches in any case. Spaces around the number and one leading plus are
  // accepted.
  EXPECT_EQ(models::header_u64(r, "A"), 42u);
  for (const char* bad : {"b", "c", "d", "e", "missing"}) EXPECT_FALSE(models::header_u64(r, bad)) << bad;
  EXPECT_EQ(models::header_u64(r, "f"), 7u);

  using Range = std::pair<std::uint64_t, std::uint64_t>;
  // The pair is the first byte and the total, so 10-99/100 gives (10, 100). The last byte is not
  // part of the result and may even be absent, as in the next line.
  EXPECT_EQ(models::parse_content_range(" bytes 10-99/100 "), Range(10, 100));
  EXPECT_EQ(models::parse_content_range("bytes +0-/0"), Range(0, 0));
  // Refused are an unknown total, an unknown or incomplete range, the "=" of a request header, a
  // missing total and a missing first byte. A resume has to know both numbers to be sure that the
  // bytes fit behind its partial.
  for (const char* bad : {"bytes 10-99/*", "bytes */100", "bytes 10/100", "bytes=10-99/100", "bytes 10-99", "bytes -5/9"})
    EXPECT_FALSE(models::parse_content_range(bad)) << bad;

  const std::string digest(64, 'a');
  // Capital letters come out in lower case, so that a tag compares equal to a digest computed
  // here.
  EXPECT_EQ(models::etag_sha256("\"" + std::string(64, 'A') + "\""), digest);
  EXPECT_EQ(models::etag_sha256(" \" " + digest + " \" "), digest);
  // A weak tag does not promise identical bytes, so it gives no digest. Nor does any text that is
  // not exactly 64 hex digits.
  for (const std::string& bad : {"W/\"" + digest + "\"", std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                                 std::string("\"\"")})
    EXPECT_FALSE(models::etag_sha256(bad)) << bad;
}

TEST(DownloadMarker, HoldsOnlyTheCompleteSize) {
  test::TempDir dir;
  const fs::path part = dir / "m.gguf.part";
  // The marker says that the .part is complete, so it is written only when both sizes are equal
  // and not zero: 10 and 11 write nothing, and neither do 0 and 0.
  models::write_part_marker(part, 10, 11);
  EXPECT_FALSE(fs::exists(models::part_marker_path(part)));
  models::write_part_marker(part, 0, 0);
  EXPECT_FALSE(fs::exists(models::part_marker_path(part)));
  models::write_part_marker(part, 10, 10);
  EXPECT_EQ(test::read_file(models::part_marker_path(part)), "10");
  EXPECT_TRUE(models::part_marker_matches(part, 10));
  EXPECT_FALSE(models::part_marker_matches(part, 11));
  EXPECT_FALSE(models::part_marker_matches(part, 0));
  // Read with the same tolerance as a header number: a space, a plus sign and the line end do not
  // matter.
  test::write_file(models::part_marker_path(part), " +10\n");
  EXPECT_TRUE(models::part_marker_matches(part, 10));
  models::remove_part_marker(part);
  // The second call finds nothing to remove and must pass quietly, since cleaning up may come
  // after a download that never had a marker.
  models::remove_part_marker(part);
  EXPECT_FALSE(models::part_marker_matches(part, 10));
}

TEST_F(DownloadTransfer, HappyPathsInstallIndexAndCleanUp) {
  struct Row {
    std::size_t size;
    bool etag;
  };
  // A small and a larger file, the larger one also without the hub's digest. Without a digest the
  // download still succeeds, but the index entry then has no sha256.
  for (const Row row : {Row{64 * 1024, true}, Row{3 * 1024 * 1024, true}, Row{3 * 1024 * 1024, false}}) {
    SCOPED_TRACE(std::to_string(row.size) + (row.etag ? " with etag" : " without etag"));
    // The copy installed by the row before would otherwise be reused, and no body would be
    // fetched.
    fs::remove_all(dir / "store");
    hub.clear_faults();
    if (!row.etag) ASSERT_TRUE(hub.apply_line(std::string("no-linked-etag ") + kRepo + "/" + kFile));
    const std::string bytes = serve(row.size);
    const std::size_t before = hub.requests().size();
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "available") << end.detail;
    EXPECT_EQ(end.detail, "");
    EXPECT_EQ(end.completed, row.size);
    const auto phases = seen_phases();
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "installing"}));
    EXPECT_EQ(test::read_file(target()), bytes);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(marker()));
    const auto entries = index();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "owner/repo/sub/model.gguf");
    EXPECT_EQ(entries[0].bytes, row.size);
    EXPECT_EQ(entries[0].sha256, row.etag ? std::optional(sha256_hex(bytes)) : std::nullopt);
    auto all = requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    // The full path of a fresh download: the HEAD asks for size and digest, the GET on the hub is
    // answered by a redirect, and the CDN gives the body.
    EXPECT_EQ(all, (std::vector<std::string>{"hub HEAD", "hub GET", "cdn GET"}));
  }
}

TEST_F(DownloadTransfer, DigestRows) {
  const std::string target_key = std::string(kRepo) + "/" + kFile;
  const std::string bytes = serve(100 * 1024);
  // One byte is changed on the way, so the size is right and only the digest can tell.
  ASSERT_TRUE(hub.apply_line("flip-byte " + target_key + " 5000"));
  DownloadStatus end = run();
  EXPECT_EQ(end.phase, "failed");
  EXPECT_EQ(end.detail, "Vérification du fichier : l’empreinte ne correspond pas.");
  EXPECT_EQ(end.code, "hf.fail.hash");
  EXPECT_EQ(fs::file_size(part()), bytes.size()) << "the .part stays";
  // With a marker the next run would only verify the same bad bytes again and fail each time.
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(index().empty());
  EXPECT_FALSE(fs::exists(target()));

  // The file is then fetched anew: the complete .part meets a 416.
  hub.clear_faults();
  const std::size_t before = hub.requests().size();
  end = run();
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(test::read_file(target()), bytes);
  auto all = requests();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
  // The .part already holds all 102,400 bytes (100 × 1,024), so the resume asks for a range that
  // starts at the end of the file. After the refusal, the file is asked for again without a Range
  // and from byte 0.
  EXPECT_EQ(all, (std::vector<std::string>{"hub HEAD", "hub GET bytes=102400-", "cdn GET bytes=102400-", "hub GET",
                                           "cdn GET"}));

  struct Row {
    const char* fault;
    std::optional<std::string> stored;
  };
  // A weak tag is no digest, so nothing is checked and none is stored. A tag in capitals is one,
  // and is stored in lower case.
  for (const Row& row : {Row{"weak-etag", std::nullopt}, Row{"upper-etag", sha256_hex(bytes)}}) {
    SCOPED_TRACE(row.fault);
    fs::remove_all(dir / "store");
    hub.clear_faults();
    ASSERT_TRUE(hub.apply_line(std::string(row.fault) + " " + target_key));
    end = run();
    EXPECT_EQ(end.phase, "available") << end.detail;
    ASSERT_EQ(index().size(), 1u);
    EXPECT_EQ(index()[0].sha256, row.stored);
  }
}

TEST_F(DownloadTransfer, ResumeRows) {
  const std::string target_key = std::string(kRepo) + "/" + kFile;
  const std::size_t size = 256 * 1024;
  const std::size_t n = 100000;
  struct Row {
    const char* fault;  // none: the 206 is accepted
    bool accepted;
  };
  // In the three fault rows the answer to the Range does not fit the partial: the range is
  // ignored, starts elsewhere or gives no total. Appending such a body would corrupt the file, so
  // it is dropped and the whole file is fetched without a Range.
  for (const Row row : {Row{nullptr, true}, Row{"range-ignored", false}, Row{"range-shift", false},
                        Row{"star-total", false}}) {
    SCOPED_TRACE(row.fault ? row.fault : "accepted");
    fs::remove_all(dir / "store");
    // Removes what the row before left in the cache. The partial is planted after serve(), because
    // its record needs the tag of the file served now.
    fs::remove_all(dir / "data");
    hub.clear_faults();
    if (row.fault) ASSERT_TRUE(hub.apply_line(std::string(row.fault) + " " + target_key));
    const std::string bytes = serve(size);
    plant_partial(bytes.substr(0, n));
    const std::size_t before = hub.requests().size();
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "available") << end.detail;
    EXPECT_EQ(test::read_file(target()), bytes);
    EXPECT_EQ(index().at(0).sha256, sha256_hex(bytes));
    auto all = requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string range = "bytes=" + std::to_string(n) + "-";
    if (row.accepted) {
      EXPECT_EQ(all, (std::vector<std::string>{"hub HEAD", "hub GET " + range, "cdn GET " + range}));
      EXPECT_EQ(seen_phases(), (std::vector<std::string>{"resuming", "verifying", "installing"}));
      std::lock_guard lock(mutex);
      // The first figure published is already 100,000, so the kept bytes count as done and 162,144
      // of the 262,144 are left to fetch.
      EXPECT_EQ(last_completed["resuming"].front(), n) << "only size - N bytes came";
    } else {
      EXPECT_EQ(all, (std::vector<std::string>{"hub HEAD", "hub GET " + range, "cdn GET " + range, "hub GET",
                                               "cdn GET"}));
      // The phase follows what really happens: a resume that was turned down is shown as
      // "downloading" and counts from 0.
      EXPECT_EQ(seen_phases(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
      std::lock_guard lock(mutex);
      EXPECT_EQ(last_completed["downloading"].front(), 0u);
    }
  }
}

TEST_F(DownloadTransfer, ACompletePartWithItsMarkerIsOnlyVerified) {
  const std::string bytes = serve(50000);
  plant_partial(bytes);
  // The marker holds the size of the .part, which is what lets the task skip the transfer.
  test::write_file(marker(), std::to_string(bytes.size()));
  const std::size_t before = hub.requests().size();
  auto started = models::model_download_start(run_time, kRepo, kFile);
  ASSERT_TRUE(started.ok());
  // The answer to the start already counts the bytes of the .part.
  EXPECT_EQ(started->completed, bytes.size());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(models::model_download_status().phase, "available");
  // There is no "downloading" or "resuming" phase, but the digest is still checked: the marker
  // vouches for the size, not for the content.
  EXPECT_EQ(seen_phases(), (std::vector<std::string>{"verifying", "installing"}));
  EXPECT_EQ(requests().size() - before, 1u) << "only the HEAD";
  EXPECT_EQ(test::read_file(target()), bytes);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DownloadTransfer, AnInstalledCopyIsReusedWithoutALinkedSize) {
  // The probe's 302 then carries only the length of its own small body,
  // which says nothing of the file.
  const std::string bytes = serve(30000);
  ASSERT_TRUE(hub.apply_line(std::string("no-linked-size ") + kRepo + "/" + kFile));
  fs::create_directories(target().parent_path());
  // The file is put in place without an index entry, so it is not known as stored. The hub still
  // gives the digest, and that is enough to recognise the copy.
  test::write_file(target(), bytes);
  const std::size_t before = hub.requests().size();
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(requests().size() - before, 1u) << "only the HEAD";
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].bytes, bytes.size());
}

TEST_F(DownloadTransfer, DiskRows) {
  const std::size_t size = 64 * 1024;
  serve(size);
  const std::uint64_t need = size + models::kDownloadDiskMargin;
  struct Row {
    std::optional<std::uint64_t> free;
    std::string phase;
  };
  // Exactly the file plus the margin is enough, and one byte less is not. A space that cannot be
  // read does not stop the download; the answer to the start only carries a warning.
  for (const Row& row : {Row{need, "available"}, Row{need - 1, "failed"}, Row{std::nullopt, "available"}}) {
    SCOPED_TRACE(row.phase);
    fs::remove_all(dir / "store");
    // The reader keeps its own copy of the figure, as it may be called from the task.
    platform::set_disk_free_reader([free = row.free](const fs::path&) { return free; });
    auto started = models::model_download_start(run_time, kRepo, kFile);
    ASSERT_TRUE(started.ok());
    if (!row.free) {
      EXPECT_NE(started->detail.find("L'espace disque disponible n'a pas pu être lu."), std::string::npos)
          << started->detail;
    }
    ASSERT_TRUE(wait_idle());
    const auto end = models::model_download_status();
    EXPECT_EQ(end.phase, row.phase) << end.detail;
    // The start itself succeeded in this row too: too little space is reported through the status,
    // and not as an error of the command.
    if (row.phase == "failed") EXPECT_EQ(end.detail, "Espace disque insuffisant.");
    EXPECT_EQ(end.code, row.phase == "failed" ? "hf.disk" : "");
  }
}

TEST_F(DownloadTransfer, CancelDuringABodyKeepsThePartForAResume) {
  const std::string target_key = std::string(kRepo) + "/" + kFile;
  const std::string bytes = serve(200000);
  ASSERT_TRUE(hub.apply_line("stall-after " + target_key + " 70000"));
  // With no pause between two publishes, each piece is reported, so the wait below can see the
  // exact figure of 70,000. Otherwise the last piece before the stall might go unreported.
  install_seams({.publish_every = 0ms});
  auto started = models::model_download_start(run_time, kRepo, kFile);
  ASSERT_TRUE(started.ok());
  // The cancel comes once the 70000 bytes before the stall have all come.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    // Creates an empty list when the phase has not been seen yet, which is why the emptiness check
    // comes before back().
    const auto& seen = last_completed["downloading"];
    return !seen.empty() && seen.back() == 70000u;
  }, 30s));
  const auto asked = std::chrono::steady_clock::now();
  // The command answers "cancelled" at once, while the task may still be closing the transfer.
  // Only the wait for idle tells that the .part is final.
  EXPECT_EQ(models::model_download_cancel().phase, "cancelled");
  ASSERT_TRUE(wait_idle(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the cancel waited for the stalled body";
  EXPECT_EQ(models::model_download_status().phase, "cancelled");
  EXPECT_EQ(fs::file_size(part()), 70000u);
  EXPECT_EQ(models::model_download_cancel().phase, "cancelled") << "a second cancel changes nothing";

  hub.clear_faults();
  // The 70,000 bytes and their record are still there, so the second run goes on from them.
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(test::read_file(target()), bytes);
  EXPECT_EQ(seen_phases().front(), "resuming");
}

TEST_F(DownloadTransfer, CancelDuringInstallationStillInstalls) {
  const std::string bytes = serve(40000);
  std::mutex m;
  std::condition_variable cv;
  // `installing` tells the test that the rename has been reached, and `release` tells the hook to
  // go on. Both are guarded by m.
  bool installing = false, release = false;
  models::InstallSeams install;
  // Stops the task in the middle of its installation, then makes the real rename. The wait is
  // limited to 5 s, so a test that fails early does not leave the task stuck here.
  install.rename_into = [&](const char* source, int folder, const char* name) {
    std::unique_lock lock(m);
    installing = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return release; });
    return ::renameat(AT_FDCWD, source, folder, name);
  };
  models::DownloadSeams seams;
  // The seam holds a pointer to a local, and the hook captures locals by reference, so the task
  // has to be over before this function returns; the wait for idle below sees to that.
  seams.install = &install;
  install_seams(seams);
  ASSERT_TRUE(models::model_download_start(run_time, kRepo, kFile).ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return installing; }));
  }
  EXPECT_EQ(models::model_download_cancel().phase, "cancelled");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_idle());
  // A cancel this late is too late to undo: the file is installed and indexed like any other, and
  // only the status keeps the user's cancel.
  EXPECT_EQ(models::model_download_status().phase, "cancelled");
  EXPECT_EQ(test::read_file(target()), bytes);
  EXPECT_EQ(index().size(), 1u);
}

TEST_F(DownloadTransfer, FailureRows) {
  const std::string key = std::string(kRepo) + "/" + kFile;
  serve(30000);
  test::ScriptedHttpPeer elsewhere;
  struct Row {
    std::string fault;
    std::string detail;
    std::string code;
  };
  // The program's own texts of refused answers, as it installs them at start.
  install_network_failure_texts();
  // The texts are installed for the whole process. Removing them in a destructor also covers the
  // case where an ASSERT leaves the test early.
  struct Uninstall {
    ~Uninstall() { net::install_http_failure_texts({}); }
  } uninstall;
  const std::string refused = "127.0.0.1 a refusé la demande.\nDétails techniques : HTTP ";
  const std::vector<Row> rows = {
      {"resolve-status " + key + " 404 nope", refused + "404 Not Found", "net.status"},
      {"resolve-status " + key + " 503 busy", refused + "503 Service Unavailable", "net.status"},
      {"file-status " + key + " 404 gone", refused + "404 Not Found", "net.status"},
      {"file-status " + key + " 503 busy", refused + "503 Service Unavailable", "net.status"},
      // The policy's own words only as the details of a French sentence.
      {"redirect-chain " + key + " 4",
       "Le hub a renvoyé le téléchargement d’adresse en adresse plus de trois fois : le téléchargement est arrêté.\n"
       "Détails techniques : redirect limit",
       "hf.redirect_limit"},
      {"redirect-to " + key + " http://localhost:" + std::to_string(elsewhere.port()) + "/m",
       "Le hub a renvoyé le téléchargement vers localhost, qui n’est pas un hôte du hub : le téléchargement est "
       "arrêté.",
       "hf.redirect_refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    hub.clear_faults();
    ASSERT_TRUE(hub.apply_line(row.fault));
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "failed");
    EXPECT_EQ(end.detail, row.detail);
    EXPECT_EQ(end.code, row.code);
    EXPECT_FALSE(fs::exists(target()));
  }
  // Checked after all rows: the peer named in the last one was up the whole time and was never
  // asked.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // A redirect to an address that does not parse: the exchange's French
  // text, the client's words after it.
  hub.clear_faults();
  // The bracket opens an IPv6 address that never closes, so the location cannot be parsed at all.
  // It fails as a broken exchange and not as a refused host.
  ASSERT_TRUE(hub.apply_line("redirect-to " + key + " http://[oops"));
  const DownloadStatus broken = run();
  EXPECT_EQ(broken.phase, "failed");
  // Only the beginning is compared, because what follows the colon are the words of the URL
  // parser.
  EXPECT_TRUE(broken.detail.starts_with(
      "L’échange avec 127.0.0.1 a échoué.\nDétails techniques : redirect location is not a valid URL: "))
      << broken.detail;
  EXPECT_EQ(broken.code, "net.other");
}

// A disk that fills while the file comes in: the failure is coded as a full
// disk, whether the write that met it was a piece's on the way or the last.
TEST_F(DownloadTransfer, ADiskThatFillsDuringTheTransferIsCodedAsFull) {
  for (const std::size_t size : {std::size_t{300000}, std::size_t{3} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    fs::remove_all(dir / "data");
    serve(size);
    // A file system of 128 KiB mounted just where the .part is written, so both sizes run out of
    // room. The rest of the store is on the normal disk.
    test::SmallFileSystem small(part().parent_path(), "128k");
    // Mounting needs privileges, and without them the test says nothing about the program.
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "failed");
    // The text is the general one here, so only the code tells the user's side that the disk was
    // full.
    EXPECT_EQ(end.detail, "Échec");
    EXPECT_EQ(end.code, "hf.disk");
    EXPECT_FALSE(fs::exists(target()));
  }
}

// A hub that is not there, or an address that is not a hub's: each failure
// carries its code, whatever its words.
TEST_F(DownloadTransfer, AHubNotThereOrRefusedCarriesItsCode) {
  serve(20000);
  install_network_failure_texts();
  struct Uninstall {
    ~Uninstall() { net::install_http_failure_texts({}); }
  } uninstall;
  std::uint16_t closed = 0;
  {
    // Opened only to learn a free port. Once the peer is gone nothing listens there, and a
    // connection is refused at once.
    test::ScriptedHttpPeer gone;
    closed = gone.port();
  }
  env.set("MVD_HF_HUB_URL", "http://127.0.0.1:" + std::to_string(closed));
  // The start is accepted, as the address looks like a hub's, and the failure comes from the task
  // through the status.
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "failed");
  EXPECT_TRUE(end.detail.starts_with("Connexion impossible à 127.0.0.1")) << end.detail;
  EXPECT_EQ(end.code, "net.connection");

  // Only the name differs from an accepted loopback address, yet the start itself refuses it with
  // an error, so no task begins.
  env.set("MVD_HF_HUB_URL", "http://localhost:8089");
  const auto refused = models::model_download_start(run_time, kRepo, kFile);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "hf.hub_refused") << refused.error().message;
  // Put back first, so that the next error comes from the repository's name and not from the hub's
  // address.
  env.set("MVD_HF_HUB_URL", hub.base_url());
  const auto invalid = models::model_download_start(run_time, "owner/../repo", kFile);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code, "hf.invalid") << invalid.error().message;
}

// A hub that announces a size and sends more: the transfer stops at the
// first byte past the announced size, before it is written, whether or not
// a digest would catch the mixture later.
TEST_F(DownloadTransfer, ATransferStopsAtTheFirstByteMoreThanAnnounced) {
  const std::string key = std::string(kRepo) + "/" + kFile;
  constexpr std::size_t kAnnounced = 472864;
  constexpr std::size_t kExtra = 8 * 1024 * 1024;
  for (const bool etag : {true, false}) {
    SCOPED_TRACE(etag ? "with a digest" : "without a digest");
    fs::remove_all(dir / "store");
    fs::remove_all(dir / "data");
    hub.clear_faults();
    serve(kAnnounced);
    // The announced size stays that of the served file, and 8 MiB more follow it in the body.
    ASSERT_TRUE(hub.apply_line("extra-bytes " + key + " " + std::to_string(kExtra)));
    if (!etag) ASSERT_TRUE(hub.apply_line("no-linked-etag " + key));
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "failed");
    EXPECT_EQ(end.detail, "Vérification du fichier : la taille reçue ne correspond pas.");
    EXPECT_EQ(end.code, "hf.fail.size");
    EXPECT_FALSE(fs::exists(target()));
    // The .part may be absent altogether. If it is there, it must not hold a single byte beyond
    // the announced size.
    EXPECT_LE(fs::exists(part()) ? fs::file_size(part()) : 0, kAnnounced);
    std::lock_guard lock(mutex);
    for (const auto completed : last_completed["downloading"]) EXPECT_LE(completed, kAnnounced);
  }
}

// Without the hub's digest a file found at the target, even of the right
// size, is not taken for the download: it is fetched, the old one kept aside.
TEST_F(DownloadTransfer, AFileAtTheTargetIsNotAdoptedWithoutTheHubsDigest) {
  ASSERT_TRUE(hub.apply_line(std::string("no-linked-etag ") + kRepo + "/" + kFile));
  const std::string bytes = serve(40000);
  std::string damaged = bytes;
  // Changes one byte and leaves the length alone. The size is then the one thing known about the
  // file, and it matches, which must not be enough.
  damaged[20000] ^= 0x5a;
  fs::create_directories(target().parent_path());
  test::write_file(target(), damaged);
  const std::size_t before = hub.requests().size();
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(test::read_file(target()), bytes);
  EXPECT_EQ(test::read_file(target().string() + ".replaced"), damaged);
  // A success can carry a detail: here it tells the user where the old file went, so a caller must
  // not take any detail for a failure.
  EXPECT_EQ(end.detail,
            "Le fichier « model.gguf » déjà présent n’était pas la copie vérifiée du modèle : il a été mis de côté "
            "sous le nom « model.gguf.replaced », et le modèle a été téléchargé.");
  EXPECT_GT(requests().size() - before, 1u) << "the file was fetched";
}

// Two names that differ only in case are two files of the hub, and two
// files of the store.
TEST_F(DownloadTransfer, FileNamesCompareExactly) {
  const std::string lower = serve(30000);
  // Another seed gives a file of the same length and other bytes, so a mix-up of the two cannot
  // pass unseen.
  const std::string upper = model_bytes(30000, 11);
  test::write_file(dir / "repo" / "sub" / "Model.gguf", upper);
  ASSERT_EQ(run().phase, "available");
  const std::size_t before = hub.requests().size();
  const auto started = models::model_download_start(run_time, kRepo, "sub/Model.gguf");
  ASSERT_TRUE(started.ok());
  // A comparison without case would find sub/model.gguf already stored and answer "available"
  // without fetching anything. Repository names are the other way round, as the command test at
  // the end shows.
  EXPECT_NE(started->phase, "available") << "not stored yet";
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(models::model_download_status().phase, "available") << models::model_download_status().detail;
  EXPECT_GT(hub.requests().size(), before);
  EXPECT_EQ(test::read_file(target().parent_path() / "Model.gguf"), upper);
  EXPECT_EQ(test::read_file(target()), lower);
  EXPECT_EQ(index().size(), 2u);
}

// The cache folder and the store folder are written into only when they are
// real folders: a link in their place stops the download before anything
// is made through it.
TEST_F(DownloadTransfer, ALinkInPlaceOfTheCacheOrTheStoreIsNeverWrittenThrough) {
  serve(20000);
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "the cache folder" : "the store folder");
    fs::remove_all(dir / "store");
    fs::remove_all(dir / "data");
    fs::remove_all(dir / "outside");
    fs::create_directories(dir / "outside");
    // For the cache the link takes the place of the folder that holds the .part, and for the store
    // that of the store folder itself. The parent is made as a real folder, so the link is the one
    // thing wrong.
    const fs::path linked = cache ? part().parent_path() : dir / "store";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(dir / "outside", linked);
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "failed");
    EXPECT_EQ(end.detail, "Le dossier « " + linked.string() +
                              " » n’est pas un vrai dossier (c’est un lien ou un fichier) : le téléchargement n’y "
                              "écrit rien.");
    EXPECT_EQ(end.code, "hf.fail.linked_folder");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // Removes the link and not the folder it points to, so that the next round can set up again.
    fs::remove(linked);
  }
}

// A valid repository and file whose cache name would pass 255 bytes get a
// cache name that fits, and the download goes through.
TEST_F(DownloadTransfer, ALongValidNameGetsACacheNameThatFits) {
  // The two parts and the file come to 90 + 1 + 90 and 85 characters, 266 in all, which is too
  // long for one file name. In the store each is a folder or a file of its own and fits.
  const std::string repo = std::string(90, 'a') + "/" + std::string(90, 'b');
  const std::string file = std::string(80, 'c') + ".gguf";
  fs::create_directories(dir / "long");
  hub.add_repo({repo, dir / "long"});
  const std::string bytes = model_bytes(50000, 3);
  test::write_file(dir / "long" / file, bytes);
  // The body ends early on purpose, so that a partial and its record stay behind and their names
  // can be looked at.
  ASSERT_TRUE(hub.apply_line("close-after " + repo + "/" + file + " 20000"));
  DownloadStatus end = run(repo, file);
  EXPECT_EQ(end.phase, "failed");
  auto plan = models::download_plan(hub.base_url(), repo, file);
  const fs::path partial = models::download_paths(*plan)->part;
  EXPECT_EQ(fs::file_size(partial), 20000u) << "the partial is kept under its own name";
  // The record's name is made from that of the partial, so it has to fit within the limit as well.
  EXPECT_LE(models::part_source_path(partial).filename().string().size(), 255u);
  EXPECT_TRUE(fs::exists(models::part_source_path(partial)));
  hub.clear_faults();
  end = run(repo, file);
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(test::read_file(dir / "store" / repo / file), bytes);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(models::part_source_path(partial)));
}

TEST_F(DownloadTransfer, BrokenBodiesKeepWhatCame) {
  const std::string key = std::string(kRepo) + "/" + kFile;
  const std::string bytes = serve(300000);
  models::DownloadSeams seams;
  // Shorter than the default, so that the silent hub is given up after one second of waiting.
  seams.read_timeout = 1000ms;
  install_seams(seams);
  // A hub that stops sending, one that closes mid-body.
  for (const auto& [fault, code] : {std::pair{"stall-after", "net.silent"}, std::pair{"close-after", "net.other"}}) {
    SCOPED_TRACE(fault);
    fs::remove_all(dir / "data");
    hub.clear_faults();
    ASSERT_TRUE(hub.apply_line(std::string(fault) + " " + key + " 120000"));
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "failed");
    EXPECT_FALSE(end.detail.empty());
    EXPECT_NE(end.detail, "Échec") << "the client's own text";
    EXPECT_EQ(end.code, code) << end.detail;
    EXPECT_EQ(fs::file_size(part()), 120000u);
    EXPECT_FALSE(fs::exists(marker()));
  }
  // The cache of the last row is left in place, so this run goes on from its 120,000 bytes.
  hub.clear_faults();
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(test::read_file(target()), bytes);
  std::lock_guard lock(mutex);
  EXPECT_EQ(last_completed["resuming"].front(), 120000u);
}

// Two relative paths that differ only where a "/" meets "__" keep two
// partials: the second download never resumes from the first one's bytes,
// even without a digest from the hub to catch the mixture.
TEST_F(DownloadTransfer, PartialsOfTwoFilesNeverMeet) {
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  // With "/" written as "__", both would become x__y__z__w.gguf.
  hub.add_repo({"x__y/z", dir / "one"});
  hub.add_repo({"x/y__z", dir / "two"});
  const std::string first = model_bytes(60000, 1);
  const std::string second = model_bytes(60000, 2);
  test::write_file(dir / "one" / "w.gguf", first);
  test::write_file(dir / "two" / "w.gguf", second);
  // Takes away the tags of all files. Nothing would then notice a file made of the first 20,000
  // bytes of one and the rest of the other.
  ASSERT_TRUE(hub.apply_line("no-linked-etag *"));
  ASSERT_TRUE(hub.apply_line("close-after x__y/z/w.gguf 20000"));
  EXPECT_EQ(run("x__y/z", "w.gguf").phase, "failed");
  const std::size_t before = hub.requests().size();
  const DownloadStatus end = run("x/y__z", "w.gguf");
  EXPECT_EQ(end.phase, "available") << end.detail;
  EXPECT_EQ(test::read_file(dir / "store" / "x" / "y__z" / "w.gguf"), second);
  auto all = requests();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
  // No Range on either GET: the partial of the first repository was not found for the second.
  EXPECT_EQ(all, (std::vector<std::string>{"hub HEAD", "hub GET", "cdn GET"})) << "a fresh transfer";
}

// A partial is resumed only when its record names this repository, this file
// and the tag the hub gives now; anything else starts afresh.
TEST_F(DownloadTransfer, APartialResumesOnlyFromItsOwnRecord) {
  const std::size_t n = 30000;
  struct Row {
    const char* name;
    std::optional<models::PartSource> record;  // none: no record at all
    bool resumed;
  };
  const std::string bytes = serve(90000);
  const std::string tag = "\"" + sha256_hex(bytes) + "\"";
  // Just one thing differs from the good record in each of the rows with a record. An empty tag
  // matches nothing: it cannot show that the hub's file is still the same.
  const Row rows[] = {
      {"its own record", models::PartSource{kRepo, kFile, tag}, true},
      {"no record", std::nullopt, false},
      {"another tag: the file changed on the hub", models::PartSource{kRepo, kFile, "\"0123\""}, false},
      {"another file", models::PartSource{kRepo, "sub/other.gguf", tag}, false},
      {"another repository", models::PartSource{"owner/other", kFile, tag}, false},
      {"no tag recorded", models::PartSource{kRepo, kFile, ""}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir / "store");
    fs::remove_all(dir / "data");
    if (row.record) {
      plant_partial(bytes.substr(0, n), row.record);
    } else {
      // Written by hand, because plant_partial would fill in the default record when it is given
      // none.
      fs::create_directories(part().parent_path());
      test::write_file(part(), bytes.substr(0, n));
    }
    const std::size_t before = hub.requests().size();
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "available") << end.detail;
    EXPECT_EQ(test::read_file(target()), bytes);
    auto all = requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string range = "bytes=" + std::to_string(n) + "-";
    // A refused partial costs no extra request: the record is compared after the HEAD, and the
    // first GET already goes without a Range.
    EXPECT_EQ(all, row.resumed ? (std::vector<std::string>{"hub HEAD", "hub GET " + range, "cdn GET " + range})
                               : (std::vector<std::string>{"hub HEAD", "hub GET", "cdn GET"}));
    EXPECT_FALSE(fs::exists(models::part_source_path(part()))) << "the record goes with the partial";
  }
}

// A file at the target that is not the verified copy (damaged, of another
// size, not a model) is set aside, never replaced nor a reason to stop; the
// download goes on and its end says where the old file went.
TEST_F(DownloadTransfer, AFileAtTheTargetThatIsNotTheVerifiedCopyIsSetAside) {
  const std::string bytes = serve(40000);
  std::string damaged = bytes;
  damaged[20000] ^= 0x5a;
  struct Row {
    const char* name;
    std::string found;
  };
  // Unlike the test without a digest above, the hub gives its digest here, and the file found
  // fails against it in three ways: other bytes, a shorter length, and content that does not begin
  // as a model.
  for (const Row& row : {Row{"damaged, of the right size", damaged}, Row{"shorter", bytes.substr(0, 1000)},
                         Row{"not a model", "notes"}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir / "store");
    fs::create_directories(target().parent_path());
    test::write_file(target(), row.found);
    // Takes the first name a set-aside file would get, so the next one has to be numbered "-2".
    // The earlier file must keep its content.
    test::write_file(target().string() + ".replaced", "an earlier one");
    const std::size_t before = hub.requests().size();
    const DownloadStatus end = run();
    EXPECT_EQ(end.phase, "available") << end.detail;
    EXPECT_EQ(test::read_file(target()), bytes);
    EXPECT_EQ(test::read_file(target().string() + ".replaced-2"), row.found);
    EXPECT_EQ(test::read_file(target().string() + ".replaced"), "an earlier one");
    EXPECT_EQ(end.detail,
              "Le fichier « model.gguf » déjà présent n’était pas la copie vérifiée du modèle : il a été mis de côté "
              "sous le nom « model.gguf.replaced-2 », et le modèle a été téléchargé.");
    EXPECT_GT(requests().size() - before, 1u) << "the file was fetched";
    ASSERT_EQ(index().size(), 1u);
    EXPECT_EQ(index()[0].sha256, sha256_hex(bytes));
  }
  // The verified copy itself, found again without its index entry, is kept
  // in place, and nothing is said.
  fs::remove(dir / "store" / "index.json");
  const DownloadStatus again = run();
  EXPECT_EQ(again.phase, "available");
  EXPECT_EQ(again.detail, "");
  EXPECT_FALSE(fs::exists(target().string() + ".replaced-3"));
}

// A folder of the store that is a link to somewhere else stops the download
// before anything is made through it.
TEST_F(DownloadTransfer, ALinkedFolderInTheStoreStopsTheDownloadBeforeAnythingIsMade) {
  serve(20000);
  fs::create_directories(dir / "store");
  fs::create_directories(dir / "outside");
  // The store folder itself is real here, and the link lies one level below it, at the owner's
  // name. Installing there would put the model outside the store.
  fs::create_directory_symlink(dir / "outside", dir / "store" / "owner");
  const std::size_t before = hub.requests().size();
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "failed");
  EXPECT_EQ(end.detail, "Installation : le fichier reçu n’a pas pu être mis en place.");
  EXPECT_EQ(end.code, "hf.fail.install");
  EXPECT_TRUE(fs::is_empty(dir / "outside")) << "no folder made outside the store";
  // The folders are looked at before the body is asked for, so nothing is downloaded that could
  // not be installed.
  EXPECT_EQ(requests().size() - before, 1u) << "only the probe";
  EXPECT_TRUE(index().empty());
}

TEST_F(DownloadTransfer, AnEmptyBodyFailsOnSize) {
  // A file of zero bytes matches its announced size, but it is no model: an empty body counts as a
  // failure of the size, and it gets no marker either.
  serve(0);
  const DownloadStatus end = run();
  EXPECT_EQ(end.phase, "failed");
  EXPECT_EQ(end.detail, "Vérification du fichier : la taille reçue ne correspond pas.");
  EXPECT_EQ(end.code, "hf.fail.size");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DownloadTransfer, AnUnreadableIndexThenARepairedOne) {
  const std::string bytes = serve(20000);
  fs::create_directories(dir / "store");
  // The file is put in place before the index is written, so an index that cannot be read fails
  // the download only at its last step.
  test::write_file(dir / "store" / "index.json", "{ not json");
  DownloadStatus end = run();
  EXPECT_EQ(end.phase, "failed");
  EXPECT_EQ(end.detail, "Installation : le modèle n’a pas pu être enregistré.");
  EXPECT_EQ(end.code, "hf.fail.index");
  EXPECT_EQ(test::read_file(target()), bytes) << "the file is installed";
  fs::remove(dir / "store" / "index.json");
  const std::size_t before = hub.requests().size();
  end = run();
  EXPECT_EQ(end.phase, "available") << end.detail;
  // The installed file matches the digest from the HEAD, so only its index entry has to be made,
  // and nothing is fetched again.
  EXPECT_EQ(requests().size() - before, 1u) << "no GET after the HEAD";
  EXPECT_EQ(index().at(0).sha256, sha256_hex(bytes));
}

TEST_F(DownloadTransfer, CommandRows) {
  EXPECT_EQ(models::model_download_status(), DownloadStatus{});
  // A cancel with nothing under way answers with the empty status and creates none.
  EXPECT_EQ(models::model_download_cancel(), DownloadStatus{});
  EXPECT_EQ(codec::to_compact(models::model_download_status()),
            R"({"phase":"","completed":0,"total":null,"percent":null,"detail":"","code":"","repository":"","file":"","bytes_per_sec":null,"eta_seconds":null})");

  const std::string key = std::string(kRepo) + "/" + kFile;
  serve(100000);
  // Keeps the download in its body for as long as the test needs it, so the second start below
  // meets one that is really running.
  ASSERT_TRUE(hub.apply_line("stall-after " + key + " 1000"));
  // The task's end is held until the start after the cancel has answered.
  std::promise<void> ending, release;
  // Setting a promise twice throws, so only the first end of a task is announced.
  std::once_flag ended_once;
  auto released = release.get_future().share();
  // Releases the task when it is destroyed, so an ASSERT that leaves the test early still lets the
  // task end. Otherwise the fixture's shutdown would face a task that waits for ever. It cannot be
  // copied, since the promise may be set only once.
  struct Release {
    explicit Release(std::promise<void>& p) : promise(p) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { promise.set_value(); }
    std::promise<void>& promise;
  };
  // An optional, so that the release can be made at a chosen point by reset() as well as at the
  // end of the scope.
  std::optional<Release> let_go;
  let_go.emplace(release);
  models::DownloadSeams held;
  held.before_end = [&ending, &ended_once, released] {
    std::call_once(ended_once, [&ending] { ending.set_value(); });
    released.wait();
  };
  install_seams(std::move(held));
  ASSERT_TRUE(models::model_download_start(run_time, kRepo, kFile).ok());
  ASSERT_TRUE(wait_phase("downloading"));
  // A start while another download runs is no error: it answers with the status of the running
  // one, and the new request is not queued.
  const auto busy = models::model_download_start(run_time, "other/repo", "x.gguf");
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->repository, kRepo) << "the running download's status";
  EXPECT_EQ(busy->phase, "downloading");
  // Cancelled, but the task has not ended yet: still no new start.
  models::model_download_cancel();
  ASSERT_EQ(ending.get_future().wait_for(60s), std::future_status::ready) << "the cancel ended the transfer";
  // The task is held in before_end at this moment: the phase is already "cancelled", but the
  // running flag is still up, and that is what turns this start away.
  const auto after_cancel = models::model_download_start(run_time, "other/repo", "x.gguf");
  // Let go before the checks, so the task can end whatever they find.
  let_go.reset();
  ASSERT_TRUE(after_cancel.ok());
  EXPECT_EQ(after_cancel->repository, kRepo);
  ASSERT_TRUE(wait_idle());
  // The held hook refers to locals of this test, so it is replaced once the task has ended.
  install_seams({});
  hub.clear_faults();

  // A partial of 1,000 bytes: the start answers "resuming" from it.
  fs::remove(part());
  serve(100000);
  plant_partial(source.substr(0, 1000));
  EXPECT_EQ(models::model_download_partial(kRepo, kFile), 1000u);
  // A name that is not valid and a file without a partial both give 0 and not an error, so a
  // caller cannot tell them apart by this figure.
  EXPECT_EQ(models::model_download_partial("../bad", kFile), 0u);
  EXPECT_EQ(models::model_download_partial(kRepo, "missing.gguf"), 0u);
  const auto resumed = models::model_download_start(run_time, kRepo, kFile);
  ASSERT_TRUE(resumed.ok());
  if (resumed->phase == "resuming") EXPECT_EQ(resumed->completed, 1000u);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(models::model_download_status().phase, "available");
  const auto status = models::model_download_status();
  EXPECT_EQ(models::model_download_cancel(), status) << "a cancel after the end changes nothing";

  // Stored rows: the same repository in other letters is stored; the same
  // file from another repository is not.
  const std::size_t before = hub.requests().size();
  // The repository's name is compared without regard to case, so this finds the stored copy. The
  // answer comes without a request to the hub and without a task.
  const auto stored = models::model_download_start(run_time, "OWNER/Repo", kFile);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->phase, "available");
  EXPECT_EQ(hub.requests().size(), before);
  EXPECT_EQ(models::model_download_status(), status) << "the state is not touched";

  // The same folder under a second name: identical bytes, but another repository, so the file is
  // fetched and gets an index entry of its own.
  hub.add_repo({"second/repo", dir / "repo"});
  const DownloadStatus other = run("second/repo", kFile);
  EXPECT_EQ(other.phase, "available") << other.detail;
  EXPECT_GT(hub.requests().size(), before);
  EXPECT_EQ(index().size(), 2u);

  // A repository needs an owner and a name with a slash between them. Without one, the start fails
  // as a command, and there is no status to look at.
  EXPECT_FALSE(models::model_download_start(run_time, "bad", kFile).ok());
  EXPECT_EQ(models::model_download_start(run_time, "bad", kFile).error().message, "Identifiant de modèle refusé.");
}

}  // namespace
}  // namespace mvd
