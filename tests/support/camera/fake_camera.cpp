/*
 * Plays scripted frames as an OpenCV camera. The opener logs each attempt in the shared script,
 * then returns either a camera that never opens or one that takes its number from the script.
 * Reads from all such cameras draw on one running index, which picks the frame and the read that
 * blocks or throws. Gate and plug state each have their own lock.
 */
#include "camera/fake_camera.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>

namespace vantiro::test {

namespace {

// When this runs out, the wait ends quietly and the blocked read carries on as if the gate had
// opened.
constexpr auto HANG_GUARD = std::chrono::seconds(30);

class FakeCamera : public cv::VideoCapture {
 public:
  explicit FakeCamera(std::shared_ptr<CameraScript> script)
      : _script(std::move(script)),
        _number(_script->opened()),
        _unplugs_at_open(_script->unplugs()) {}

  bool isOpened() const override { return !_released; }

  bool read(cv::OutputArray image) override {
    const auto index = _script->read_begins(_number);
    if (!index) {
      return false;
    }
    if (_script->block_at == *index) {
      _script->wait_for_gate();
    }
    // Reported before the throw, so a throwing read does not stay open in the witness's count.
    _script->read_returns();
    if (_script->throw_at == *index) {
      throw cv::Exception(cv::Error::StsError, "scripted camera failure", "read", __FILE__,
                          __LINE__);
    }
    // A camera that was unplugged since it opened delivers nothing again.
    if (_script->unplugs() != _unplugs_at_open) {
      return false;
    }
    const auto& frames = _script->frames;
    const auto position = static_cast<std::size_t>(*index);
    cv::Mat frame;
    // The index also counts reads that threw or failed, so their frames are skipped: with three
    // frames and a throw at index 1, frames 0 and 2 are delivered.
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
    _released = true;
    _script->released(_number);
  }

  bool set(int, double) override { return true; }

 private:
  std::shared_ptr<CameraScript> _script;
  int _number;
  const int _unplugs_at_open;
  // Read by isOpened() from the worker, set by release() from whichever
  // thread releases.
  std::atomic<bool> _released{false};
};

class ClosedCamera : public cv::VideoCapture {
 public:
  bool isOpened() const override { return false; }
};

}  // namespace

void CameraScript::open_gate() {
  std::lock_guard guard(_gate_lock);
  _gate_open = true;
  _gate_changed.notify_all();
}

void CameraScript::wait_for_gate() {
  std::unique_lock guard(_gate_lock);
  _gate_changed.wait_for(guard, HANG_GUARD, [this] { return _gate_open; });
}

void CameraScript::unplug() {
  std::lock_guard guard(_plug_lock);
  _unplugged = true;
  // A count, not a flag, lets read() tell old cameras from new: one opened at count 0 stays dead
  // after unplug() and plug_in(), while one opened afterwards holds 1 and matches.
  ++_unplugs;
}

void CameraScript::plug_in() {
  std::lock_guard guard(_plug_lock);
  _unplugged = false;
}

std::vector<CameraScript::OpenAttempt> CameraScript::open_attempts() const {
  std::lock_guard guard(_plug_lock);
  return _attempts;
}

bool CameraScript::note_open_attempt(int api_preference) {
  std::lock_guard guard(_plug_lock);
  _attempts.push_back({std::chrono::steady_clock::now(), api_preference});
  return !_unplugged;
}

int CameraScript::unplugs() const {
  std::lock_guard guard(_plug_lock);
  return _unplugs;
}

distance::CameraOpener fake_camera_opener(std::shared_ptr<CameraScript> script) {
  return [script](int api_preference) -> std::unique_ptr<cv::VideoCapture> {
    const bool plugged_in = script->note_open_attempt(api_preference);
    if (script->fail_open || !plugged_in) {
      // A refused open never reaches opened(), so the witness counts no camera for it.
      return std::make_unique<ClosedCamera>();
    }
    return std::make_unique<FakeCamera>(script);
  };
}

}  // namespace vantiro::test
