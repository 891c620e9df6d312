// The real program's camera path, OpenCV's V4L2 back end included, against
// the user-space V4L2 camera: what it offers (sizes, pixel formats) and how
// it fails (busy, unplugged, stalled, a glitch), with the app on the private
// display and sound server and the camera library linked into this program.

#include "app_fixture/app_test.h"
#include "app_fixture/v4l2_app_test.h"
#include "common/rounding.h"
#include "distance/distance.h"
#include "faces/faces.h"
#include "tray/camera_message.h"
#include "v4l2_camera/test_camera.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vantiro::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The scene: a 96 px face in 320 x 240, 70 cm away, so 70 % volume. At any
// other size it is the same photograph with the face as many times wider as
// the frame is.
std::vector<cv::Mat> scene(cv::Size size, int face_at_320 = 96) {
  return std::vector<cv::Mat>(4, scene_frame(face_at_320, size));
}

std::vector<CameraSize> offered(const std::vector<cv::Size>& sizes, int face_at_320 = 96) {
  std::vector<CameraSize> out;
  for (const auto& size : sizes) out.push_back({size, scene(size, face_at_320)});
  return out;
}

// A size offered in a format of its own.
struct Offer {
  const char* format;
  cv::Size size;
};

std::vector<CameraSize> offered(const std::vector<Offer>& offers, int face_at_320) {
  std::vector<CameraSize> out;
  for (const auto& offer : offers) {
    out.push_back({offer.size, scene(offer.size, face_at_320), offer.format});
  }
  return out;
}

class V4l2CameraTest : public V4l2AppTest {
 protected:
  V4l2CameraTest() : V4l2AppTest("vantiro-v4l2-") {}

  // The times of the open attempts since `from` (an attempt count).
  static std::vector<std::int64_t> attempts_since(int from) {
    std::vector<std::int64_t> out;
    for (int i = from; i < TestCamera::open_attempts(); ++i)
      out.push_back(TestCamera::attempt_ns(i));
    return out;
  }
};

// What the camera offers, and what must come of it: the distance and volume
// of the same scene seen by a 320 x 240 camera, whatever size and format is
// delivered. That scene's face is `face_at_320` px wide, so its distance is
// 6720 / face_at_320 cm; the detector finds the face a few pixels off in a
// frame brought to 320 wide from another size, hence the bounds.
struct ModeCase {
  const char* name;
  std::vector<Offer> offers;  // the first is the size the camera opens at
  cv::Size delivered;
  const char* delivered_format;
  int face_at_320;
  int distance_margin_cm;
  int volume_margin;  // percentage points
  friend void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }
};

class CameraModes : public V4l2CameraTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CameraModes, SameSceneGivesTheDistanceAndVolumeOf320x240) {
  const auto& c = GetParam();
  camera.offer("YUYV", offered(c.offers, c.face_at_320));
  const double at_320_cm = 6720.0 / c.face_at_320;
  const int at_320_pct = common::round_half_even(distance::volume_for_distance(at_320_cm) * 100.0);
  set_volume(37);
  auto& vantiro = make_camera_app();
  ASSERT_TRUE(vantiro.start_monitoring()) << c.name;
  EXPECT_EQ(TestCamera::open_size(), c.delivered) << c.name << ": the size asked for";
  EXPECT_EQ(TestCamera::open_format(), c.delivered_format) << c.name << ": OpenCV's choice";

  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return shown_distance(vantiro.status_text()).has_value(); }))
      << c.name << ": no face seen: " << vantiro.status_text();
  const auto distance = shown_distance(vantiro.status_text());
  ASSERT_TRUE(distance);
  EXPECT_NEAR(*distance, at_320_cm, c.distance_margin_cm) << c.name;
  // The level glides from 100 % towards the scene's, some 15 ticks; a tick
  // at 1920 x 1080 takes long under the sanitizers.
  EXPECT_TRUE(wait_until(
      serve_qt_events, [&] { return sink_near(at_320_pct, c.volume_margin); }, seconds(120)))
      << c.name << ": " << ::testing::PrintToString(pulse.sink_percents()) << " against "
      << at_320_pct << " % at 320 x 240";

  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0)) << c.name;
  EXPECT_EQ(opens(), 1) << c.name;
  EXPECT_EQ(closes(), 1) << c.name << ": the camera was not released";
  EXPECT_TRUE(notifications.empty()) << c.name;
}

