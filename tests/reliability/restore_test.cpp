// The user's volume comes back from a run of monitoring, on every device the
// run touched and to the unit, also when the sound server does not answer at
// the stop: a real VantiroApp, a private sound server (PulseAudio or
// PipeWire) with two sinks at non-round, unbalanced levels, a video camera.

#include "app/finishing_restore.h"
#include "app_fixture/video_app_test.h"
#include "pulse/two_sinks.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class RestoreTest : public VideoAppTest {
 protected:
  void SetUp() override { start_two_sinks(pulse); }

  // Starts monitoring and waits until the face's level is on the first sink.
  app::VantiroApp& start_and_set_first() {
    auto& vantiro = make_video_app();
    EXPECT_TRUE(vantiro.start_monitoring());
    EXPECT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
        << vantiro.status_text();
    EXPECT_NE(pulse.sink_volumes(FIRST), FIRST_START) << "the worker never set the volume";
    return vantiro;
  }

  bool both_back() const { return test::both_back(pulse); }
  std::string both() const { return test::both(pulse); }
};

TEST_F(RestoreTest, ADefaultSwitchedMidRunGivesEverySinkItsOwnLevelBack) {
  auto& vantiro = start_and_set_first();

  // Headphones plugged in: the ticks go to the new default from now on. On
  // PipeWire the program's view of the default follows within its 5 s
  // renewal.
  pulse.set_default_sink(SECOND);
  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return pulse.sink_volumes(SECOND) != SECOND_START; },
      std::chrono::seconds(8)))
      << "the ticks after the change still set the old default";
  const int changed_at = witness->reads_begun();
  ASSERT_TRUE(wait_camera_reads(changed_at + 4, true));
  const Volumes first_after = pulse.sink_volumes(FIRST);
  ASSERT_TRUE(wait_camera_reads(changed_at + 8, true));
  EXPECT_EQ(pulse.sink_volumes(FIRST), first_after) << "the old default is still being set";

  vantiro.stop_monitoring();
  EXPECT_TRUE(both_back()) << both();
  EXPECT_EQ(vantiro.original_volume, 63) << "the first device's whole percent";
}

TEST_F(RestoreTest, AStopDuringAStallIsPutBackOnceTheServerAnswers) {
  auto& vantiro = start_and_set_first();
  pulse.pause();
  const auto begin = Clock::now();
  vantiro.stop_monitoring();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  EXPECT_LE(took, STOP_BOUND) << "the stop waited for the stalled server";
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_TRUE(vantiro.restore_pending());
  // Well after the module's 1 s bound: the restore was not given up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  pulse.resume();

  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return both_back(); }, std::chrono::seconds(4)))
      << both();
  // The sinks show the level as soon as the server has applied the write;
  // the keeper learns of it from the reply, and after a silence its first
  // call leaves the clients that waited meanwhile half a second first.
  EXPECT_TRUE(wait_until(
      serve_qt_events, [&] { return !vantiro.restore_pending(); }, std::chrono::seconds(2)))
      << "still pending 2 s after every sink was back";
}

TEST_F(RestoreTest, AStartWhileTheRestoreIsPendingTakesTheUsersLevelNotTheAppsOwn) {
  auto& vantiro = start_and_set_first();
  pulse.pause();
  vantiro.stop_monitoring();
  ASSERT_TRUE(vantiro.restore_pending());
  // Still stalled: the first sink holds the app's level, not the user's.
  ASSERT_TRUE(vantiro.start_monitoring());
  EXPECT_EQ(vantiro.original_volume, 63);
  EXPECT_FALSE(vantiro.restore_pending()) << "the start took the pending levels over";
  pulse.resume();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();

  vantiro.stop_monitoring();
  EXPECT_TRUE(both_back()) << both();
}

// A start while a copy that quit still finishes its restore (this test
// holds that copy's mark): the first sink then holds that copy's level, not
// the user's. The run touches nothing until the mark goes, and what it puts
// back at its stop is the level the finishing copy gave back, the user's.
TEST_F(RestoreTest, AStartDuringAnotherCopysFinishingRestoreRecordsTheUsersLevelNotThatCopys) {
  const Volumes quitting_copys{50000, 36117};
  pulse.set_sink_volumes(FIRST, quitting_copys);
  auto finishing = std::make_unique<app::FinishingRestore>();
  ASSERT_TRUE(app::FinishingRestore::another_copy_finishing()) << "no private runtime folder";
  auto& vantiro = make_video_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_camera_reads(witness->reads_begun() + 10, true));
  EXPECT_EQ(pulse.sink_volumes(FIRST), quitting_copys) << "set while the other copy finished";
  EXPECT_EQ(vantiro.status_text(), "Waiting for Vantiro's last run to put the volume back.");

  // The quitting copy's restore lands, and it ends.
  pulse.set_sink_volumes(FIRST, FIRST_START);
  finishing.reset();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();
  ASSERT_NE(pulse.sink_volumes(FIRST), FIRST_START) << "the worker never set the volume";
  vantiro.stop_monitoring();
  EXPECT_TRUE(both_back()) << both();
}

TEST_F(RestoreTest, TheEndOfTheProgramWaitsOutAThreeSecondStall) {
  auto& vantiro = start_and_set_first();
  pulse.pause();
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pulse.resume();
  });
  // What Quit and the quit signals do before the process ends.
  vantiro.quit();
  const bool restored = vantiro.wait_for_restore();
  release.join();
  EXPECT_TRUE(restored);
  EXPECT_TRUE(both_back()) << both();
}

TEST_F(RestoreTest, ALevelTheUserSetsAfterTheStallIsNotOverwritten) {
  auto& vantiro = start_and_set_first();
  pulse.pause();
  vantiro.stop_monitoring();
  pulse.resume();
  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return both_back(); }, std::chrono::seconds(4)))
      << both();
  pulse.set_sink_volumes(FIRST, {20000, 20000});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(pulse.sink_volumes(FIRST), (Volumes{20000, 20000}));
  ASSERT_TRUE(vantiro.start_monitoring());
  EXPECT_EQ(vantiro.original_volume, 31);
  vantiro.stop_monitoring();
  EXPECT_EQ(pulse.sink_volumes(FIRST), (Volumes{20000, 20000}));
}

}  // namespace
}  // namespace vantiro::test
