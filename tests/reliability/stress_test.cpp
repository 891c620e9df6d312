// Random menu actions against the real application, as an impatient user
// would make them: monitoring on and off, the preview on and off, the
// preview closed by the window manager, with gaps of 0 to 100 ms. After
// every stop the controller's promises must hold, whatever the worker was
// doing when the stop came.

#include "app_fixture/video_app_test.h"
#include "display/test_display.h"
#include "qt/serve_events.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

namespace vantiro::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int DEFAULT_ACTIONS = 2000;
constexpr const char* PREVIEW = preview::CameraPreviewWindow::WINDOW_NAME;

// A run can be repeated with the seed it printed, or made shorter.
unsigned env_number(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<unsigned>(std::stoul(value)) : fallback;
}

using StressTest = VideoAppTest;

TEST_F(StressTest, RandomMenuActionsKeepEveryPromiseAtEveryStop) {
  const unsigned actions = env_number("VANTIRO_STRESS_ACTIONS", DEFAULT_ACTIONS);
  const unsigned seed = env_number("VANTIRO_STRESS_SEED", std::random_device{}());
  std::mt19937 rng(seed);
  auto& vantiro = make_video_app();
  int recorded = 100;
  int stops = 0;
  milliseconds longest{0};
  std::string where;

  // The user moves the volume by hand while monitoring is off, so that each
  // run records a different value.
  const auto before_start = [&] {
    recorded = std::uniform_int_distribution<int>(0, 100)(rng);
    set_volume(recorded);
  };

  const auto timed_stop = [&](const std::string& label) {
    const auto begin = Clock::now();
    choose(label);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    ++stops;
    longest = std::max(longest, took);
    EXPECT_LE(took.count(), STOP_BOUND.count()) << where;
    if (took > app::STOP_WAIT_SECONDS) {
      // The worker outlived the wait; it releases the camera once it ends.
      EXPECT_TRUE(wait_until(serve_qt_events, [&] { return witness->held() == 0; })) << where;
    }
  };

  const auto check_stopped = [&] {
    EXPECT_FALSE(vantiro.running) << where;
    EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING) << where;
    EXPECT_EQ(vantiro.original_volume, recorded) << where;
    EXPECT_TRUE(sink_at(recorded))
        << where << ": sink " << ::testing::PrintToString(pulse.sink_percents()) << ", recorded "
        << recorded;
    EXPECT_FALSE(vantiro.preview.is_visible()) << where;
    EXPECT_TRUE(
        wait_until(serve_qt_events, [&] { return test_display().find_windows(PREVIEW).empty(); }))
        << where << ": the preview stayed on screen";
    EXPECT_EQ(witness->held(), 0) << where << ": the camera was not released";
    EXPECT_LE(witness->most_workers_alive(), 1) << where;
    EXPECT_FALSE(witness->older_worker_read()) << where;
    EXPECT_LE(witness->most_concurrent_reads(), 1) << where;
    EXPECT_LE(witness->most_held(), 1) << where;
    EXPECT_FALSE(witness->read_after_release()) << where;
    EXPECT_FALSE(witness->release_during_read()) << where;
  };

  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> gap(0, 100);
  unsigned done = 0;
  for (; done < actions && !HasFailure(); ++done) {
    const int action = pick(rng);
    std::ostringstream context;
    context << "action " << done << " (seed " << seed << ")";
    where = context.str();
    if (action < 5) {
      if (vantiro.running) {
        timed_stop("Stop Monitoring");
        check_stopped();
      } else {
        before_start();
        choose("Start Monitoring");
        EXPECT_TRUE(vantiro.running) << where;
      }
    } else if (action < 8) {
      if (!vantiro.running) {
        before_start();
      }
      // Whichever the label: a close by the window manager asked for just
      // before may land while the menu opens.
      choose_either("Hide Camera Preview", "Show Camera Preview");
      EXPECT_TRUE(vantiro.running) << where;
    } else {
      test_display().close_window(PREVIEW);
    }
    serve_qt_events(milliseconds(gap(rng)));
  }

  where = "Quit (seed " + std::to_string(seed) + ")";
  if (!HasFailure()) {
    if (!vantiro.running) {
      before_start();
      choose("Show Camera Preview");
      ASSERT_TRUE(wait_until(serve_qt_events, [&] {
        return shows_distance(vantiro.status_text());
      })) << where;
    }
    timed_stop("Quit");
    check_stopped();
  }

  std::printf("stress: seed %u, %u actions, %d stops, longest stop %lld ms\n", seed, done, stops,
              static_cast<long long>(longest.count()));
  std::fflush(stdout);
  EXPECT_EQ(done, actions);
}

}  // namespace
}  // namespace vantiro::test
