#pragma once

// What every preview test shares: the private display, a worker thread that
// makes the window calls as the monitoring worker does, and waits that keep
// the main thread's Qt event loop serving, as the tray application does.

#include "display/test_display.h"
#include "process/wait_until.h"
#include "qt/serve_events.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace vantiro::test {

// Set up by the test program's main before any test runs, as
// test_display() is.
const std::filesystem::path& config_home();

// Serves events for a while, so that asynchronous work settles.
inline void pump_for(std::chrono::milliseconds duration) { serve_qt_events(duration); }

// One thread that runs tasks in order, like the monitoring worker.
class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `task` on the worker while the main thread serves events; returns
  // when it has finished. A task that hangs ends the test program.
  void run(std::function<void()> task);

  // Hands `task` to the worker and returns at once, serving no events; the
  // worker then blocks in any window call that needs the main thread.
  void post(std::function<void()> task);
  // Serves events until every task handed over has finished.
  void wait();

 private:
  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _tasks;
  bool _quit = false;
  std::thread _thread;
};

}  // namespace vantiro::test
