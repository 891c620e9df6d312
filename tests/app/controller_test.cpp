// The monitoring controller driven through the real VantiroApp: scripted
// camera frames of real faces, a private sound server as the system volume.

#include "app/texts.h"
#include "app/worker_tick.h"
#include "app_fixture/app_test.h"
#include "faces/faces.h"
#include "tray/camera_message.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantiro::test {
namespace {

class ControllerTest : public AppTest {
 protected:
  // Starts monitoring with the volume at `volume_before` and waits until the
  // worker is inside its first read, which blocks until the test opens the
  // gate: a worker stuck in the camera, as with a V4L2 read that hangs.
  void start_stuck_in_the_camera(int volume_before) {
    script->block_at = 0;
    set_volume(volume_before);
    ASSERT_TRUE(make_app().start_monitoring());
    ASSERT_TRUE(wait_reads(1, true));
  }
};

TEST_F(ControllerTest, FirstFaceSetsTheVolumeFromItsDistance) {
  // One 96 px face, then a camera that delivers nothing more: exactly one tick
  // with a readout, so its result stays on show.
  script->frames = {face_frame(96)};
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(2));
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == "distance ~70 cm | volume 95%";
  })) << vantiro.status_text();
  EXPECT_EQ(volume(), 95);
}

TEST_F(ControllerTest, LaterFramesGlideOnAndEveryStartBeginsAfresh) {
  script->frames = {face_frame(96), face_frame(96)};
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(3));
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == "distance ~70 cm | volume 90%";
  })) << vantiro.status_text();
  vantiro.stop_monitoring();

  // The second run's first face gives 95 % again, not a step on from 90 %.
  const int reads = script->reads_begun();
  script->frames.assign(static_cast<std::size_t>(reads), cv::Mat());
  script->frames.push_back(face_frame(96));
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(reads + 2));
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == "distance ~70 cm | volume 95%";
  })) << vantiro.status_text();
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
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == "No one detected in frame.";
  })) << vantiro.status_text();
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
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() != recorded; }))
      << "recorded " << recorded;

  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), recorded) << "after stop, recorded " << recorded;
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);

  set_volume(63);
  choose("Quit");
  EXPECT_EQ(volume(), recorded) << "after Quit, recorded " << recorded;
}

// 0 % must come back too: the presence of a recording decides, not its value.
INSTANTIATE_TEST_SUITE_P(RecordedVolumes, RestoreTest, ::testing::Values(0, 37, 100));

TEST_F(ControllerTest, RestorePutsBackTheRawChannelsReadAtStart) {
  // 41550 and 30012 of 65536 are 63.4 % and 45.8 %: the start records 63 as
  // the whole percent, and the stop writes back both channels to the unit,
  // not 63 % (41288) with the balance recomputed.
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "41550", "30012"});
  script->frames = {face_frame(96)};
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  EXPECT_EQ(vantiro.original_volume, 63);
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() == 95; }));
  vantiro.stop_monitoring();
  EXPECT_EQ(pulse.sink_volumes(), (std::vector<std::uint32_t>{41550, 30012}));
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
  EXPECT_EQ(notifications[0], (Notification{tray::camera_failure_message(), app::APP_NAME}))
      << c.name;
  EXPECT_EQ(volume(), 71) << c.name;

  // The recording of an earlier start survives a failed one.
  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), c.earlier_run ? 44 : 71) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    States, CameraFailureTest,
    ::testing::Values(CameraFailureCase{"fresh", false, app::INITIAL_STATUS},
                      CameraFailureCase{"after a stop", true, app::NOT_RUNNING}),
    [](const auto& test_info) { return test_info.param.earlier_run ? "AfterAStop" : "Fresh"; });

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
  EXPECT_EQ(vantiro.status_text(), app::STARTING_CAMERA);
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
  ASSERT_TRUE(wait_until(serve_qt_events, shows_distance)) << vantiro.status_text();

  pulse.kill();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == app::VOLUME_NOT_SET;
  })) << vantiro.status_text();
  EXPECT_TRUE(vantiro.running);

  pulse.restart();
  ASSERT_TRUE(wait_until(serve_qt_events, shows_distance)) << vantiro.status_text();
  // Each tick sets the volume afresh, so the fresh server's 100 % gives way.
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() < 95; }));
}

