// The monitoring controller driven through the real VantiroApp: scripted
// camera frames of real faces, a private sound server as the system volume.

#include "app_test_support.h"
#include "faces/faces.h"

#include <QTimer>

#include <chrono>

namespace vantiro::test {
namespace {

constexpr const char* INITIAL_STATUS =
    "Distance and volume will show here once camera access is granted.";
constexpr const char* CAMERA_MESSAGE =
    "Couldn't access the camera. Check that a camera is connected and that no other program "
    "is using it.";

using ControllerTest = AppTest;

TEST_F(ControllerTest, FirstFaceSetsTheVolumeFromItsDistance) {
  // One 96 px face, then a camera that delivers nothing more: exactly one tick
  // with a readout, so its result stays on show.
  script->frames = {face_frame(96)};
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(2));
  ASSERT_TRUE(wait_until([&] { return vantiro.status_text() == "distance ~70 cm | volume 95%"; }))
      << vantiro.status_text();
  EXPECT_EQ(volume(), 95);
}

TEST_F(ControllerTest, LaterFramesGlideOnAndEveryStartBeginsAfresh) {
  script->frames = {face_frame(96), face_frame(96)};
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(3));
  ASSERT_TRUE(wait_until([&] { return vantiro.status_text() == "distance ~70 cm | volume 90%"; }))
      << vantiro.status_text();
  vantiro.stop_monitoring();

  // The second run's first face gives 95 % again, not a step on from 90 %.
  const int reads = script->reads_begun();
  script->frames.assign(static_cast<std::size_t>(reads), cv::Mat());
  script->frames.push_back(face_frame(96));
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(reads + 2));
  ASSERT_TRUE(wait_until([&] { return vantiro.status_text() == "distance ~70 cm | volume 95%"; }))
      << vantiro.status_text();
  EXPECT_EQ(volume(), 95);
}

TEST_F(ControllerTest, NobodyInViewSetsFullVolumeUntilTheFaceCountsAsLost) {
  // Eight empty scenes still count as a face present; the ninth does not.
  // The camera holds before the ninth so the test can move the volume.
  script->frames = std::vector<cv::Mat>(12, empty_frame());
  script->block_at = 8;
  set_volume(50);
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(9, true));
  EXPECT_EQ(vantiro.status_text(), "distance ~... | volume 100%");
  EXPECT_EQ(volume(), 100);

  set_volume(30);
  script->open_gate();
  ASSERT_TRUE(wait_reads(12));
  ASSERT_TRUE(wait_until([&] { return vantiro.status_text() == "No one detected in frame."; }))
      << vantiro.status_text();
  EXPECT_EQ(volume(), 30) << "the volume is left alone once nobody is present";
}

class RestoreTest : public AppTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestoreTest, StopAndLaterQuitPutBackTheVolumeRecordedAtStart) {
  const int recorded = GetParam();
  set_volume(recorded);
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until([&] { return volume() != recorded; })) << "recorded " << recorded;

  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), recorded) << "after stop, recorded " << recorded;
  EXPECT_EQ(vantiro.status_text(), "Not running.");

  set_volume(63);
  choose("Quit");
  EXPECT_EQ(volume(), recorded) << "after Quit, recorded " << recorded;
}

// 0 % must come back too: the presence of a recording decides, not its value.
INSTANTIATE_TEST_SUITE_P(RecordedVolumes, RestoreTest, ::testing::Values(0, 37, 100));

TEST_F(ControllerTest, RestoreUsesTheWholePercentRecordedAtStart) {
  // 30.5 % on the device (19988 of 65536) is recorded as 30 or 31; either
  // way the stop writes back a whole percent.
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "19988"});
  script->frames = {face_frame(96)};
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until([&] { return volume() == 95; }));
  vantiro.stop_monitoring();
  const auto raw = pulse.sink_volumes().at(0);
  EXPECT_TRUE(raw == 19661 || raw == 20316) << "device volume after restore: " << raw;
}

struct CameraFailureCase {
  const char* name;
  bool earlier_run;
  const char* status_after;
  friend void PrintTo(const CameraFailureCase& c, std::ostream* out) { *out << c.name; }
};

