// The download state with a fake monotonic clock: percent, speed and time
// left, the speed window, the cancelled state, the idle guard across a
// download's life, the disk check and the JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "models/sources/download_disk_check.hpp"
#include "models/sources/download_state.hpp"
#include "models/sources/download_state_reset.hpp"
#include "records/codec/codec.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using models::DownloadStatus;

// The clock is a plain member that the tests move by hand, so speeds and times left come out as
// exact numbers with no sleeping.
class DownloadState : public ::testing::Test {
 protected:
  // The download state is the process's own: every test starts from, and
  // leaves, the state of a process that never downloaded.
  void SetUp() override {
    test::reset_download_state();
    // The clock function captures this fixture and is installed for the whole process, so TearDown
    // has to take it out before the fixture is gone.
    models::set_download_clock([this] { return clock; });
  }
  void TearDown() override {
    models::set_download_clock({});
    test::reset_download_state();
  }
  // What the start command writes (under the lock, then the running flag).
  std::shared_ptr<TaskControl> start(std::uint64_t partial = 0) {
    // The returned control is the same object the state holds. A test passes it to
    // write_download_final as the task would, and that is how the final write learns of a cancel.
    auto control = std::make_shared<TaskControl>();
    auto& state = models::download_state();
    {
      std::lock_guard lock(state.mutex);
      DownloadStatus s;
      // A partial of any size makes the first phase "resuming", with its bytes already counted as
      // completed; zero gives "pending".
      s.phase = partial ? "resuming" : "pending";
      s.completed = partial;
      s.repository = "o/r";
      s.file = "m.gguf";
      state.status = s;
      // Samples of an earlier download would otherwise enter the speed of this one.
      state.samples.clear();
      state.control = control;
    }
    // Set after the lock is released. It stays up through a cancel and comes down with the final
    // write, so it tells whether the task has ended whatever the phase says.
    models::download_running().store(true);
    return control;
  }
  // What the cancel command does.
  void cancel() {
    // Needs a start() before it, since control and status are dereferenced unchecked. Both change
    // under one lock, so that a publish sees either the running download or the cancelled one.
    auto& state = models::download_state();
    std::lock_guard lock(state.mutex);
    state.control->cancel();
    state.status->phase = "cancelled";
    state.status->percent.reset();
  }
  // Moves the clock to `at`, publishes and returns the resulting status. The clock stays there, so
  // a later `clock + 1s` counts from the last publish.
  DownloadStatus publish(std::chrono::nanoseconds at, std::string_view phase, std::uint64_t completed,
                         std::optional<std::uint64_t> total) {
    clock = at;
    models::publish_download_progress(phase, completed, total);
    return models::download_status_copy();
  }
  std::chrono::nanoseconds clock{1000s};
};

TEST_F(DownloadState, TheEmptyStatusAndNothingPublishedBeforeAStart) {
  EXPECT_EQ(codec::to_compact(models::download_status_copy()),
            R"({"phase":"","completed":0,"total":null,"percent":null,"detail":"","code":"","repository":"","file":"",)"
            R"("bytes_per_sec":null,"eta_seconds":null})");
  // With no status in place a publish is dropped; it does not create one.
  models::publish_download_progress("downloading", 10, 100);
  EXPECT_EQ(models::download_status_copy(), DownloadStatus{});
  EXPECT_TRUE(models::model_download_idle());
}