TEST_F(ControllerTest, AWorkerEndedByAnErrorStopsMonitoringAndSaysSo) {
  // The second read throws, as a broken camera driver can.
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  script->throw_at = 1;
  set_volume(40);
  auto& vantiro = make_app();
  choose("Show Camera Preview");
  ASSERT_TRUE(vantiro.running);

  // Nothing but the worker's end tells the tray thread; no one chooses Stop.
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return !vantiro.running; }))
      << vantiro.status_text();
  EXPECT_EQ(volume(), 40) << "the volume was not put back";
  EXPECT_EQ(script->releases(), 1);
  EXPECT_FALSE(vantiro.preview.is_visible());
  EXPECT_EQ(vantiro.status_text(), app::STOPPED_BY_ERROR);
  EXPECT_EQ(notifications, (std::vector<Notification>{{app::STOPPED_BY_ERROR, app::APP_NAME}}));
  // The menu was refreshed: read without opening it.
  EXPECT_EQ(labels()[0].text, "Start Monitoring");
  EXPECT_EQ(labels()[1].text, "Show Camera Preview");
  EXPECT_EQ(labels()[3].text, app::STOPPED_BY_ERROR);

  // A later start works as any other.
  script->throw_at.reset();
  choose("Start Monitoring");
  EXPECT_TRUE(vantiro.running);
  EXPECT_EQ(notifications.size(), 1u);
  vantiro.stop_monitoring();
}

// The camera goes silent: every camera opened so far delivers nothing, opens
// fail until it is plugged in again.
class SilentCameraTest : public AppTest {
 protected:
  using Clock = std::chrono::steady_clock;

  // Starts monitoring with a face in view, then unplugs the camera once the
  // status shows the face; returns the moment of the unplugging.
  Clock::time_point start_then_unplug() {
    script->frames = {face_frame(96)};
    script->repeat_last = true;
    auto& vantiro = make_app();
    EXPECT_TRUE(vantiro.start_monitoring());
    EXPECT_TRUE(wait_until(serve_qt_events, [&] {
      return vantiro.status_text().rfind("distance ~", 0) == 0;
    })) << vantiro.status_text();
    const auto at = Clock::now();
    script->unplug();
    // Let a tick that read before the unplugging finish its volume setting.
    EXPECT_TRUE(wait_reads(script->reads_returned() + 2));
    return at;
  }

  // The moments of the reopenings: each begins with the primary capture API.
  std::vector<Clock::time_point> reopenings() const {
    std::vector<Clock::time_point> times;
    const auto attempts = script->open_attempts();
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      if (attempts[i].api_preference == distance::primary_camera_api()) {
        times.push_back(attempts[i].at);
      }
    }
    return times;
  }

  void expect_reopenings_spaced() const {
    const auto times = reopenings();
    for (std::size_t i = 1; i < times.size(); ++i) {
      // A little short of the interval: the clock's ticks and the worker's
      // own step between its look at the time and the open.
      EXPECT_GE(times[i] - times[i - 1],
                app::REOPEN_INTERVAL_SECONDS - std::chrono::milliseconds(20))
          << "reopenings " << i - 1 << " and " << i << " too close";
    }
  }
};

TEST_F(SilentCameraTest, AfterThreeSecondsItSaysSoReopensAndRecoversWhenPluggedIn) {
  const auto unplugged_at = start_then_unplug();
  auto& vantiro = *app;
  // The level of the last face before the unplugging, some way into the
  // glide from 100 % towards 70 %.
  const int before = volume();
  set_volume(63);

  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return vantiro.status_text() == app::NO_PICTURE; }))
      << vantiro.status_text();
  // Counted in time from the last picture, which came at most a tick before
  // the unplugging: a short silence changes nothing.
  EXPECT_GE(Clock::now() - unplugged_at, app::NO_PICTURE_SECONDS - std::chrono::milliseconds(500));
  EXPECT_TRUE(vantiro.running);

  // Plugged in again 5 s after it went: the first frame of the fresh camera
  // is the only one it brings.
  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return Clock::now() - unplugged_at >= std::chrono::seconds(5); }));
  EXPECT_EQ(volume(), 63) << "the volume moved while the camera was silent";
  EXPECT_EQ(vantiro.status_text(), app::NO_PICTURE);
  // While unplugged no camera reads the frames, so they may change here;
  // plug_in() publishes them to the next camera.
  script->frames.assign(static_cast<std::size_t>(script->reads_begun()), cv::Mat());
  script->frames.push_back(face_frame(96));
  script->repeat_last = false;
  script->plug_in();
  // The smoothing goes on: the first face after the reopening is one step
  // of the glide on from where it had got to (a step from at most 95 %
  // towards 70 % is under 5 points), not 95 % again as at a start.
  const std::string shown = "distance ~70 cm | volume ";
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text().rfind(shown, 0) == 0;
  })) << vantiro.status_text();
  const int after = std::stoi(vantiro.status_text().substr(shown.size()));
  EXPECT_LT(after, before) << vantiro.status_text();
  EXPECT_GE(after, before - 5) << vantiro.status_text();
  EXPECT_EQ(volume(), after);
  EXPECT_EQ(script->opens(), 2);
  EXPECT_GE(reopenings().size(), 2u) << "the camera was not tried again while it was gone";
  expect_reopenings_spaced();

  vantiro.stop_monitoring();
  EXPECT_EQ(script->releases(), 2);
  EXPECT_FALSE(script->read_after_release());
  EXPECT_FALSE(script->release_during_read());
  EXPECT_EQ(script->most_concurrent_reads(), 1);
}

