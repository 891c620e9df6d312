// The camera as a second actor: it stalls while the user stops and starts
// again, it is pulled out and plugged back in, and it sends bytes that are
// no picture. The real program's camera path (OpenCV's V4L2 back end
// included) on the user-space V4L2 camera, with the app on the private
// display and sound server.

#include "app_fixture/app_test.h"
#include "app_fixture/v4l2_app_test.h"
#include "faces/faces.h"
#include "v4l2_camera/test_camera.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A 96 px face in 320 x 240: 70 cm, so 70 % volume.
const cv::Size QVGA(320, 240);
constexpr int FACE_AT_70_CM = 96;

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return -1;
}

// The peak resident size starts again from the present one.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

class SecondActorCamera : public V4l2AppTest {
 protected:
  SecondActorCamera() : V4l2AppTest("vantiro-second-actor-") {}

  void offer_face() {
    camera.offer("YUYV", {{QVGA, std::vector<cv::Mat>(4, face_frame(FACE_AT_70_CM, QVGA))}});
  }
};

// Stop while the camera stalls, then Start at once: the program's own last
// run lets go of the camera within a read's bound, and the start waits for
// that instead of telling the user the camera is taken.
TEST_F(SecondActorCamera, StartRightAfterAStopDuringAStallFindsTheCameraFree) {
  offer_face();
  set_volume(37);
  auto& vantiro = make_camera_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return shown_distance(vantiro.status_text()).has_value();
  })) << vantiro.status_text();

  camera.set_fault("stalled");
  // The worker is inside a read that gets no frame.
  ASSERT_TRUE(wait_until(serve_qt_events, [] {
    return seconds_between(TestCamera::last_frame_ns(), TestCamera::now_ns()) >= 0.5;
  }));
  const int attempts_before = TestCamera::open_attempts();
  const auto stopped_at = TestCamera::now_ns();
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0));

  const bool started = vantiro.start_monitoring();
  const auto started_at = TestCamera::now_ns();
  EXPECT_TRUE(started);
  EXPECT_TRUE(notifications.empty()) << notifications.front().message;
  std::printf("start returned %.2f s after the stop\n", seconds_between(stopped_at, started_at));
  EXPECT_LE(seconds_between(stopped_at, started_at),
            in_seconds(app::CAMERA_RELEASE_WAIT_SECONDS) + 1.0);
  // One attempt, and it found the camera free: the stalled run had let go.
  ASSERT_EQ(TestCamera::open_attempts(), attempts_before + 1);
  const double opened_after = seconds_between(stopped_at, TestCamera::attempt_ns(attempts_before));
  std::printf("the camera was opened again %.2f s after the stop\n", opened_after);
  EXPECT_LE(opened_after, in_seconds(distance::CAMERA_READ_TIMEOUT_SECONDS) + 1.5)
      << "the stalled read held the camera";
  EXPECT_EQ(opens(), 2);
  ASSERT_TRUE(started);

  camera.set_fault("none");
  EXPECT_TRUE(wait_until(
      serve_qt_events, [&] { return shown_distance(vantiro.status_text()).has_value(); },
      seconds(15)))
      << vantiro.status_text();
  EXPECT_TRUE(wait_until(serve_qt_events, [&] { return sink_near(70, 3); }));
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0));
  EXPECT_EQ(closes(), opens());
}

// Stop while the camera stalls, and the user's hand on the volume 0.1 s
// later, while the stop still waits for the stalled read: the stop has
// already put the level back and says so, and neither the end of its wait
// nor the read that returns afterwards writes over the user's level. A later
// Quit (the same stop again) puts the start level back all the same.
TEST_F(SecondActorCamera, ALevelTheUserSetsRightAfterAStopDuringAStallStays) {
  offer_face();
  set_volume(37);
  auto& vantiro = make_camera_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return sink_near(70, 3); })) << volume();

  camera.set_fault("stalled");
  ASSERT_TRUE(wait_until(serve_qt_events, [] {
    return seconds_between(TestCamera::last_frame_ns(), TestCamera::now_ns()) >= 0.5;
  }));
  std::optional<std::vector<MenuLine>> menu_then;
  std::string status_then;
  int volume_then = -1;
  QTimer::singleShot(100, [&] {
    menu_then = labels();
    status_then = vantiro.status_text();
    volume_then = volume();
    set_volume(150);
  });
  const auto stopped_at = Clock::now();
  vantiro.stop_monitoring();
  const auto stop_took = Clock::now() - stopped_at;
  ASSERT_TRUE(menu_then.has_value()) << "the stop's wait did not serve the event loop";
  std::printf("the stop returned after %.2f s\n", std::chrono::duration<double>(stop_took).count());
  EXPECT_EQ(menu_then->front().text, "Start Monitoring");
  EXPECT_EQ(status_then, app::NOT_RUNNING);
  EXPECT_EQ(volume_then, 37) << "not put back before the wait";
  EXPECT_TRUE(sink_near(150, 0)) << volume() << " % when the stop returned, after "
                                 << std::chrono::duration<double>(stop_took).count() << " s";

  // The stalled read returns within its 2 s bound (perhaps during the stop's
  // wait); the worker then ends.
  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return !vantiro.worker_alive(); }, seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(sink_near(150, 0)) << volume() << " % after the stalled read returned";
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
  EXPECT_EQ(closes(), opens());

  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0)) << volume();
}

