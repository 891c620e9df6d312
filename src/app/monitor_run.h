#pragma once

// The protocol between the tray thread and one run of the worker thread:
// starting the worker, its stop signal, the tray thread's wait for its end
// (which keeps serving events), and the hand-over of the camera's release to
// a worker that outlived that wait. Also the guard that keeps the controller's
// starts and stops from running inside one another's waits.
//
// Nothing here knows the camera, the preview or the volume: the worker's body
// and what it owes a stop that gave up on it are the controller's.

#include "tray/tray.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vantiro::app {

// One run of the worker thread. Shared by the tray thread, which started it,
// and the worker; either may drop its hold first.
class MonitorRun {
 public:
  // The worker's body: ticks through enter_tick/leave_tick until either says
  // stop, then does its last acts. Returns normally when it left its loop
  // because of the stop signal; an error escaping it means the worker was
  // ended by a fault.
  using Body = std::function<void(MonitorRun& run)>;

  // Tray thread. Starts `body` on a detached thread (a worker never holds up
  // the end of the process). `stop` is this run's stop signal; `on_failure`
  // runs on the worker thread, as its very last act, when `body` threw.
  // `on_failure` must not touch the tray thread's state; it may post there.
  using OnFailure = std::function<void(const std::shared_ptr<MonitorRun>& run)>;
  static std::shared_ptr<MonitorRun> launch(std::shared_ptr<std::atomic<bool>> stop, Body body,
                                            OnFailure on_failure);

  MonitorRun(const MonitorRun&) = delete;
  MonitorRun& operator=(const MonitorRun&) = delete;

  // Tray thread: waits for the worker to end, at most `limit`, serving the
  // tray thread's events meanwhile (the worker's window calls are carried out
  // there). True when it has ended.
  bool wait_for_end(tray::TrayIcon& icon, std::chrono::milliseconds limit);

  // Tray thread, after the stop signal was set: true when the worker is
  // inside a tick (perhaps blocked in the camera read) and takes the cleanup
  // over; false when the caller may release the camera itself, because the
  // worker has ended or can no longer begin a tick. A second hand-over to the
  // same worker is taken too (the first one's release is still to come).
  //
  // The cleanup, done by the worker once the tick in hand has returned, is
  // to release the camera and put back the levels of its run once more,
  // since a set the worker made meanwhile would otherwise win over the stop's
  // own restore. The worker knows both; the hand-over itself is the message.
  bool hand_over_cleanup();

  // Any thread.
  bool ended() const;

  // Worker thread, inside the body.
  // Begins a tick; false when the stop signal is set or a stop has handed
  // the cleanup over, and the loop must end.
  bool enter_tick();
  // Ends a tick; false when a stop handed the cleanup over meanwhile.
  bool leave_tick();
  // On the body's error path, before anything else: leaves the tick in hand
  // and tells whether a stop handed the cleanup over until then; a stop
  // after this releases the camera itself. One step under the lock, so that
  // no hand-over falls between the worker's look and its leaving, where it
  // would be taken and never done.
  bool leave_tick_on_error();
  // Whether the stop signal is set: from then on the stop owns the preview,
  // the volume and the status line.
  bool stop_requested() const { return _stop->load(); }
  // Whether a stop handed the cleanup over. It stays handed over, so that a
  // later stop leaves the camera to this worker too until it has ended.
  bool handed_over_cleanup() const;

 private:
  explicit MonitorRun(std::shared_ptr<std::atomic<bool>> stop) : _stop(std::move(stop)) {}
  void _finish();

  const std::shared_ptr<std::atomic<bool>> _stop;
  // Orders the two threads around the tracker: the worker begins a tick only
  // under it with its stop signal clear, and a stop that gave up waiting
  // decides under it who releases the camera.
  mutable std::mutex _lock;
  bool _in_tick = false;               // guarded by _lock
  bool _ended = false;                 // guarded by _lock
  bool _cleanup_handed_over = false;   // guarded by _lock
  std::function<void()> _wake_waiter;  // guarded by _lock
};

// Starts and stops wait for a worker while serving the tray thread's events,
// so that a menu call (from a D-Bus tray host), a quit signal or the session's
// end can reach the controller in the middle of one. A Transition is held for
// the length of each start and stop; a menu action that arrives meanwhile is
// deferred and runs from the event loop once the outermost one has ended.
class TransitionGuard {
 public:
  TransitionGuard() = default;
  explicit TransitionGuard(tray::TrayPost post) : _post(std::move(post)) {}

  class [[nodiscard]] Transition {
   public:
    explicit Transition(TransitionGuard& guard) : _guard(guard) { ++_guard._depth; }
    ~Transition() { _guard._leave(); }
    Transition(const Transition&) = delete;
    Transition& operator=(const Transition&) = delete;

   private:
    TransitionGuard& _guard;
  };

  Transition begin() { return Transition(*this); }
  bool busy() const { return _depth > 0; }
  // True when `action` was deferred because a start or stop is in progress.
  bool defer_if_busy(std::function<void()> action);

 private:
  void _leave();

  tray::TrayPost _post;
  int _depth = 0;
  std::vector<std::function<void()>> _deferred;
};

}  // namespace vantiro::app
