#include "preview/preview.h"
#include "preview/preview_state.h"
#include "preview_test_env.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QWidget>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vantiro::preview {
namespace {

using test::pump_for;
using test::serve_qt_events;
using test::test_display;
using test::wait_until;
using test::Worker;

const std::string TITLE = CameraPreviewWindow::WINDOW_NAME;

cv::Mat solid_frame(int width, int height, const cv::Scalar& bgr) {
  return cv::Mat(height, width, CV_8UC3, bgr);
}

// OpenCV never deletes its Qt windows, so any window ever created under the
// name leaves a widget behind: the witness that no window call was made.
int opencv_widgets() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QString::fromUtf8(CameraPreviewWindow::WINDOW_NAME)) ++count;
  }
  return count;
}

bool opencv_widget_shown() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QString::fromUtf8(CameraPreviewWindow::WINDOW_NAME) &&
        widget->isVisible()) {
      return true;
    }
  }
  return false;
}

bool window_on_screen() { return !test_display().find_windows(TITLE).empty(); }

// The colour at the centre of the preview window as the X server shows it.
cv::Vec3b colour_on_screen(const test::WindowInfo& window) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("vantiro-preview-shot-" + std::to_string(::getpid()) + ".png");
  test_display().screenshot(file);
  const cv::Mat shot = cv::imread(file.string(), cv::IMREAD_COLOR);
  std::filesystem::remove(file);
  return shot.at<cv::Vec3b>(window.y + window.height / 2, window.x + window.width / 2);
}

// Paints like the monitoring worker: on every tick service(), then one frame
// and its event processing while the preview is wanted, until stopped; then
// hides, as its last act.
class Ticker {
 public:
  Ticker(CameraPreviewWindow& preview, cv::Mat frame, std::chrono::milliseconds tick)
      : _thread([this, &preview, frame, tick] {
          while (!_stop.load()) {
            preview.service();
            if (preview.is_visible()) {
              preview.update_frame(frame);
              preview.pump_events();
              _painted.fetch_add(1);
            }
            std::this_thread::sleep_for(tick);
          }
          preview.hide();
          _ended.store(true);
        }) {}
  ~Ticker() { stop(); }

  unsigned painted() const { return _painted.load(); }