TEST_F(SilentCameraTest, ACameraThatNeverComesBackStillStopsAtOnce) {
  const auto unplugged_at = start_then_unplug();
  auto& vantiro = *app;
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return vantiro.status_text() == app::NO_PICTURE; }))
      << vantiro.status_text();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return reopenings().size() >= 2; }));
  EXPECT_GE(Clock::now() - unplugged_at, std::chrono::seconds(5));
  expect_reopenings_spaced();

  vantiro.stop_monitoring();
  // The stop's wait saw the worker end: none outlived it.
  EXPECT_FALSE(vantiro.worker_alive());
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_EQ(script->opens(), 1);
  EXPECT_EQ(script->releases(), 1) << "the one camera was released once, at the first reopening";
  EXPECT_FALSE(script->read_after_release());
  EXPECT_FALSE(script->release_during_read());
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
  ASSERT_NO_FATAL_FAILURE(start_stuck_in_the_camera(33));
  auto& vantiro = *app;

  vantiro.stop_monitoring();
  EXPECT_FALSE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_EQ(volume(), 33);

  // While the old worker still holds the camera, a start cannot have it.
  EXPECT_FALSE(vantiro.start_monitoring());
  EXPECT_EQ(notifications.size(), 1u);
  EXPECT_EQ(script->opens(), 1) << "a second camera was opened under the stuck read";

  script->open_gate();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return script->releases() == 1; }))
      << "the late worker never released the camera";
  EXPECT_FALSE(script->release_during_read()) << "the camera was released under a read";
  EXPECT_EQ(volume(), 33) << "the late worker's face outvoted the restore";
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);

  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() == 95; }));
  vantiro.stop_monitoring();
  EXPECT_EQ(volume(), 33);
  EXPECT_FALSE(script->read_after_release()) << "a camera was read after its release";
  EXPECT_EQ(script->most_concurrent_reads(), 1) << "two workers read at once";
}

TEST_F(ControllerTest, AStopKeepsItsBoundWhenThePlatformEndsTheLoopDuringItsWait) {
  // The session manager ends the loop (XSMP's Die) while a stop waits for a
  // worker stuck in the camera: from then on Qt refuses nested loops, and a
  // wait that relied on them ran until the read returned.
  script->frames = {face_frame(96)};
  ASSERT_NO_FATAL_FAILURE(start_stuck_in_the_camera(33));
  auto& vantiro = *app;

  QTimer::singleShot(200, [] { QCoreApplication::quit(); });
  const auto began = std::chrono::steady_clock::now();
  vantiro.stop_monitoring();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the stop's wait lost its bound";
  EXPECT_EQ(volume(), 33);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);

  script->open_gate();
  // Qt clears its quitting state only when a main loop returns.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return script->releases() == 1; }));
}

TEST_F(ControllerTest, ASecondStopLeavesTheCameraToTheWorkerStillReadingIt) {
  // Stop, then Quit (or a quit signal) while the read still blocks.
  script->frames = {face_frame(96)};
  ASSERT_NO_FATAL_FAILURE(start_stuck_in_the_camera(41));
  auto& vantiro = *app;
  vantiro.stop_monitoring();
  vantiro.stop_monitoring();
  EXPECT_EQ(script->releases(), 0) << "the camera was released under the blocked read";
  EXPECT_TRUE(vantiro.worker_alive());

  script->open_gate();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return !vantiro.worker_alive(); }));
  EXPECT_EQ(script->releases(), 1);
  EXPECT_FALSE(script->release_during_read()) << "the camera was released under a read";
  EXPECT_FALSE(script->read_after_release());
  EXPECT_EQ(volume(), 41);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
}

TEST_F(ControllerTest, CallsArrivingDuringAStopsWaitNeitherStartNorReleaseUnderARead) {
  // The stop's wait serves the event loop; a start reaching it from there
  // (a D-Bus menu click) must not open the camera inside the stop, and a
  // stop (a quit signal) acts at once but leaves the camera to the reader.
  script->frames = {face_frame(96)};
  ASSERT_NO_FATAL_FAILURE(start_stuck_in_the_camera(52));
  auto& vantiro = *app;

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
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);

  script->open_gate();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return !vantiro.worker_alive(); }));
  EXPECT_FALSE(script->release_during_read());
  EXPECT_EQ(volume(), 52);
}