class CameraFailureTest : public AppTest,
                          public ::testing::WithParamInterface<CameraFailureCase> {};

TEST_P(CameraFailureTest, OneNotificationAndNothingChanges) {
  const auto& c = GetParam();
  auto& vantiro = make_app();
  if (c.earlier_run) {
    set_volume(44);
    ASSERT_TRUE(vantiro.start_monitoring());
    vantiro.stop_monitoring();
  }
  script->fail_open = true;
  set_volume(71);
  EXPECT_FALSE(vantiro.start_monitoring()) << c.name;
  EXPECT_FALSE(vantiro.running) << c.name;
  EXPECT_EQ(vantiro.status_text(), c.status_after) << c.name;
  ASSERT_EQ(notifications.size(), 1u) << c.name;
  EXPECT_EQ(notifications[0], (Notification{CAMERA_MESSAGE, "Vantiro"})) << c.name;
  EXPECT_EQ(volume(), 71) << c.name;

  // The recording of an earlier start survives a failed one.
  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), c.earlier_run ? 44 : 71) << c.name;
}

INSTANTIATE_TEST_SUITE_P(States, CameraFailureTest,
                         ::testing::Values(CameraFailureCase{"fresh", false, INITIAL_STATUS},
                                           CameraFailureCase{"after a stop", true, "Not running."}),
                         [](const auto& test_info) {
                           return test_info.param.earlier_run ? "AfterAStop" : "Fresh";
                         });

TEST_F(ControllerTest, VolumeUnreadableAtStartMeansNothingIsRestored) {
  auto& vantiro = make_app();
  set_volume(44);
  ASSERT_TRUE(vantiro.start_monitoring());
  vantiro.stop_monitoring();
  ASSERT_EQ(vantiro.original_volume, 44);

  // A camera with no frames keeps the worker away from the volume.
  pulse.kill();
  ASSERT_TRUE(vantiro.start_monitoring());
  EXPECT_FALSE(vantiro.original_volume.has_value());
  EXPECT_EQ(vantiro.status_text(), "Starting camera...");
  pulse.restart();
  set_volume(58);
  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), 58) << "the recording of the earlier start was replaced by nothing";
}

TEST_F(ControllerTest, AFailedSettingIsReportedAndRecoversWhenTheServerReturns) {
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  const auto shows_distance = [&] {
    return vantiro.status_text().rfind("distance ~70 cm | volume ", 0) == 0;
  };
  ASSERT_TRUE(wait_until(shows_distance)) << vantiro.status_text();

  pulse.kill();
  ASSERT_TRUE(wait_until([&] { return vantiro.status_text() == "Couldn't set system volume."; }))
      << vantiro.status_text();
  EXPECT_TRUE(vantiro.running);

  pulse.restart();
  ASSERT_TRUE(wait_until(shows_distance)) << vantiro.status_text();
  // Each tick sets the volume afresh, so the fresh server's 100 % gives way.
  ASSERT_TRUE(wait_until([&] { return volume() < 95; }));
}

TEST_F(ControllerTest, AnErrorInsideATickEndsTheWorkerAloneAndStopStillWorks) {
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  script->throw_at = 1;
  set_volume(40);
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(2));
  ASSERT_TRUE(wait_until([&] { return volume() == 95; }));
  EXPECT_TRUE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), "distance ~70 cm | volume 95%");
  EXPECT_EQ(script->reads_returned(), 2) << "the worker went on after the error";

  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), 40);
  EXPECT_EQ(script->releases(), 1);
  EXPECT_EQ(vantiro.status_text(), "Not running.");
}

TEST_F(ControllerTest, StartWhileRunningChangesNothing) {
  auto& vantiro = make_app();
  set_volume(44);
  ASSERT_TRUE(vantiro.start_monitoring());
  set_volume(66);
  EXPECT_TRUE(vantiro.start_monitoring());
  EXPECT_EQ(vantiro.original_volume, 44);
  EXPECT_EQ(script->opens(), 1);
  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), 44);
}