// At 70 cm (96 px at 320 wide), and at about 90 cm (75 px), beyond the
// 84 cm where a 160 x 120 camera's face, then under 40 px, was too small to
// be found at all; there a start's 100 % is not within the bound either.
const ModeCase MODE_CASES[] = {
    {"Yuyv320x240Asked",
     {{"YUYV", {640, 480}}, {"YUYV", {320, 240}}},
     {320, 240},
     "YUYV",
     96,
     2,
     2},
    {"YuyvOnly640x480", {{"YUYV", {640, 480}}}, {640, 480}, "YUYV", 96, 2, 2},
    {"YuyvOnly1280x720", {{"YUYV", {1280, 720}}}, {1280, 720}, "YUYV", 96, 2, 2},
    {"MjpgOnly320x240Asked",
     {{"MJPG", {640, 480}}, {"MJPG", {320, 240}}},
     {320, 240},
     "MJPG",
     96,
     2,
     2},
    {"MjpgOnly640x480", {{"MJPG", {640, 480}}}, {640, 480}, "MJPG", 96, 2, 2},
    {"Far320x240", {{"YUYV", {320, 240}}}, {320, 240}, "YUYV", 75, 4, 5},
    {"FarYuyvOnly160x120", {{"YUYV", {160, 120}}}, {160, 120}, "YUYV", 75, 4, 5},
    {"FarYuyvOnly424x240", {{"YUYV", {424, 240}}}, {424, 240}, "YUYV", 75, 4, 5},
    {"FarYuyvOnly640x480", {{"YUYV", {640, 480}}}, {640, 480}, "YUYV", 75, 4, 5},
    {"FarMjpgOnly1280x720", {{"MJPG", {1280, 720}}}, {1280, 720}, "MJPG", 75, 4, 5},
    {"FarMjpgOnly1920x1080", {{"MJPG", {1920, 1080}}}, {1920, 1080}, "MJPG", 75, 4, 5},
    // Most USB cameras: YUYV up to 640 x 480, MJPG up to 1920 x 1080, open
    // at their largest. OpenCV takes YUYV, the first of its list the camera
    // offers, and keeps it for the size request.
    {"BothFormats320x240Asked",
     {{"MJPG", {1920, 1080}},
      {"MJPG", {1280, 720}},
      {"MJPG", {640, 480}},
      {"MJPG", {320, 240}},
      {"YUYV", {640, 480}},
      {"YUYV", {320, 240}}},
     {320, 240},
     "YUYV",
     75,
     4,
     5},
    // ... even where only MJPG has 320 x 240.
    {"YuyvFrom640x480MjpgFrom320x240",
     {{"MJPG", {1280, 720}}, {"MJPG", {320, 240}}, {"YUYV", {640, 480}}},
     {640, 480},
     "YUYV",
     75,
     4,
     5},
};

