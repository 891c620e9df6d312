// The run protocol's decisions, without a display, a camera or a sound
// server: a worker body that the test parks at chosen points, and a stop
// that gives up waiting at each of them.

#include "app/monitor_run.h"
#include "process/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vantiro::test {
namespace {

using app::MonitorRun;

enum class Place { inside_tick, between_ticks, after_loop };

std::string name_of(Place place) {
  switch (place) {
    case Place::inside_tick:
      return "inside a tick";
    case Place::between_ticks:
      return "between ticks";
    case Place::after_loop:
      return "after its loop";
  }
  return "?";
}

// A worker that parks at `park_at` until released, then goes on to its end
// (at most one more tick, which throws if `throw_after_park`).
struct ParkedWorker {
  std::mutex lock;
  std::condition_variable changed;
  bool parked = false;
  bool released = false;
  bool cleanup_seen = false;
  int ticks = 0;
  std::atomic<int> failures{0};

  void park() {
    std::unique_lock guard(lock);
    parked = true;
    changed.notify_all();
    changed.wait(guard, [this] { return released; });
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
  bool is_parked() {
    std::lock_guard guard(lock);
    return parked;
  }

  std::shared_ptr<MonitorRun> launch(const std::shared_ptr<std::atomic<bool>>& stop, Place park_at,
                                     bool throw_after_park) {
    return MonitorRun::launch(
        stop,
        [this, park_at, throw_after_park](MonitorRun& run) {
          while (run.enter_tick()) {
            ++ticks;
            if (park_at == Place::inside_tick && ticks == 1) {
              park();
              if (throw_after_park) throw std::runtime_error("scripted fault");
            }
            if (!run.leave_tick()) break;
            if (park_at == Place::between_ticks && ticks == 1) park();
          }
          if (park_at == Place::after_loop) park();
          cleanup_seen = run.handed_over_cleanup();
        },
        [this](const std::shared_ptr<MonitorRun>&) { ++failures; });
  }
};

struct HandOverCase {
  Place worker_at;  // where the worker is when the stop gives up waiting
  bool taken;       // the worker takes the camera's release over
  friend void PrintTo(const HandOverCase& c, std::ostream* out) { *out << name_of(c.worker_at); }
};

class HandOverTest : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(HandOverTest, OnlyAWorkerInsideATickTakesTheReleaseOver) {
  const auto& c = GetParam();
  const auto where = name_of(c.worker_at);
  ParkedWorker worker;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // In its loop the worker ticks until told to stop; after its loop, it
  // was stopped before parking.
  if (c.worker_at == Place::after_loop) stop->store(true);
  const auto run = worker.launch(stop, c.worker_at, false);
  ASSERT_TRUE(wait_until([&] { return worker.is_parked(); })) << where;

  stop->store(true);
  EXPECT_EQ(run->hand_over_cleanup(), c.taken) << where;
  worker.release();
  ASSERT_TRUE(wait_until([&] { return run->ended(); })) << where;

  EXPECT_EQ(worker.ticks, c.worker_at == Place::after_loop ? 0 : 1)
      << where << ": a tick began after the stop signal";
  EXPECT_EQ(worker.cleanup_seen, c.taken) << where;
  EXPECT_FALSE(run->hand_over_cleanup()) << where << ": an ended worker took it over";
  EXPECT_EQ(worker.failures, 0) << where;
}

INSTANTIATE_TEST_SUITE_P(Places, HandOverTest,
                         ::testing::Values(HandOverCase{Place::inside_tick, true},
                                           HandOverCase{Place::between_ticks, false},
                                           HandOverCase{Place::after_loop, false}),
                         [](const auto& test_info) {
                           std::string name = name_of(test_info.param.worker_at);
                           std::erase(name, ' ');
                           return name;
                         });

TEST(MonitorRun, ASecondStopLeavesTheReleaseToTheWorkerThatTookItOver) {
  // Stop, then Quit, while the worker is still inside its tick: neither may
  // release the camera under it.
  ParkedWorker worker;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto run = MonitorRun::launch(stop,
                                      [&worker](MonitorRun& self) {
                                        while (self.enter_tick()) {
                                          worker.park();
                                          self.leave_tick();
                                        }
                                        worker.cleanup_seen = self.handed_over_cleanup();
                                      },
                                      {});
  ASSERT_TRUE(wait_until([&] { return worker.is_parked(); }));
  stop->store(true);
  ASSERT_TRUE(run->hand_over_cleanup());
  EXPECT_TRUE(run->hand_over_cleanup()) << "the second stop would release the camera itself";
  worker.release();
  ASSERT_TRUE(wait_until([&] { return run->ended(); }));
  EXPECT_TRUE(worker.cleanup_seen);
}

TEST(MonitorRun, AnErrorEndsTheWorkerAndIsReportedOnce) {
  ParkedWorker worker;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto run = worker.launch(stop, Place::inside_tick, true);
  ASSERT_TRUE(wait_until([&] { return worker.is_parked(); }));
  EXPECT_FALSE(run->ended());
  worker.release();
  ASSERT_TRUE(wait_until([&] { return worker.failures > 0; }));
  EXPECT_TRUE(run->ended()) << "reported before the run counted as ended";
  EXPECT_EQ(worker.failures, 1);
  // Ended by the error: a stop now releases the camera itself.
  stop->store(true);
  EXPECT_FALSE(run->hand_over_cleanup());
}

// A read that throws while a stop gives up waiting: the stop's hand-over
// comes just before or just after the worker's error path looks for one.
// Either way exactly one of the two releases the camera: the worker when it
// saw the hand-over, the stop when its hand-over was refused.
class ErrorPathHandOver : public ::testing::TestWithParam<bool> {};

TEST_P(ErrorPathHandOver, LeavesTheReleaseToExactlyOneSide) {
  const bool stop_first = GetParam();
  ParkedWorker before_look;
  ParkedWorker after_look;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> worker_releases{false};
  const auto run = MonitorRun::launch(stop,
                                      [&](MonitorRun& self) {
                                        try {
                                          while (self.enter_tick()) {
                                            throw std::runtime_error("the camera read failed");
                                          }
                                        } catch (...) {
                                          before_look.park();
                                          worker_releases = self.leave_tick_on_error();
                                          after_look.park();
                                          throw;
                                        }
                                      },
                                      {});
  ASSERT_TRUE(wait_until([&] { return before_look.is_parked(); }));
  stop->store(true);
  bool stop_handed_over = false;
  if (stop_first) {
    stop_handed_over = run->hand_over_cleanup();
    before_look.release();
    ASSERT_TRUE(wait_until([&] { return after_look.is_parked(); }));
  } else {
    before_look.release();
    ASSERT_TRUE(wait_until([&] { return after_look.is_parked(); }));
    stop_handed_over = run->hand_over_cleanup();
  }
  after_look.release();
  ASSERT_TRUE(wait_until([&] { return run->ended(); }));
  EXPECT_EQ(stop_handed_over, stop_first);
  EXPECT_EQ(worker_releases.load(), stop_handed_over)
      << (stop_handed_over ? "handed over, and nobody released the camera"
                           : "refused, and both released the camera");
}

INSTANTIATE_TEST_SUITE_P(Orders, ErrorPathHandOver, ::testing::Bool(), [](const auto& test_info) {
  return std::string(test_info.param ? "StopFirst" : "WorkerFirst");
});

}  // namespace
}  // namespace vantiro::test