  // Waits for the worker's end while serving the main thread's events, as
  // the application's stop must.
  void stop() {
    _stop.store(true);
    if (!_thread.joinable()) return;
    if (!wait_until(serve_qt_events, [this] { return _ended.load(); })) {
      std::fprintf(stderr, "the painting worker hung\n");
      std::_Exit(3);
    }
    _thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::atomic<bool> _ended{false};
  std::atomic<unsigned> _painted{0};
  std::thread _thread;
};

constexpr auto TICK = std::chrono::milliseconds(50);

// ---------------------------------------------------------------------------
// Sequences that must never create a window.

struct NoWindowCase {
  const char* steps;  // operations in order; the last ones run on the worker
  bool wanted_after;
};

std::ostream& operator<<(std::ostream& out, const NoWindowCase& c) { return out << c.steps; }

class PreviewWithoutWindow : public testing::TestWithParam<NoWindowCase> {};

TEST_P(PreviewWithoutWindow, MakesNoWindowCall) {
  const auto& c = GetParam();
  // Earlier tests in the same process may have left OpenCV's hidden widget.
  const int widgets_before = opencv_widgets();
  CameraPreviewWindow preview;
  Worker worker;
  const cv::Mat frame = solid_frame(64, 48, {0, 0, 255});
  std::istringstream steps(c.steps);
  std::string step;
  while (steps >> step) {
    worker.run([&] {
      if (step == "show") preview.show();
      if (step == "hide") preview.hide();
      if (step == "frame") preview.update_frame(frame);
      if (step == "pump") preview.pump_events();
    });
  }
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(preview.is_visible(), c.wanted_after) << c.steps;
  EXPECT_EQ(opencv_widgets(), widgets_before) << c.steps;
  EXPECT_FALSE(opencv_widget_shown()) << c.steps;
  EXPECT_FALSE(window_on_screen()) << c.steps;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PreviewWithoutWindow,
    testing::Values(NoWindowCase{"show hide", false}, NoWindowCase{"hide", false},
                    NoWindowCase{"hide hide", false}, NoWindowCase{"frame pump", false},
                    NoWindowCase{"show", true}, NoWindowCase{"show show pump", true},
                    NoWindowCase{"show hide frame pump hide", false}));

// ---------------------------------------------------------------------------
// The window itself.

class PreviewFrameSize : public testing::TestWithParam<cv::Size> {};

TEST_P(PreviewFrameSize, FirstFrameMakesOnePlainWindowOfItsSizeAndLaterFramesReuseIt) {
  const cv::Size size = GetParam();
  CameraPreviewWindow preview;
  Worker worker;
  preview.show();
  // Blue-green-red order on purpose: the screen must show these channels
  // as handed in.
  const cv::Vec3b first_colour(200, 40, 10);
  const cv::Vec3b later_colour(20, 180, 90);
  worker.run([&] {
    preview.update_frame(solid_frame(size.width, size.height, first_colour));
    preview.pump_events();
  });

  std::optional<test::WindowInfo> window;
  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return (window = test_display().find_window(TITLE)).has_value(); }))
      << "no window titled " << TITLE << " for a " << size << " frame";
  // No toolbar or status bar: the client area is exactly the frame.
  EXPECT_EQ(window->width, size.width) << size;
  EXPECT_EQ(window->height, size.height) << size;
  ASSERT_TRUE(
      wait_until(serve_qt_events, [&] { return colour_on_screen(*window) == first_colour; }))
      << "the first frame never showed; " << size;

  for (int i = 0; i < 5; ++i) {
    worker.run([&] {
      preview.update_frame(solid_frame(size.width, size.height, later_colour));
      preview.pump_events();
    });
  }
  ASSERT_TRUE(
      wait_until(serve_qt_events, [&] { return colour_on_screen(*window) == later_colour; }))
      << "later frames did not replace the image; " << size;
  EXPECT_TRUE(preview.is_visible());
  EXPECT_EQ(opencv_widgets(), 1) << size;
  const auto windows = test_display().find_windows(TITLE);
  ASSERT_EQ(windows.size(), 1U) << size;
  EXPECT_EQ(windows.front().id, window->id) << "a later frame made a new window; " << size;

  worker.run([&] { preview.hide(); });
}

INSTANTIATE_TEST_SUITE_P(Sizes, PreviewFrameSize,
                         testing::Values(cv::Size(320, 240), cv::Size(640, 480),
                                         cv::Size(161, 97)));

// hide takes the window off the screen by itself, from either thread.
class PreviewHideFrom : public testing::TestWithParam<const char*> {};

TEST_P(PreviewHideFrom, HideTakesTheWindowOffTheScreen) {
  const std::string from = GetParam();
  CameraPreviewWindow preview;
  Worker worker;
  preview.show();
  worker.run([&] {
    preview.update_frame(solid_frame(320, 240, {0, 255, 0}));
    preview.pump_events();
  });
  ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen)) << from;

  if (from == "main") {
    preview.hide();
  } else {
    worker.run([&] { preview.hide(); });
  }
  EXPECT_FALSE(preview.is_visible()) << from;
  ASSERT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); }))
      << "window stayed after hide on " << from;

  // A frame after the hide must not bring it back.
  worker.run([&] {
    preview.update_frame(solid_frame(320, 240, {0, 255, 0}));
    preview.pump_events();
  });
  pump_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opencv_widget_shown()) << from;
  EXPECT_FALSE(window_on_screen()) << from;
}