INSTANTIATE_TEST_SUITE_P(Offers, CameraModes, ::testing::ValuesIn(MODE_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A camera that goes while monitoring, and what must hold meanwhile.
struct LossCase {
  const char* name;
  const char* fault;
  bool stop_while_gone;  // else the camera comes back and monitoring resumes
  // The longest gap between two attempts to open it again, 0 for none: a
  // stalled camera's open works, and its next read blocks in the driver.
  double reopen_gap_at_most_s;
  friend void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }
};

class CameraLoss : public V4l2CameraTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(CameraLoss, NoPictureWithinAboutThreeSecondsVolumeHeldThenBackByItself) {
  const auto& c = GetParam();
  camera.offer("YUYV", offered({{320, 240}}));
  set_volume(37);
  auto& vantiro = make_camera_app();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(vantiro.start_monitoring()) << c.name;
  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return shown_distance(vantiro.status_text()).has_value(); }))
      << c.name << ": " << vantiro.status_text();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return sink_near(70, 3); })) << c.name;

  const int attempts_at_loss = TestCamera::open_attempts();
  camera.set_fault(c.fault);
  // The status line names the loss NO_PICTURE_SECONDS after the last
  // picture, however long the read in hand blocks.
  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return vantiro.status_text() == app::NO_PICTURE; }, seconds(20)))
      << c.name << ": " << vantiro.status_text();
  const auto told_at = TestCamera::now_ns();
  // Counted from the camera's last frame; the program's clock starts once
  // that frame is analysed, a little later, more so under the sanitizers.
  const double after = seconds_between(TestCamera::last_frame_ns(), told_at);
  std::printf("%s: the status told no picture %.2f s after the last one\n", c.name, after);
  EXPECT_GE(after, in_seconds(app::NO_PICTURE_SECONDS) - 0.1) << c.name;
  EXPECT_LE(after, in_seconds(app::NO_PICTURE_SECONDS) + 2.0) << c.name;
  const auto held = pulse.sink_percents();

  if (c.stop_while_gone) {
    const auto begin = TestCamera::now_ns();
    vantiro.stop_monitoring();
    EXPECT_LE(seconds_between(begin, TestCamera::now_ns()),
              in_seconds(app::STOP_WAIT_SECONDS) + 1.0)
        << c.name;
    EXPECT_TRUE(sink_near(37, 0)) << c.name;
    EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING) << c.name;
    // A worker held in the read releases the camera when the read returns.
    EXPECT_TRUE(wait_until(
        serve_qt_events, [&] { return closes() == opens(); }, seconds(15)))
        << c.name << ": " << opens() << " opens, " << closes() << " closes";
    ::testing::internal::GetCapturedStderr();
    return;
  }

  // Gone for a while: the status and the volume stay, and the camera is
  // opened again every REOPEN_INTERVAL_SECONDS, no more often (and,
  // unplugged, not much less).
  const auto gone_until = std::chrono::steady_clock::now() + seconds(5);
  bool steady = true;
  wait_until(serve_qt_events, [&] {
    steady = steady && vantiro.status_text() == app::NO_PICTURE && pulse.sink_percents() == held;
    return !steady || std::chrono::steady_clock::now() >= gone_until;
  });
  EXPECT_TRUE(steady) << c.name << ": " << vantiro.status_text();
  EXPECT_TRUE(vantiro.running) << c.name;

  camera.set_fault("none");
  EXPECT_TRUE(wait_until(
      serve_qt_events, [&] { return shown_distance(vantiro.status_text()).has_value(); },
      seconds(15)))
      << c.name << ": " << vantiro.status_text();
  const auto attempts = attempts_since(attempts_at_loss);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const double gap = seconds_between(attempts[i - 1], attempts[i]);
    EXPECT_GE(gap, in_seconds(app::REOPEN_INTERVAL_SECONDS) - 0.1)
        << c.name << ": attempts " << i - 1 << " and " << i;
    if (c.reopen_gap_at_most_s > 0) {
      EXPECT_LE(gap, c.reopen_gap_at_most_s) << c.name << ": attempts " << i - 1 << " and " << i;
    }
  }
  if (c.reopen_gap_at_most_s > 0) {
    EXPECT_GE(attempts.size(), 3u) << c.name << ": gone for 5 s, tried " << attempts.size();
  }
  vantiro.stop_monitoring();
  EXPECT_TRUE(sink_near(37, 0)) << c.name;
  EXPECT_EQ(closes(), opens()) << c.name;

  const std::string err = ::testing::internal::GetCapturedStderr();
  auto count = [&err](const std::string& what) {
    std::size_t n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("The camera sends no picture"), 1u) << c.name << ":\n" << err;
  EXPECT_EQ(count("The camera sends pictures again"), 1u) << c.name << ":\n" << err;
  EXPECT_EQ(count("WARN"), 0u) << c.name << ": OpenCV's warnings while the camera was gone:\n"
                               << err;
}