TEST_F(DownloadState, SpeedAndTimeLeft) {
  start();
  const auto t0 = 1000s;
  auto s = publish(t0, "downloading", 0, 10'000'000);
  EXPECT_EQ(s.bytes_per_sec, std::nullopt) << "one sample only";
  EXPECT_EQ(s.percent, 0u);
  s = publish(t0 + 300ms, "downloading", 1'000'000, 10'000'000);
  EXPECT_EQ(s.bytes_per_sec, std::nullopt) << "the window is under 0.4 s";
  s = publish(t0 + 500ms, "downloading", 2'000'000, 10'000'000);
  // From the oldest sample to this one: 2,000,000 bytes in 0.5 s is 4,000,000 a second. The
  // 8,000,000 bytes left then take 2 s, and 2 of 10 million is 20 %.
  EXPECT_EQ(s.bytes_per_sec, 4'000'000u);
  EXPECT_EQ(s.eta_seconds, 2u);
  EXPECT_EQ(s.percent, 20u);
  s = publish(t0 + 600ms, "downloading", 2'000'000, std::nullopt);
  EXPECT_EQ(s.percent, std::nullopt) << "unknown total";
  // 2,000,000 bytes in 0.6 s is 3,333,333.3. The speed needs no total, so it stays while the
  // percent and the time left become null.
  EXPECT_EQ(s.bytes_per_sec, 3'333'333u) << "over the whole window, truncated";
  EXPECT_EQ(s.eta_seconds, std::nullopt) << "unknown total";
  EXPECT_EQ(codec::to_compact(s),
            R"({"phase":"downloading","completed":2000000,"total":null,"percent":null,"detail":"","code":"","repository":"o/r",)"
            R"("file":"m.gguf","bytes_per_sec":3333333,"eta_seconds":null})");
  // The count falls back to 0, as when a transfer starts over. A gain of zero or less gives no
  // speed, where an unsigned subtraction could give a huge one.
  s = publish(t0 + 700ms, "downloading", 0, 10'000'000);
  EXPECT_EQ(s.bytes_per_sec, std::nullopt) << "no more than the oldest sample";
  // A pause of seven seconds drops every older sample.
  s = publish(t0 + 7800ms, "downloading", 3'000'000, 10'000'000);
  // The newest of the old samples, at 0.7 s, is now 7.1 s old and out of the window. Only the
  // sample just added is left, and one alone gives no speed.
  EXPECT_EQ(s.bytes_per_sec, std::nullopt);
  s = publish(t0 + 8300ms, "downloading", 3'500'000, 10'000'000);
  EXPECT_EQ(s.bytes_per_sec, 1'000'000u) << "only the samples after the pause count";
  // 6,500,000 bytes left at 1,000,000 a second is 6.5 s, cut to 6.
  EXPECT_EQ(s.eta_seconds, 6u);
  // A sample 6.5 s old is six whole seconds old, and stays.
  s = publish(t0 + 7800ms + 6500ms, "downloading", 3'000'000 + 6'500'000, 20'000'000);
  // 6,500,000 bytes in the 6.5 s since the sample at 7.8 s. The time left is 10,500,000 /
  // 1,000,000 = 10.5, cut to 10.
  EXPECT_EQ(s.bytes_per_sec, 1'000'000u);
  EXPECT_EQ(s.eta_seconds, 10u);
}

