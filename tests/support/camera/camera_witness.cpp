#include "camera/camera_witness.h"

#include <algorithm>
#include <chrono>

namespace vantiro::test {

namespace {

// A worker that has signalled its end may take a moment more to leave its
// thread; a newer worker's first read waits this long for it before both
// count as alive together.
constexpr auto THREAD_EXIT_GRACE = std::chrono::seconds(1);

}  // namespace

// Marks the calling thread as a worker of one witness from its first read
// until the thread ends (thread_local destruction runs at thread exit).
struct WorkerMark {
  std::shared_ptr<CameraWitness> witness;
  int serial = 0;
  ~WorkerMark() {
    std::lock_guard guard(witness->_lock);
    --witness->_workers_alive;
    witness->_changed.notify_all();
  }
};

namespace {
thread_local std::unique_ptr<WorkerMark> this_worker;
}  // namespace

int CameraWitness::opens() const {
  std::lock_guard guard(_lock);
  return _opened;
}
int CameraWitness::releases() const {
  std::lock_guard guard(_lock);
  return _released;
}
int CameraWitness::held() const {
  std::lock_guard guard(_lock);
  return _opened - _released;
}
int CameraWitness::most_held() const {
  std::lock_guard guard(_lock);
  return _most_held;
}
int CameraWitness::reads_begun() const {
  std::lock_guard guard(_lock);
  return _begun;
}
int CameraWitness::reads_returned() const {
  std::lock_guard guard(_lock);
  return _returned;
}
int CameraWitness::most_concurrent_reads() const {
  std::lock_guard guard(_lock);
  return _most_reading;
}
bool CameraWitness::read_after_release() const {
  std::lock_guard guard(_lock);
  return _late_read;
}
bool CameraWitness::release_during_read() const {
  std::lock_guard guard(_lock);
  return _overlap;
}
int CameraWitness::most_workers_alive() const {
  std::lock_guard guard(_lock);
  return _most_alive;
}
bool CameraWitness::older_worker_read() const {
  std::lock_guard guard(_lock);
  return _stale_read;
}

int CameraWitness::opened() {
  std::lock_guard guard(_lock);
  const int camera = _opened++;
  _most_held = std::max(_most_held, _opened - _released);
  _changed.notify_all();
  return camera;
}

std::optional<int> CameraWitness::read_begins(int camera) {
  std::lock_guard guard(_lock);
  if (_released_cameras.count(camera) != 0) {
    _late_read = true;
    return std::nullopt;
  }
  const int index = _begun++;
  ++_reading_now;
  _most_reading = std::max(_most_reading, _reading_now);
  _changed.notify_all();
  return index;
}

void CameraWitness::read_returns() {
  std::lock_guard guard(_lock);
  --_reading_now;
  ++_returned;
  _changed.notify_all();
}

void CameraWitness::released(int camera) {
  std::lock_guard guard(_lock);
  // Any read in progress counts, not only one on this camera: the
  // controller never reads two cameras at once.
  if (_reading_now > 0) _overlap = true;
  if (_released_cameras.insert(camera).second) {
    ++_released;
    _changed.notify_all();
  }
}

void CameraWitness::note_worker() {
  if (this_worker && this_worker->witness.get() == this) {
    std::lock_guard guard(_lock);
    if (this_worker->serial != _newest_worker) _stale_read = true;
    return;
  }
  auto mark = std::make_unique<WorkerMark>();
  mark->witness = shared_from_this();
  {
    std::unique_lock guard(_lock);
    _changed.wait_for(guard, THREAD_EXIT_GRACE, [this] { return _workers_alive == 0; });
    ++_workers_alive;
    _most_alive = std::max(_most_alive, _workers_alive);
    mark->serial = ++_newest_worker;
  }
  this_worker = std::move(mark);
}

}  // namespace vantiro::test
