/*
 * Plays a video file through OpenCV's capture interface and records how it is used. The opener
 * makes a new camera for each start, and every camera made by one opener shares the same witness.
 * A read first identifies its thread, then takes its number and fault under the witness's lock,
 * delivers a frame without the lock, and takes the lock again to report its return. Releases go
 * through the same lock, so the counters stay consistent across threads.
 */
#include "video_camera.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vantiro::test {

namespace {

// A worker that has signalled its end may take a moment more to leave its
// thread; a newer worker's first read waits this long for it before both
// count as alive together.
constexpr auto THREAD_EXIT_GRACE = std::chrono::seconds(1);

// Marks the calling thread as a worker of one witness from its first read
// until the thread ends (thread_local destruction runs at thread exit).
struct WorkerMark {
  std::shared_ptr<CameraWitness> witness;
  int serial = 0;
  ~WorkerMark() {
    std::lock_guard guard(witness->lock);
    --witness->workers_alive;
    witness->changed.notify_all();
  }
};

thread_local std::unique_ptr<WorkerMark> this_worker;

// Gives a thread a serial at its first read and compares it at later ones. If worker 1 reads again
// after worker 2 has started, 1 differs from newest_worker 2 and stale_read is set.
void note_worker(const std::shared_ptr<CameraWitness>& witness) {
  if (this_worker && this_worker->witness == witness) {
    std::lock_guard guard(witness->lock);
    if (this_worker->serial != witness->newest_worker) {
      witness->stale_read = true;
    }
    return;
  }
  auto mark = std::make_unique<WorkerMark>();
  mark->witness = witness;
  {
    std::unique_lock guard(witness->lock);
    // Waiting gives up the lock, which the older thread's WorkerMark destructor needs to count
    // itself out. On timeout the count goes on regardless, so one lingering worker makes
    // most_alive 2.
    witness->changed.wait_for(guard, THREAD_EXIT_GRACE,
                              [&] { return witness->workers_alive == 0; });
    ++witness->workers_alive;
    witness->most_alive = std::max(witness->most_alive, witness->workers_alive);
    mark->serial = ++witness->newest_worker;
  }
  this_worker = std::move(mark);
}

class VideoCamera : public cv::VideoCapture {
 public:
  VideoCamera(const std::string& video, std::shared_ptr<CameraWitness> witness)
      : _video(video, cv::CAP_ANY), _witness(std::move(witness)) {
    // A file that failed to open is not counted; release() tests the same condition, which keeps
    // held_now balanced.
    if (_witness && _video.isOpened()) {
      std::lock_guard guard(_witness->lock);
      ++_witness->opened;
      ++_witness->held_now;
      _witness->most_held_now = std::max(_witness->most_held_now, _witness->held_now);
    }
  }

  ~VideoCamera() override { VideoCamera::release(); }

  bool isOpened() const override { return !_released && _video.isOpened(); }

  bool read(cv::OutputArray image) override {
    if (!_witness) {
      return _read_looping(image);
    }
    // Must come before the lock below: note_worker takes the same non-recursive mutex.
    note_worker(_witness);
    CameraFault fault = CameraFault::none;
    {
      std::lock_guard guard(_witness->lock);
      // A refused read takes no index and leaves begun and returned untouched.
      if (_released) {
        _witness->late_read = true;
        return false;
      }
      const int index = _witness->begun++;
      // Runs with the lock held, so a fault function must not call the witness's snapshot methods.
      if (_witness->faults) {
        fault = _witness->faults(index);
      }
      ++_witness->reading_now;
      _witness->most_reading = std::max(_witness->most_reading, _witness->reading_now);
      _witness->changed.notify_all();
    }
    // The lock is free during the sleep or decoding, so a release() in that time can get in and be
    // recorded as an overlap.
    bool delivered = false;
    switch (fault) {
      case CameraFault::fail:
        image.release();
        break;
      case CameraFault::empty:
        image.release();
        delivered = true;
        break;
      case CameraFault::block:
        std::this_thread::sleep_for(_witness->block_for);
        delivered = _read_looping(image);
        break;
      case CameraFault::none:
        delivered = _read_looping(image);
        break;
    }
    std::lock_guard guard(_witness->lock);
    --_witness->reading_now;
    ++_witness->returned;
    _witness->changed.notify_all();
    return delivered;
  }

