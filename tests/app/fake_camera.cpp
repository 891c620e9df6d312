/*
 * Plays a shared script in place of real cameras: the opener logs each attempt, then hands out
 * either a camera that reports itself closed or one that reads the script's frames. Reads,
 * releases and the test's own calls take the script's one mutex; a read waiting at the gate gives
 * it up, so other threads can act in the middle of that read. Position and counters live in the
 * script and carry on across reopened cameras.
 */
#include "fake_camera.h"

#include <opencv2/core.hpp>

#include <stdexcept>

namespace vantiro::test {

namespace {

// Upper bound on a held read: without open_gate() it goes on after 30 seconds, so a test that
// fails early does not hang.
constexpr auto HANG_GUARD = std::chrono::seconds(30);

class FakeCamera : public cv::VideoCapture {
 public:
  // Called under the script's lock.
  explicit FakeCamera(std::shared_ptr<CameraScript> script)
      : _script(std::move(script)), _unplugs_at_open(_script->unplugs) {}

  bool isOpened() const override { return !_released; }

  bool read(cv::OutputArray image) override {
    std::unique_lock guard(_script->lock);
    if (_released) {
      _script->late_read = true;
      return false;
    }
    // A read takes its index even if it then fails, so an empty or throwing entry still uses up
    // its place in the frames.
    const int index = _script->begun++;
    ++_script->reading_now;
    _script->most_reading = std::max(_script->most_reading, _script->reading_now);
    _script->changed.notify_all();
    if (_script->block_at == index) {
      _script->changed.wait_for(guard, HANG_GUARD, [this] { return _script->gate_open; });
    }
    --_script->reading_now;
    ++_script->returned;
    _script->changed.notify_all();
    if (_script->throw_at == index) {
      throw cv::Exception(cv::Error::StsError, "scripted camera failure", "read", __FILE__,
                          __LINE__);
    }
    // Checked after the wait, so an unplug during a held read fails that read too.
    if (_script->unplugs != _unplugs_at_open) {
      return false;
    }
    const auto& frames = _script->frames;
    const auto position = static_cast<std::size_t>(index);
    cv::Mat frame;
    if (position < frames.size()) {
      frame = frames[position];
    } else if (_script->repeat_last && !frames.empty()) {
      frame = frames.back();
    }
    if (frame.empty()) {
      return false;
    }
    frame.copyTo(image);
    return true;
  }

  void release() override {
    std::lock_guard guard(_script->lock);
    // The count stays raised while a read waits at the gate, which is how a release in the middle
    // of it shows here.
    if (_script->reading_now > 0) {
      _script->overlap = true;
    }
    if (!_released) {
      _released = true;
      ++_script->released;
      _script->changed.notify_all();
    }
  }

  bool set(int, double) override { return true; }

 private:
  std::shared_ptr<CameraScript> _script;
  bool _released = false;
  // The unplug counter as it was at opening. Unlike a flag it outlasts plug_in(): a camera opened
  // at 0 stays dead once unplug() makes it 1, while one opened later starts at 1 and works.
  const int _unplugs_at_open;
};

class ClosedCamera : public cv::VideoCapture {
 public:
  bool isOpened() const override { return false; }
};

}  // namespace

void CameraScript::open_gate() {
  std::lock_guard guard(lock);
  gate_open = true;
  changed.notify_all();
}

void CameraScript::unplug() {
  std::lock_guard guard(lock);
  unplugged = true;
  ++unplugs;
}

void CameraScript::plug_in() {
  std::lock_guard guard(lock);
  unplugged = false;
}

std::vector<CameraScript::OpenAttempt> CameraScript::open_attempts() const {
  std::lock_guard guard(lock);
  return attempts;
}

int CameraScript::opens() const {
  std::lock_guard guard(lock);
  return opened;
}
int CameraScript::reads_begun() const {
  std::lock_guard guard(lock);
  return begun;
}
int CameraScript::reads_returned() const {
  std::lock_guard guard(lock);
  return returned;
}
int CameraScript::releases() const {
  std::lock_guard guard(lock);
  return released;
}
bool CameraScript::read_after_release() const {
  std::lock_guard guard(lock);
  return late_read;
}
bool CameraScript::release_during_read() const {
  std::lock_guard guard(lock);
  return overlap;
}
int CameraScript::most_concurrent_reads() const {
  std::lock_guard guard(lock);
  return most_reading;
}

distance::CameraOpener fake_camera_opener(std::shared_ptr<CameraScript> script) {
  return [script](int api_preference) -> std::unique_ptr<cv::VideoCapture> {
    std::lock_guard guard(script->lock);
    script->attempts.push_back({std::chrono::steady_clock::now(), api_preference});
    if (script->fail_open || script->unplugged) {
      return std::make_unique<ClosedCamera>();
    }
    ++script->opened;
    return std::make_unique<FakeCamera>(script);
  };
}

}  // namespace vantiro::test
