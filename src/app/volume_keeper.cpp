#include "app/volume_keeper.h"

#include "app/finishing_restore.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace vantiro::app {

namespace {

using Clock = std::chrono::steady_clock;

// The predicate holds a reference to `level`, so it must not outlive that argument.
auto same_device(const volume::DeviceLevel& level) {
  return [&level](const volume::DeviceLevel& other) { return other.device == level.device; };
}

}  // namespace

void RunLevels::note(const volume::DeviceLevel& found) {
  std::lock_guard guard(_lock);
  if (std::none_of(_levels.begin(), _levels.end(), same_device(found))) {
    _levels.push_back(found);
  }
}

std::vector<volume::DeviceLevel> RunLevels::all() const {
  std::lock_guard guard(_lock);
  return _levels;
}

bool RunLevels::devices_free() {
  std::lock_guard guard(_lock);
  if (!_devices_free) _devices_free = !FinishingRestore::another_copy_finishing();
  return _devices_free;
}

std::shared_ptr<VolumeKeeper> VolumeKeeper::make(Restore restore, Now now) {
  return std::shared_ptr<VolumeKeeper>(new VolumeKeeper(std::move(restore), std::move(now)));
}

bool VolumeKeeper::put_back(const std::vector<volume::DeviceLevel>& levels, volume::Over over) {
  {
    std::lock_guard guard(_lock);
    _merge(levels);
  }
  _attempt(over);
  std::unique_lock guard(_lock);
  if (_pending.empty()) return true;
  _retry_until = _now() + RESTORE_RETRY_FOR;
  _retry_in_background(guard);
  return false;
}

bool VolumeKeeper::put_back_over_our_own(const std::vector<volume::DeviceLevel>& levels) {
  {
    std::lock_guard guard(_lock);
    if (!_pending.empty()) {
      _merge(levels);
      return false;
    }
  }
  return put_back(levels, volume::Over::our_own_write);
}

std::vector<volume::DeviceLevel> VolumeKeeper::take_pending() {
  if (pending()) _attempt(volume::Over::our_own_write);
  std::lock_guard guard(_lock);
  auto taken = std::exchange(_pending, {});
  // Wakes the retry thread, which finds the list empty and ends.
  _changed.notify_all();
  return taken;
}

bool VolumeKeeper::wait_until_restored(std::chrono::milliseconds limit) {
  std::unique_lock guard(_lock);
  if (_pending.empty()) return true;
  // The wait itself is real time; the retries' end follows the keeper's
  // clock.
  _retry_until = std::max(_retry_until, _now() + limit);
  _retry_in_background(guard);
  return _changed.wait_until(guard, Clock::now() + limit, [this] { return _pending.empty(); });
}

bool VolumeKeeper::pending() const {
  std::lock_guard guard(_lock);
  return !_pending.empty();
}

void VolumeKeeper::_merge(const std::vector<volume::DeviceLevel>& levels) {
  for (const auto& level : levels) {
    const auto existing = std::find_if(_pending.begin(), _pending.end(), same_device(level));
    if (existing != _pending.end()) {
      *existing = level;
    } else {
      _pending.push_back(level);
    }
  }
}

void VolumeKeeper::_attempt(volume::Over over) {
  // Taken before _lock, so callers must have released _lock or the pass would deadlock.
  const std::lock_guard pass(_pass_lock);
  for (;;) {
    std::optional<volume::DeviceLevel> next;
    {
      std::lock_guard guard(_lock);
      if (_pending.empty()) return;
      next = _pending.front();
    }
    try {
      // A device that is gone has nothing to put back.
      static_cast<void>(_restore(*next, over));
    } catch (const volume::VolumeError&) {
      return;
    }
    std::lock_guard guard(_lock);
    // Taken by a start, or replaced by a newer level, meanwhile: that one
    // decides what stays pending.
    const auto done = std::find(_pending.begin(), _pending.end(), *next);
    if (done != _pending.end()) _pending.erase(done);
    _changed.notify_all();
  }
}

void VolumeKeeper::_retry_in_background(std::unique_lock<std::mutex>& held) {
  static_cast<void>(held);
  if (_retrying) return;
  _retrying = true;
  std::thread([self = shared_from_this()] { self->_retry_loop(); }).detach();
}

void VolumeKeeper::_retry_loop() {
  for (;;) {
    {
      std::unique_lock guard(_lock);
      _changed.wait_for(guard, RESTORE_RETRY_INTERVAL, [this] { return _pending.empty(); });
      if (_pending.empty() || _now() >= _retry_until) {
        // Cleared under the same lock as the check, so a level added afterwards starts a new
        // thread.
        _retrying = false;
        return;
      }
    }
    _attempt(volume::Over::our_own_write);
  }
}

}  // namespace vantiro::app
