// The faults a desktop meets, each against the real parts: a real
// VantiroApp, a private PulseAudio server that is killed, restarted or
// frozen, a video camera that fails, goes blank or hangs in its read.

#include "app_fixture/video_app_test.h"

#include <cstdio>

namespace vantiro::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using SoundServerFault = VideoAppTest;

TEST_F(SoundServerFault, KilledWhileMonitoringThenBackWithinOneTick) {
  set_volume(37);
  auto& vantiro = make_video_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();

  pulse.kill();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == app::VOLUME_NOT_SET;
  })) << vantiro.status_text();
  // It stays so for as long as the server is gone, tick after tick.
  const int gone_at = witness->reads_returned();
  ASSERT_TRUE(wait_camera_reads(gone_at + 5));
  EXPECT_EQ(vantiro.status_text(), app::VOLUME_NOT_SET);
  EXPECT_TRUE(vantiro.running);

  pulse.restart();
  // The tick under way when the server came back may still have failed; the
  // one after it began with the server there and must have set the volume.
  const int back_at = witness->reads_begun();
  ASSERT_TRUE(wait_camera_reads(back_at + 2, true));
  EXPECT_TRUE(shows_distance(vantiro.status_text())) << vantiro.status_text();

  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_at(37)) << ::testing::PrintToString(pulse.sink_percents());
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
}

TEST_F(SoundServerFault, FrozenServerNeitherDeadlocksNorHoldsUpTheStop) {
  set_volume(37);
  auto& vantiro = make_video_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  vantiro.preview.show();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();

  // Each tick's setting now waits out the volume module's bound and fails;
  // the ticks go on, and the main loop keeps serving the preview.
  pulse.pause();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return vantiro.status_text() == app::VOLUME_NOT_SET;
  })) << vantiro.status_text();
  const int frozen_at = witness->reads_returned();
  ASSERT_TRUE(wait_camera_reads(frozen_at + 3)) << "the ticks stopped while the server hung";
  EXPECT_EQ(vantiro.status_text(), app::VOLUME_NOT_SET);

  pulse.resume();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << "no recovery after SIGCONT: " << vantiro.status_text();

  // A stop with the server frozen: the worker's last setting and the
  // restore each give up after the module's bound.
  pulse.pause();
  const auto begin = Clock::now();
  vantiro.stop_monitoring();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  pulse.resume();
  std::printf("stop with a frozen sound server: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LE(took.count(), STOP_BOUND.count());
  EXPECT_FALSE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_EQ(witness->held(), 0);

  // Everything works again once the server answers, the restore that the
  // stop could not make included.
  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return sink_at(37); }, std::chrono::seconds(4)))
      << ::testing::PrintToString(pulse.sink_percents());
  set_volume(52);
  ASSERT_TRUE(vantiro.start_monitoring());
  EXPECT_EQ(vantiro.original_volume, 52);
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();
  EXPECT_FALSE(sink_at(52)) << "the worker never set the volume";
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_at(52)) << ::testing::PrintToString(pulse.sink_percents());
}

struct CameraFaultCase {
  const char* name;
  CameraFault fault;
  int from;  // the first faulty read
  int to;    // the first good read after the fault
  friend void PrintTo(const CameraFaultCase& c, std::ostream* out) { *out << c.name; }
};

class CameraFaultTest : public VideoAppTest,
                        public ::testing::WithParamInterface<CameraFaultCase> {};

TEST_P(CameraFaultTest, NoReadoutHoldsEverythingUntilFramesComeBack) {
  const auto& c = GetParam();
  witness->faults = [c](int index) {
    return index >= c.from && index < c.to ? c.fault : CameraFault::none;
  };
  set_volume(37);
  auto& vantiro = make_video_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  vantiro.preview.show();

  // The first faulty read has returned, so the last good tick is complete.
  ASSERT_TRUE(wait_camera_reads(c.from + 1)) << c.name;
  const std::string held_status = vantiro.status_text();
  const auto held_volume = pulse.sink_percents();
  if (c.from == 0) {
    EXPECT_EQ(held_status, app::STARTING_CAMERA) << c.name;
    EXPECT_TRUE(sink_at(37)) << c.name;
  } else {
    EXPECT_TRUE(shows_distance(held_status)) << c.name << ": " << held_status;
  }
  ASSERT_TRUE(wait_camera_reads(c.to - 1)) << c.name;
  EXPECT_EQ(vantiro.status_text(), held_status) << c.name;
  EXPECT_EQ(pulse.sink_percents(), held_volume) << c.name << ": the volume moved without frames";
  EXPECT_TRUE(vantiro.running) << c.name;

  ASSERT_TRUE(wait_camera_reads(c.to + 2)) << c.name;
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << c.name << ": " << vantiro.status_text();
  EXPECT_FALSE(sink_at(37)) << c.name;

  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_at(37)) << c.name;
  EXPECT_EQ(witness->releases(), 1) << c.name;
  EXPECT_FALSE(witness->read_after_release()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CameraFaultTest,
    ::testing::Values(CameraFaultCase{"ReadsFailThenComeBack", CameraFault::fail, 4, 24},
                      CameraFaultCase{"EmptyFramesThenFrames", CameraFault::empty, 4, 24},
                      CameraFaultCase{"EmptyFromTheStart", CameraFault::empty, 0, 20},
                      CameraFaultCase{"FailingFromTheStart", CameraFault::fail, 0, 20}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

using HangingCamera = VideoAppTest;

TEST_F(HangingCamera, StopReturnsInTimeAndTheLateWorkerLeavesTheCameraAlone) {
  // The fourth read hangs for 5 s, as V4L2 does on an unplugged camera, and
  // then brings a face, which must not outvote the stop's restore.
  witness->faults = [](int index) { return index == 3 ? CameraFault::block : CameraFault::none; };
  set_volume(37);
  auto& vantiro = make_video_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  vantiro.preview.show();
  ASSERT_TRUE(wait_camera_reads(4, true));

  const auto begin = Clock::now();
  vantiro.stop_monitoring();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  std::printf("stop with the camera read hanging: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LE(took.count(), STOP_BOUND.count());
  EXPECT_FALSE(vantiro.running);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_TRUE(sink_at(37));
  EXPECT_FALSE(vantiro.preview.is_visible());

  // The late worker releases the camera once its read returns, and nothing
  // reads it after that.
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return witness->releases() == 1; }))
      << "the late worker never released the camera";
  EXPECT_EQ(witness->reads_begun(), 4) << "a read after the stop";
  EXPECT_FALSE(witness->release_during_read());
  EXPECT_FALSE(witness->read_after_release());
  EXPECT_TRUE(sink_at(37)) << "the late worker's face outvoted the restore";
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);

  // A new start once the late worker is gone works as any other.
  set_volume(44);
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_at(44));
  EXPECT_EQ(witness->releases(), 2);
  EXPECT_EQ(witness->most_workers_alive(), 1);
  EXPECT_FALSE(witness->older_worker_read());
  EXPECT_EQ(witness->most_held(), 1);
  EXPECT_TRUE(notifications.empty());
}

}  // namespace
}  // namespace vantiro::test