TEST_F(ControllerTest, AStopDuringAStartsWaitForTheLastWorkerWins) {
  // A stop that gave up on a worker stuck in the camera, then a start that
  // waits for that worker; a stop (a quit signal, the session's end) comes
  // during that wait, just before the worker ends.
  script->frames = {face_frame(96), face_frame(96)};
  script->repeat_last = true;
  ASSERT_NO_FATAL_FAILURE(start_stuck_in_the_camera(33));
  auto& vantiro = *app;
  vantiro.stop_monitoring();
  ASSERT_TRUE(vantiro.worker_alive());

  bool stopped_inside = false;
  QTimer::singleShot(200, [&] {
    vantiro.stop_monitoring();
    stopped_inside = true;
    script->open_gate();
  });
  EXPECT_FALSE(vantiro.start_monitoring()) << "the start won over the stop";
  ASSERT_TRUE(stopped_inside) << "the wait did not serve the event loop";
  EXPECT_FALSE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_EQ(script->opens(), 1);
  EXPECT_TRUE(notifications.empty());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return !vantiro.worker_alive(); }));
  EXPECT_EQ(script->releases(), 1);
  EXPECT_FALSE(script->release_during_read());
  EXPECT_EQ(volume(), 33);
}

TEST_F(ControllerTest, AToggleDuringAStopRunsOnceTheStopHasFinished) {
  script->frames = {face_frame(96), face_frame(96)};
  script->repeat_last = true;
  auto& vantiro = make_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_reads(1, true));
  // Deferred, not dropped: the user asked for it.
  QTimer::singleShot(0, [&] { choose("Start Monitoring"); });
  vantiro.stop_monitoring();
  EXPECT_FALSE(vantiro.running) << "the toggle ran inside the stop";
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return vantiro.running; }))
      << "the toggle was lost";
  vantiro.stop_monitoring();
}

// What a worker that outlived its stop does once its read returns: the set
// it had in flight when the stop gave up on it may land after every restore
// of the stop's, so it puts the run's levels back once more, only over our
// own write; a level the user set since stays, and a worker the stop did not
// hand the cleanup to leaves the volume to the stop. A device table stands
// in for the sound server, so that the set's landing after the stop is had
// for certain.
struct LateCleanupCase {
  const char* name;
  bool handed_over;
  bool ours_on_the_device;  // else set by hand
  std::vector<std::uint32_t> after;
};

void PrintTo(const LateCleanupCase& c, std::ostream* out) { *out << c.name; }

class LateCleanup : public AppTest, public ::testing::WithParamInterface<LateCleanupCase> {};

TEST_P(LateCleanup, PutsBackOverTheInFlightSetOnly) {
  const auto& c = GetParam();
  const volume::DeviceLevel users{"speakers", {41550, 30012}, 63};
  const std::vector<std::uint32_t> landed{50000, 36117};
  struct Held {
    std::vector<std::uint32_t> channels;
    bool ours;
  };
  std::map<std::string, Held> devices{{users.device, {landed, c.ours_on_the_device}}};
  const auto keeper =
      app::VolumeKeeper::make([&](const volume::DeviceLevel& level, volume::Over over) {
        auto& held = devices.at(level.device);
        if (over == volume::Over::our_own_write && !held.ours) return false;
        held = {level.channels, true};
        return true;
      });
  app::WorkerShared shared(fake_camera_opener(script), distance::default_face_cascade_path());
  shared.status.set("distance ~70 cm | volume 95%");
  const app::RunLevels levels({users});

  app::clean_up_after_late_stop(shared, levels, *keeper, c.handed_over);
  EXPECT_EQ(devices.at(users.device).channels, c.after) << c.name;
  EXPECT_FALSE(keeper->pending()) << c.name;
  EXPECT_EQ(shared.status.get(), c.handed_over ? app::NOT_RUNNING : "distance ~70 cm | volume 95%")
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateCleanup,
    ::testing::Values(LateCleanupCase{"TheInFlightSetLandedLast", true, true, {41550, 30012}},
                      LateCleanupCase{"TheUserSetItSinceTheStop", true, false, {50000, 36117}},
                      LateCleanupCase{"NotHandedOverTheStopDidIt", false, true, {50000, 36117}}),
    [](const ::testing::TestParamInfo<LateCleanupCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vantiro::test