  void release() override {
    if (_witness) {
      std::lock_guard guard(_witness->lock);
      if (_witness->reading_now > 0) {
        _witness->overlap = true;
      }
      // Tested before _released is set and the file closed, since either would hide that this
      // camera was still held. A second release, such as the destructor's, is not counted.
      if (!_released && _video.isOpened()) {
        ++_witness->released;
        --_witness->held_now;
        _witness->changed.notify_all();
      }
      _released = true;
    } else {
      _released = true;
    }
    _video.release();
  }

  // A camera may ignore a size request; a file cannot honour one at all.
  bool set(int, double) override { return true; }

 private:
  // With 8 frames, the ninth read fails, rewinds to frame 0 and returns the first frame again. It
  // retries just once, so a file without readable frames yields false instead of an endless loop.
  bool _read_looping(cv::OutputArray image) {
    if (_video.read(image)) {
      return true;
    }
    _video.set(cv::CAP_PROP_POS_FRAMES, 0);
    return _video.read(image);
  }

  cv::VideoCapture _video;
  std::shared_ptr<CameraWitness> _witness;
  bool _released = false;
};

}  // namespace

int CameraWitness::opens() const {
  std::lock_guard guard(lock);
  return opened;
}
int CameraWitness::releases() const {
  std::lock_guard guard(lock);
  return released;
}
int CameraWitness::held() const {
  std::lock_guard guard(lock);
  return held_now;
}
int CameraWitness::most_held() const {
  std::lock_guard guard(lock);
  return most_held_now;
}
int CameraWitness::reads_begun() const {
  std::lock_guard guard(lock);
  return begun;
}
int CameraWitness::reads_returned() const {
  std::lock_guard guard(lock);
  return returned;
}
int CameraWitness::most_concurrent_reads() const {
  std::lock_guard guard(lock);
  return most_reading;
}
bool CameraWitness::read_after_release() const {
  std::lock_guard guard(lock);
  return late_read;
}
bool CameraWitness::release_during_read() const {
  std::lock_guard guard(lock);
  return overlap;
}
int CameraWitness::most_workers_alive() const {
  std::lock_guard guard(lock);
  return most_alive;
}
bool CameraWitness::older_worker_read() const {
  std::lock_guard guard(lock);
  return stale_read;
}

void write_video(const std::filesystem::path& file, const std::vector<cv::Mat>& frames) {
  if (frames.empty()) {
    throw std::runtime_error("write_video: no frames");
  }
  cv::VideoWriter writer(file.string(), cv::CAP_OPENCV_MJPEG,
                         cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 20.0, frames.front().size());
  if (!writer.isOpened()) {
    throw std::runtime_error("write_video: cannot write " + file.string());
  }
  for (const auto& frame : frames) {
    writer.write(frame);
  }
  // Closes the file so that the check below opens a finished AVI.
  writer.release();
  if (!cv::VideoCapture(file.string(), cv::CAP_ANY).isOpened()) {
    throw std::runtime_error("write_video: " + file.string() + " cannot be read back");
  }
}

distance::CameraOpener looping_video_opener(std::string video,
                                            std::shared_ptr<CameraWitness> witness) {
  // The path is not checked here: an unreadable file still gives a camera, whose isOpened() is
  // false.
  return [video = std::move(video), witness](int api) -> std::unique_ptr<cv::VideoCapture> {
    // Only the default back end plays files; the primary (camera) API finds
    // nothing, as on a machine whose camera driver has no device.
    if (api != cv::CAP_ANY) {
      return nullptr;
    }
    return std::make_unique<VideoCamera>(video, witness);
  };
}

}  // namespace vantiro::test