// A camera pulled out and plugged back in, five times: each time the volume
// goes on from the level it had, the smoothing of the run kept across the
// program's own reopening.
TEST_F(SecondActorCamera, FiveUnplugsAndReplugsNeverRaiseTheVolume) {
  offer_face();
  set_volume(37);
  auto& vantiro = make_camera_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return sink_near(70, 1); })) << volume();

  for (int cycle = 1; cycle <= 5; ++cycle) {
    const int before = volume();
    camera.set_fault("unplugged");
    ASSERT_TRUE(wait_until(
        serve_qt_events, [&] { return vantiro.status_text() == app::NO_PICTURE; }, seconds(20)))
        << "cycle " << cycle << ": " << vantiro.status_text();
    const int opens_while_gone = opens();
    camera.set_fault("none");

    // From the replug until 2 s after the first picture, on every poll.
    int highest = before;
    std::optional<Clock::time_point> back_at;
    const bool watched = wait_until(
        serve_qt_events,
        [&] {
          highest = std::max(highest, volume());
          if (!back_at && opens() > opens_while_gone &&
              shown_distance(vantiro.status_text()).has_value()) {
            back_at = Clock::now();
          }
          return back_at && Clock::now() - *back_at >= seconds(2);
        },
        seconds(20));
    ASSERT_TRUE(watched) << "cycle " << cycle << ": " << vantiro.status_text();
    std::printf("cycle %d: %d %% before the unplug, at most %d %% after the replug\n", cycle,
                before, highest);
    EXPECT_LE(highest, before + 8) << "cycle " << cycle;
  }
  EXPECT_EQ(opens(), 6);
  EXPECT_TRUE(notifications.empty());
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0));
  EXPECT_EQ(closes(), opens());
}

// A frame that is no picture, once in every 60 of an MJPG camera's.
struct BadFrameCase {
  const char* name;
  std::vector<unsigned char> (*bad)(const std::vector<unsigned char>& good);
  friend void PrintTo(const BadFrameCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<unsigned char> no_bytes(const std::vector<unsigned char>&) { return {}; }

// The good frame's bytes with its frame header claiming 30000 x 30000.
std::vector<unsigned char> claims_30000_square(const std::vector<unsigned char>& good) {
  return jpeg_claiming(good, 30000, 30000);
}

class SecondActorCameraFrames : public SecondActorCamera,
                                public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(SecondActorCameraFrames, MonitoringGoesOnWithinBoundedMemory) {
  const auto& c = GetParam();
  const auto good = to_mjpg(face_frame(FACE_AT_70_CM, QVGA));
  std::vector<std::vector<unsigned char>> frames(60, good);
  frames[30] = c.bad(good);
  camera.offer_bytes("MJPG", QVGA, frames);
  set_volume(37);
  auto& vantiro = make_camera_app();

  ASSERT_TRUE(reset_peak_memory());
  const long resident_kb = status_kb("VmRSS");
  ASSERT_TRUE(vantiro.start_monitoring()) << c.name;
  const int frames_at_start = TestCamera::frames();
  // Four bad frames among them, at least.
  bool went_on = true;
  ASSERT_TRUE(wait_until(
      serve_qt_events,
      [&] {
        went_on = went_on && vantiro.running;
        return !went_on || TestCamera::frames() >= frames_at_start + 4 * 60;
      },
      seconds(120)))
      << c.name;
  const long peak_kb = status_kb("VmHWM");
  std::printf("%s: resident %ld MB before, at most %ld MB meanwhile\n", c.name, resident_kb / 1024,
              peak_kb / 1024);

  EXPECT_TRUE(went_on) << c.name << ": " << vantiro.status_text();
  EXPECT_TRUE(notifications.empty()) << c.name << ": " << notifications.front().message;
  EXPECT_TRUE(shown_distance(vantiro.status_text()).has_value())
      << c.name << ": " << vantiro.status_text();
  EXPECT_TRUE(sink_near(70, 3)) << c.name;
  // A decoded 320 x 240 frame is 230 kB; the bound leaves room for the
  // address sanitizer's quarantine of freed frames (115 MB seen here), where
  // one frame decoded at 30000 x 30000 takes 2.7 GB.
  EXPECT_LE(peak_kb - resident_kb, 200 * 1024) << c.name << ": the frames' memory grew";
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0)) << c.name;
  EXPECT_EQ(closes(), opens()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Bad, SecondActorCameraFrames,
                         ::testing::Values(BadFrameCase{"EmptyMjpgFrameOneIn60", no_bytes},
                                           BadFrameCase{"FrameClaiming30000x30000OneIn60",
                                                        claims_30000_square}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace vantiro::test