TEST_F(DownloadState, Percent) {
  start();
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // The percent is cut, never rounded up: 1 of 101 gives 0, and most - 1 of most gives 99. A total
  // of zero gives null, and more than the total stops at 100. With counts this large, completed ×
  // 100 does not fit in 64 bits, so the rows also catch an overflow.
  const struct {
    std::uint64_t completed;
    std::optional<std::uint64_t> total;
    std::optional<std::uint32_t> percent;
  } rows[] = {
      {0, 0, std::nullopt},       {1, 101, 0u},          {1, 100, 1u},          {99, 100, 99u},
      {100, 100, 100u},           {150, 100, 100u},      {most - 1, most, 99u}, {most / 2, most, 49u},
      {most, most, 100u},         {5, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    clock += 1s;
    EXPECT_EQ(publish(clock, "downloading", row.completed, row.total).percent, row.percent)
        << row.completed << " of " << row.total.value_or(0);
  }
}

TEST_F(DownloadState, IdleAcrossStartCancelAndTaskEnd) {
  EXPECT_TRUE(models::model_download_idle());
  auto control = start(1000);
  EXPECT_FALSE(models::model_download_idle());
  EXPECT_EQ(models::download_status_copy().phase, "resuming");
  publish(clock + 1s, "downloading", 2000, 4000);
  cancel();
  const auto cancelled = models::download_status_copy();
  EXPECT_EQ(cancelled.phase, "cancelled");
  EXPECT_FALSE(models::model_download_idle()) << "the task has not ended yet";
  publish(clock + 2s, "verifying", 4000, 4000);
  EXPECT_EQ(models::download_status_copy(), cancelled) << "nothing changes once cancelled";
  // The final write does two things: for a cancelled control it leaves the status alone, yet it
  // still lowers the running flag, and that is what makes the state idle in the check below.
  models::write_download_final(*control, Error("late failure", "hf.failed"));
  EXPECT_EQ(models::download_status_copy(), cancelled) << "the final write keeps the cancellation";
  EXPECT_TRUE(models::model_download_idle());

  // A new start; a failure, then a success.
  control = start();
  publish(clock + 3s, "downloading", 10, 40);
  EXPECT_FALSE(models::model_download_idle());
  // At 10 of 40 the percent was 25. A failure sets it to null but leaves the byte counts, so the
  // display can still say how far the download came.
  models::write_download_final(*control, Error("Échec", "hf.failed"));
  auto s = models::download_status_copy();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.detail, "Échec");
  EXPECT_EQ(s.code, "hf.failed");
  EXPECT_EQ(s.percent, std::nullopt);
  EXPECT_EQ(s.completed, 10u) << "the figures keep their last values";
  EXPECT_EQ(s.total, 40u);
  EXPECT_TRUE(models::model_download_idle());
  control = start();
  publish(clock + 4s, "installing", 40, 40);
  // No error means success: the phase becomes "available" and the detail is empty.
  models::write_download_final(*control, std::nullopt);
  s = models::download_status_copy();
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.detail, "");
  EXPECT_TRUE(models::model_download_idle());
  // A phase under way without the flag still counts as busy.
  control = start();
  // Idle therefore needs both: the flag down and a phase that is not under way. Here the phase is
  // still "pending".
  models::download_running().store(false);
  EXPECT_FALSE(models::model_download_idle());
}

TEST(DownloadDiskCheck, MarginAndUnknownSpace) {
  // 64 MiB, the room that has to stay free on top of the file itself.
  constexpr std::uint64_t margin = 67'108'864;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // The first field tells a measured shortage (true) from a space that could not be read (false).
  const models::DiskSpaceFinding short_of_space{true, "Espace disque insuffisant."};
  const models::DiskSpaceFinding unknown{
      false, "L'espace disque disponible n'a pas pu être lu. Cela ne signifie pas que la place est suffisante."};
  // Free space must reach required + margin: for 1,000 bytes exactly 1,000 + margin passes, and
  // one byte less does not. Nothing is found when no check was asked for or nothing is required.
  // With most - 1 required, a sum that wrapped round would come to 67,108,862 and pass almost any
  // disk; held at the maximum, it refuses most - 1 free and accepts only most.
  const struct {
    bool known;
    std::uint64_t free;
    bool asked;
    std::uint64_t required;
    std::optional<models::DiskSpaceFinding> finding;
  } rows[] = {
      {true, 1000 + margin, true, 1000, std::nullopt},
      {true, 1000 + margin - 1, true, 1000, short_of_space},
      {true, 0, true, 0, std::nullopt},
      {true, 0, false, 1000, std::nullopt},
      {false, 0, true, 1, unknown},
      {false, 0, false, 1, std::nullopt},
      {true, most - 1, true, most - 1, short_of_space},  // the sum saturates
      {true, most, true, most - 1, std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(models::check_download_disk_space(row.known, row.free, row.asked, row.required), row.finding)
        << row.free << " for " << row.required;
}

}  // namespace
}  // namespace mvd