TEST_F(ControllerTest, AWorkerStuckInTheCameraOutlivesItsStopSafely) {
  // The first read blocks well past the stop's 2 s wait, then brings a face.
  script->frames = {face_frame(96), face_frame(96)};
  script->block_at = 0;
  set_volume(33);
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(1, true));

  vantiro.stop_monitoring();
  EXPECT_FALSE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), "Not running.");
  EXPECT_EQ(volume(), 33);

  // While the old worker still holds the camera, a start cannot have it.
  EXPECT_FALSE(vantiro.start_monitoring());
  EXPECT_EQ(notifications.size(), 1u);
  EXPECT_EQ(script->opens(), 1) << "a second camera was opened under the stuck read";

  script->open_gate();
  ASSERT_TRUE(wait_until([&] { return script->releases() == 1; }))
      << "the late worker never released the camera";
  EXPECT_FALSE(script->release_during_read()) << "the camera was released under a read";
  EXPECT_EQ(volume(), 33) << "the late worker's face outvoted the restore";
  EXPECT_EQ(vantiro.status_text(), "Not running.");

  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until([&] { return volume() == 95; }));
  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), 33);
  EXPECT_FALSE(script->read_after_release()) << "a camera was read after its release";
  EXPECT_EQ(script->most_concurrent_reads(), 1) << "two workers read at once";
}

TEST_F(ControllerTest, ASecondStopLeavesTheCameraToTheWorkerStillReadingIt) {
  // Stop, then Quit (or a quit signal) while the read still blocks.
  script->frames = {face_frame(96)};
  script->block_at = 0;
  set_volume(41);
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(1, true));
  vantiro.stop_monitoring();
  vantiro.stop_monitoring();
  EXPECT_EQ(script->releases(), 0) << "the camera was released under the blocked read";
  EXPECT_TRUE(vantiro.worker_alive());

  script->open_gate();
  ASSERT_TRUE(wait_until([&] { return !vantiro.worker_alive(); }));
  EXPECT_EQ(script->releases(), 1);
  EXPECT_FALSE(script->release_during_read()) << "the camera was released under a read";
  EXPECT_FALSE(script->read_after_release());
  EXPECT_EQ(volume(), 41);
  EXPECT_EQ(vantiro.status_text(), "Not running.");
}

TEST_F(ControllerTest, CallsArrivingDuringAStopsWaitAreNotRunInsideIt) {
  // The stop's wait serves the event loop; a start or stop reaching it from
  // there (a quit signal, a D-Bus menu click) must not run inside the stop.
  script->frames = {face_frame(96)};
  script->block_at = 0;
  set_volume(52);
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(1, true));

  std::optional<bool> nested_start;
  bool nested_stop_returned = false;
  QTimer::singleShot(200, [&] {
    nested_start = vantiro.start_monitoring();
    vantiro.stop_monitoring();
    nested_stop_returned = true;
  });
  vantiro.stop_monitoring();
  ASSERT_TRUE(nested_start.has_value()) << "the wait did not serve the event loop";
  EXPECT_TRUE(nested_stop_returned);
  EXPECT_FALSE(*nested_start) << "a start ran inside the stop";
  EXPECT_EQ(script->opens(), 1) << "a camera was opened inside the stop";
  EXPECT_TRUE(notifications.empty()) << "a start inside the stop tried the camera";
  EXPECT_EQ(script->releases(), 0) << "the camera was released under the blocked read";
  EXPECT_FALSE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), "Not running.");

  script->open_gate();
  ASSERT_TRUE(wait_until([&] { return !vantiro.worker_alive(); }));
  EXPECT_FALSE(script->release_during_read());
  EXPECT_EQ(volume(), 52);
}

TEST_F(ControllerTest, AToggleDuringAStopRunsOnceTheStopHasFinished) {
  script->frames = {face_frame(96), face_frame(96)};
  script->repeat_last = true;
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(1, true));
  // Deferred, not dropped: the user asked for it.
  QTimer::singleShot(0, [&] { vantiro._on_toggle_monitoring(); });
  vantiro.stop_monitoring();
  EXPECT_FALSE(vantiro.running) << "the toggle ran inside the stop";
  ASSERT_TRUE(wait_until([&] { return vantiro.running; })) << "the toggle was lost";
  vantiro.stop_monitoring();
}

}  // namespace
}  // namespace vantiro::test