INSTANTIATE_TEST_SUITE_P(Threads, PreviewHideFrom, testing::Values("main", "worker"));

// Where only the window's own thread may destroy it (Win32), a hide from the
// tray leaves the window to the worker. The worker's next tick takes it down
// even when the camera brought no frame, so the window never waits for one.
TEST(PreviewOwnerThreadOnly, AHideFromTheTrayEndsAtTheWorkersNextTickWithoutAFrame) {
  CameraPreviewWindow preview;
  destroy_only_on_owner_thread(preview);
  Worker worker;
  preview.show();
  worker.run([&] {
    preview.update_frame(solid_frame(320, 240, {0, 200, 200}));
    preview.pump_events();
  });
  ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen));

  preview.hide();
  EXPECT_FALSE(preview.is_visible());
  pump_for(std::chrono::milliseconds(200));
  // Had the tray's hide destroyed it, the tick below would prove nothing.
  ASSERT_TRUE(window_on_screen()) << "the tray destroyed a window it may not touch";

  worker.run([&] { preview.service(); });  // a tick without a readout
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); }))
      << "the window stayed after the worker's tick";
  EXPECT_FALSE(opencv_widget_shown());
  EXPECT_FALSE(preview.is_visible());
}

// The close button, as the window manager delivers it, while the worker
// keeps painting at the tick rate and the main thread serves events.
TEST(PreviewClose, WindowManagerCloseIsNoticedAndALaterShowMakesTheWindowAnew) {
  CameraPreviewWindow preview;
  preview.show();
  {
    Ticker ticker(preview, solid_frame(320, 240, {255, 0, 0}), TICK);
    ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen));
    ASSERT_TRUE(wait_until(serve_qt_events, [&] { return ticker.painted() >= 3; }));

    ASSERT_TRUE(test_display().close_window(TITLE));
    ASSERT_TRUE(wait_until(serve_qt_events, [&] { return !preview.is_visible(); }))
        << "the close by the window manager was never noticed";
    ASSERT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); }));

    // Monitoring goes on; the window stays closed while frames keep coming.
    const unsigned painted = ticker.painted();
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ticker.painted(), painted) << "frames were painted after the close";
    EXPECT_FALSE(opencv_widget_shown());
    EXPECT_FALSE(window_on_screen());

    // Choosing the preview again: the next frame makes the window anew.
    preview.show();
    ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen))
        << "no window after show following a close";
    const auto window = test_display().find_window(TITLE);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->width, 320);
    EXPECT_EQ(window->height, 240);
    EXPECT_TRUE(preview.is_visible());
  }
  // The worker's last act hid it.
  EXPECT_FALSE(preview.is_visible());
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); }));
}

TEST(PreviewClose, KeyPressesInTheWindowDoNothing) {
  CameraPreviewWindow preview;
  preview.show();
  Ticker ticker(preview, solid_frame(200, 150, {10, 10, 10}), TICK);
  std::optional<test::WindowInfo> window;
  ASSERT_TRUE(wait_until(serve_qt_events,
                         [&] { return (window = test_display().find_window(TITLE)).has_value(); }));
  for (const char* key : {"q", "Escape", "space", "Return"}) {
    test::run_command({"env", "DISPLAY=" + test_display().name(), "xdotool", "key", "--window",
                       std::to_string(window->id), key});
  }
  const unsigned painted = ticker.painted();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return ticker.painted() >= painted + 5; }));
  EXPECT_TRUE(preview.is_visible());
  EXPECT_TRUE(window_on_screen());
}

// A hide from the main thread while the worker is inside a frame (its imshow
// waiting for the main thread): the hide finds either no window yet or one
// that the pending imshow is about to show again. Either way the window must
// end off the screen with the preview not wanted.
class PreviewHideDuringFrame : public testing::TestWithParam<const char*> {};