INSTANTIATE_TEST_SUITE_P(Faults, CameraLoss,
                         ::testing::Values(LossCase{"Unplugged", "unplugged", false,
                                                    in_seconds(app::REOPEN_INTERVAL_SECONDS) + 0.5},
                                           LossCase{"Stalled", "stalled", false, 0},
                                           LossCase{"StopWhileUnplugged", "unplugged", true, 0},
                                           LossCase{"StopWhileStalled", "stalled", true, 0}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

using CameraFaults = V4l2CameraTest;

TEST_F(CameraFaults, BusyAtStartGivesTheOneNotificationAndChangesNothing) {
  camera.offer("YUYV", offered({{320, 240}}));
  camera.set_fault("busy");
  set_volume(37);
  auto& vantiro = make_camera_app();
  const std::string status = vantiro.status_text();
  EXPECT_FALSE(vantiro.start_monitoring());
  EXPECT_FALSE(vantiro.running);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].message, tray::camera_failure_message());
  EXPECT_EQ(vantiro.status_text(), status);
  EXPECT_TRUE(sink_near(37, 0));
  EXPECT_EQ(opens(), 0);

  // Free again: the next start works as any other.
  camera.set_fault("none");
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return shown_distance(vantiro.status_text()).has_value(); }));
  vantiro.stop_monitoring();
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(closes(), 1);
}

TEST_F(CameraFaults, AGlitchLateInARunChangesNothing) {
  camera.offer("YUYV", offered({{320, 240}}));
  set_volume(37);
  auto& vantiro = make_camera_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  // Well past the first 3 s of the run.
  const auto late = std::chrono::steady_clock::now() + seconds(4);
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    return std::chrono::steady_clock::now() >= late &&
           shown_distance(vantiro.status_text()).has_value();
  }));
  ASSERT_EQ(opens(), 1);

  camera.glitch(1);
  const int frames_at = TestCamera::frames();
  bool told = false;
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    told = told || vantiro.status_text() == app::NO_PICTURE;
    return TestCamera::frames() >= frames_at + 20;
  }));
  EXPECT_FALSE(told) << "one failed read was taken for a lost camera";
  EXPECT_EQ(opens(), 1) << "one failed read opened the camera again";
  EXPECT_TRUE(shown_distance(vantiro.status_text())) << vantiro.status_text();
  vantiro.stop_monitoring();
  EXPECT_EQ(closes(), 1);
}

TEST_F(CameraFaults, EveryStartIsMatchedByOneCloseAtStopAndAtQuit) {
  camera.offer("MJPG", offered({{640, 480}}));
  set_volume(37);
  auto& vantiro = make_camera_app();
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(vantiro.start_monitoring());
    ASSERT_TRUE(wait_until(serve_qt_events,
                           [&] { return TestCamera::frames() > 0 && closes() == run - 1; }));
    EXPECT_EQ(opens() - closes(), 1) << "run " << run << ": the camera is held while monitoring";
    vantiro.stop_monitoring();
    EXPECT_EQ(opens(), run);
    EXPECT_EQ(closes(), run) << "run " << run;
  }
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return shown_distance(vantiro.status_text()).has_value(); }));
  QTimer::singleShot(0, [this] { choose("Quit"); });
  vantiro.run();
  EXPECT_EQ(opens(), 3);
  EXPECT_EQ(closes(), 3) << "Quit left the camera open";
  EXPECT_TRUE(sink_near(37, 0));
}

// The tracker itself through the V4L2 camera: a new start forgets the last
// run's smoothed face width.
TEST_F(CameraFaults, ARestartBeginsFromAFreshSmoothedWidth) {
  camera.offer("YUYV", offered({{320, 240}}, 96));  // 70 cm
  distance::DistanceTracker tracker(distance::camera_zero());
  ASSERT_TRUE(tracker.start());
  int faces = 0;
  for (int i = 0; i < 40 && faces < 6; ++i) {
    const auto readout = tracker.read();
    if (readout && readout->distance_cm) ++faces;
  }
  ASSERT_EQ(faces, 6);
  tracker.stop();

  camera.offer("YUYV", offered({{320, 240}}, 140));  // 48 cm
  ASSERT_TRUE(tracker.start());
  std::optional<int> first;
  for (int i = 0; i < 40 && !first; ++i) {
    const auto readout = tracker.read();
    if (readout && readout->distance_cm) first = readout->distance_cm;
  }
  tracker.stop();
  ASSERT_TRUE(first);
  EXPECT_NEAR(*first, 48, 2) << "the first distance after the restart leans on the old run";
  EXPECT_EQ(closes(), opens());
}

}  // namespace
}  // namespace vantiro::test
