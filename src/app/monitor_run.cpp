/*
 * Runs a worker body on a detached thread and settles, through flags under one mutex, whether the
 * worker or the stopping thread does the cleanup. The worker brackets its work with enter_tick and
 * leave_tick; a stop first waits, then tries the hand-over. Separately, actions arriving during a
 * transition are queued and posted when the outermost one ends.
 */
#include "app/monitor_run.h"

#include <thread>
#include <utility>

namespace vantiro::app {

std::shared_ptr<MonitorRun> MonitorRun::launch(std::shared_ptr<std::atomic<bool>> stop, Body body,
                                               OnFailure on_failure) {
  std::shared_ptr<MonitorRun> run(new MonitorRun(std::move(stop)));
  // The captured `run` keeps the object alive for the detached thread after the caller drops its
  // own pointer.
  std::thread([run, body = std::move(body), on_failure = std::move(on_failure)] {
    bool failed = false;
    // The thread's boundary: nothing may escape it.
    try {
      body(*run);
    } catch (...) {
      failed = true;
      std::lock_guard guard(run->_lock);
      run->_in_tick = false;
    }
    run->_finish();
    if (failed && on_failure) {
      on_failure(run);
    }
  }).detach();
  return run;
}

void MonitorRun::_finish() {
  std::lock_guard guard(_lock);
  _ended = true;
  if (_wake_waiter) {
    _wake_waiter();
  }
}

bool MonitorRun::wait_for_end(tray::TrayIcon& icon, std::chrono::milliseconds limit) {
  {
    std::lock_guard guard(_lock);
    if (_ended) {
      return true;
    }
    // Set under the same lock as the `_ended` look, so an end falling in between cannot go
    // unnoticed.
    _wake_waiter = icon.waker();
  }
  // Waits without `_lock`, which the predicate takes through ended() and the worker needs to
  // finish.
  const bool ended = icon.wait_serving_events(limit, [this] { return this->ended(); });
  std::lock_guard guard(_lock);
  _wake_waiter = nullptr;
  // Looks again, since the worker may have ended just after the limit ran out.
  return ended || _ended;
}

bool MonitorRun::hand_over_cleanup() {
  std::lock_guard guard(_lock);
  if (_ended || !(_in_tick || _cleanup_handed_over)) {
    return false;
  }
  _cleanup_handed_over = true;
  return true;
}

bool MonitorRun::ended() const {
  std::lock_guard guard(_lock);
  return _ended;
}

bool MonitorRun::enter_tick() {
  std::lock_guard guard(_lock);
  if (_stop->load() || _cleanup_handed_over) {
    return false;
  }
  _in_tick = true;
  return true;
}

bool MonitorRun::leave_tick() {
  std::lock_guard guard(_lock);
  _in_tick = false;
  return !_cleanup_handed_over;
}

bool MonitorRun::leave_tick_on_error() {
  std::lock_guard guard(_lock);
  _in_tick = false;
  return _cleanup_handed_over;
}

bool MonitorRun::handed_over_cleanup() const {
  std::lock_guard guard(_lock);
  return _cleanup_handed_over;
}

bool TransitionGuard::defer_if_busy(std::function<void()> action) {
  if (!busy()) return false;
  _deferred.push_back(std::move(action));
  return true;
}

void TransitionGuard::_leave() {
  // With two nested transitions, the inner end takes the depth from 2 to 1 and posts nothing.
  if (--_depth > 0) return;
  // Run from the event loop, after the action that made the transition has
  // finished (and refreshed the menu).
  for (auto& action : std::exchange(_deferred, {})) {
    _post(std::move(action));
  }
}

}  // namespace vantiro::app