TEST_P(PreviewHideDuringFrame, EndsHiddenWithNoWindow) {
  const std::string which = GetParam();
  CameraPreviewWindow preview;
  Worker worker;
  const cv::Mat frame = solid_frame(160, 120, {30, 60, 90});
  preview.show();
  if (which == "later frame") {
    worker.run([&] {
      preview.update_frame(frame);
      preview.pump_events();
    });
    ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen));
  }
  std::atomic<bool> inside{false};
  worker.post([&] {
    inside.store(true);
    preview.update_frame(frame);
    preview.pump_events();
  });
  // Not serving events here keeps the worker inside the frame's window call.
  while (!inside.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  preview.hide();
  worker.wait();

  EXPECT_FALSE(preview.is_visible()) << which;
  pump_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opencv_widget_shown()) << "window left on screen after a hide during the " << which;
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); })) << which;
}

INSTANTIATE_TEST_SUITE_P(Frames, PreviewHideDuringFrame,
                         testing::Values("first frame", "later frame"));

// ---------------------------------------------------------------------------
// No files.

TEST(PreviewFiles, ASessionWritesNoSettings) {
  CameraPreviewWindow preview;
  preview.show();
  {
    Ticker ticker(preview, solid_frame(320, 240, {0, 128, 255}), TICK);
    ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen));
    ASSERT_TRUE(test_display().close_window(TITLE));
    ASSERT_TRUE(wait_until(serve_qt_events, [&] { return !preview.is_visible(); }));
    preview.show();
    ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen));
    preview.hide();
    ASSERT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); }));
    preview.show();
    ASSERT_TRUE(wait_until(serve_qt_events, window_on_screen));
  }
  pump_for(std::chrono::milliseconds(200));
  std::vector<std::string> written;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(test::config_home(), error)) {
    written.push_back(entry.path().string());
  }
  EXPECT_TRUE(written.empty()) << "first file written: "
                               << (written.empty() ? "" : written.front());
}

// ---------------------------------------------------------------------------
// Two threads at once.

// Under both destruction rules: any thread (Qt), and only the window's own
// thread (as on Win32), where the main thread's hides leave the window to the
// worker's ticks.
class PreviewThreads : public testing::TestWithParam<const char*> {};

TEST_P(PreviewThreads, ToggleFromMainWhileWorkerPaintsEndsHiddenWithoutHanging) {
  const std::string rule = GetParam();
  CameraPreviewWindow preview;
  if (rule == "owner thread only") destroy_only_on_owner_thread(preview);
  std::mt19937 random(4);  // fixed: a failure must be reproducible
  std::uniform_int_distribution<int> pause_ms(0, 60);
  constexpr int TOGGLES = 300;
  {
    Ticker ticker(preview, solid_frame(160, 120, {90, 90, 200}), std::chrono::milliseconds(TICK));
    for (int i = 0; i < TOGGLES; ++i) {
      if (preview.is_visible()) {
        preview.hide();
      } else {
        preview.show();
      }
      pump_for(std::chrono::milliseconds(pause_ms(random)));
    }
    preview.hide();
    EXPECT_FALSE(preview.is_visible());
    // The window leaves (at the worker's next tick, where only it may
    // destroy it), and frames that were on their way when the hide came must
    // not bring it back.
    ASSERT_TRUE(wait_until(serve_qt_events, [] { return !opencv_widget_shown(); })) << rule;
    pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(opencv_widget_shown()) << "the window came back after the last hide; " << rule;
    EXPECT_GT(ticker.painted(), 0U) << "the worker never painted: the test proved nothing";
  }
  EXPECT_FALSE(preview.is_visible());
  EXPECT_FALSE(opencv_widget_shown());
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !window_on_screen(); }));
  EXPECT_LE(opencv_widgets(), 1) << "more than one window was made under the one name";
}

INSTANTIATE_TEST_SUITE_P(DestroyRules, PreviewThreads,
                         testing::Values("any thread", "owner thread only"));

}  // namespace
}  // namespace vantiro::preview
