#pragma once

// Putting back the user's volume, which must not be lost to a sound server
// that is busy for a moment: the levels one run of monitoring found on each
// device it touched, and the keeper that writes them back and keeps trying
// in the background while the server does not answer.

#include "volume/volume.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vantiro::app {

// How often, and for how long, a pending restore is tried again in the
// background. The time runs from the put_back whose own try left levels
// pending, and is set once there: a failed retry does not extend it (a later
// put_back starts it afresh, and wait_until_restored stretches it to cover
// its own wait). Bounded so that a server gone for good costs nothing
// forever; the levels stay pending all the same, for the next start and for
// the program's end.
inline constexpr std::chrono::milliseconds RESTORE_RETRY_INTERVAL{250};
inline constexpr std::chrono::seconds RESTORE_RETRY_FOR{60};
// How long the program's end (Quit, a quit signal, the session's end) waits
// for a pending restore to land; after a Quit, counted from the Quit.
inline constexpr std::chrono::seconds QUIT_RESTORE_WAIT{5};

// The devices one run of monitoring touched, each with its own level as the
// run first found it. Shared by the tray thread and the run's worker.
class RunLevels {
 public:
  explicit RunLevels(std::vector<volume::DeviceLevel> initial) : _levels(std::move(initial)) {}
  // Records `found` unless its device is recorded already: only the first
  // reading of a device in a run is the user's own level.
  void note(const volume::DeviceLevel& found);
  std::vector<volume::DeviceLevel> all() const;

  // Whether this run may touch the devices: not while a copy that quit
  // before this one started still puts its user's levels back (see
  // finishing_restore.h), since what the devices hold then is that copy's
  // level, not the user's. Once free, free for the rest of the run.
  bool devices_free();

 private:
  mutable std::mutex _lock;
  std::vector<volume::DeviceLevel> _levels;  // guarded by _lock
  bool _devices_free = false;                // guarded by _lock
};

// Any thread may call any operation. Held by shared pointer: its background
// retries keep it alive.
class VolumeKeeper : public std::enable_shared_from_this<VolumeKeeper> {
 public:
  // Puts one level back; false when there was nothing to put back. Throws
  // VolumeError.
  using Restore = std::function<bool(const volume::DeviceLevel&, volume::Over)>;

  // The keeper's clock; a test may hand it one that it moves by itself.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static std::shared_ptr<VolumeKeeper> make(Restore restore = volume::restore_level,
                                            Now now = std::chrono::steady_clock::now);
  VolumeKeeper(const VolumeKeeper&) = delete;
  VolumeKeeper& operator=(const VolumeKeeper&) = delete;

  // Makes `levels` pending (a level for a device already pending replaces
  // it) and tries them once now, in order, over what `over` allows: a stop
  // whose worker has left writes over anything, since the stop is the
  // user's own act; anything later (a worker that outlived its stop) only
  // over our own last write. The first failure ends the try, since the next
  // device's call would wait out the same stalled server. What is left is
  // retried in the background, each retry only over our own last write: a
  // volume the user set meanwhile is the user's. True when nothing is
  // pending on return.
  bool put_back(const std::vector<volume::DeviceLevel>& levels,
                volume::Over over = volume::Over::anything);

  // After a put_back: `levels` once more, each only over our own last write,
  // for a write of ours that may have landed after it (a set that was in
  // flight). While levels are still pending they join those, for the
  // background retries, rather than wait once more for a server that did not
  // answer. True when nothing is pending on return.
  bool put_back_over_our_own(const std::vector<volume::DeviceLevel>& levels);

  // One retry of the pending levels now, then what is still pending, which
  // is then no longer retried: a start takes it as its own originals, since
  // those devices still hold what the last run set.
  std::vector<volume::DeviceLevel> take_pending();

  // Waits at most `limit` for the pending levels to land, retrying meanwhile
  // (again, if the background retries had given up). True when nothing is
  // pending. Blocks the calling thread.
  bool wait_until_restored(std::chrono::milliseconds limit);

  bool pending() const;

 private:
  VolumeKeeper(Restore restore, Now now) : _restore(std::move(restore)), _now(std::move(now)) {}
  // With _lock held: `levels` pending, each replacing its device's.
  void _merge(const std::vector<volume::DeviceLevel>& levels);
  // One pass over the pending levels, in order, until one fails.
  void _attempt(volume::Over over);
  // With _lock held: starts the background retries unless they run.
  void _retry_in_background(std::unique_lock<std::mutex>& held);
  void _retry_loop();

  const Restore _restore;
  const Now _now;
  // Serialises the passes, so that a pass never overtakes another one's
  // write with an older level.
  std::mutex _pass_lock;
  mutable std::mutex _lock;
  std::condition_variable _changed;
  std::vector<volume::DeviceLevel> _pending;             // guarded by _lock
  bool _retrying = false;                                // guarded by _lock
  std::chrono::steady_clock::time_point _retry_until{};  // guarded by _lock
};

}  // namespace vantiro::app
