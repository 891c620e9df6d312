/*
 * Plays a video file as an endless camera by wrapping a real capture and rewinding it at the end.
 * With a script, a read is announced to the witness, given the fault chosen for its index, then
 * reported as returned; without one, it goes straight to the file. write_video() makes such files
 * and checks that they open again.
 */
#include "camera/video_camera.h"

#include <opencv2/videoio.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vantiro::test {

namespace {

class VideoCamera : public cv::VideoCapture {
 public:
  VideoCamera(const std::string& video, std::shared_ptr<VideoScript> script)
      : _video(video, cv::CAP_ANY), _script(std::move(script)) {
    // A file that fails to open gets no number, so the witness never counts it as held and its
    // release goes unreported.
    if (_script && _video.isOpened()) {
      _number = _script->opened();
    }
  }

  // Destruction counts as a release too; after an explicit one, the witness ignores the repeat.
  ~VideoCamera() override { VideoCamera::release(); }

  bool isOpened() const override { return !_released && _video.isOpened(); }

  bool read(cv::OutputArray image) override {
    if (!_script || !_number) {
      return !_released && _read_looping(image);
    }
    // Comes before the released check, so a worker that reads too late is still counted.
    _script->note_worker();
    const auto index = _script->read_begins(*_number);
    if (!index) {
      return false;
    }
    const CameraFault fault = _script->faults ? _script->faults(*index) : CameraFault::none;
    bool delivered = false;
    switch (fault) {
      case CameraFault::fail:
        // The file is not read here, so the next good read gets the frame this one would have.
        image.release();
        break;
      case CameraFault::empty:
        image.release();
        delivered = true;
        break;
      case CameraFault::block:
        // The sleep lies between read_begins() and read_returns(), so a release during it overlaps
        // a read.
        std::this_thread::sleep_for(_script->block_for);
        delivered = _read_looping(image);
        break;
      case CameraFault::none:
        delivered = _read_looping(image);
        break;
    }
    _script->read_returns();
    return delivered;
  }

  void release() override {
    _released = true;
    if (_number) {
      _script->released(*_number);
    }
    _video.release();
  }

  // A camera may ignore a size request; a file cannot honour one at all.
  bool set(int, double) override { return true; }

 private:
  bool _read_looping(cv::OutputArray image) {
    if (_video.read(image)) {
      return true;
    }
    // A failed read is taken for the end of the file. Only one retry follows, so a file without
    // readable frames fails instead of looping forever.
    _video.set(cv::CAP_PROP_POS_FRAMES, 0);
    return _video.read(image);
  }

  cv::VideoCapture _video;
  std::shared_ptr<VideoScript> _script;
  // The witness's number for this camera; none without a script or when
  // the file did not open.
  std::optional<int> _number;
  std::atomic<bool> _released{false};
};

}  // namespace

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
  // Closing finishes the file, and since write() returns no status, reopening it is the check on
  // the result.
  writer.release();
  if (!cv::VideoCapture(file.string(), cv::CAP_ANY).isOpened()) {
    throw std::runtime_error("write_video: " + file.string() + " cannot be read back");
  }
}

distance::CameraOpener looping_video_opener(std::string video,
                                            std::shared_ptr<VideoScript> script) {
  return [video = std::move(video), script](int api) -> std::unique_ptr<cv::VideoCapture> {
    // Only the default back end plays files; the primary (camera) API finds
    // nothing, as on a machine whose camera driver has no device.
    if (api != cv::CAP_ANY) {
      return nullptr;
    }
    return std::make_unique<VideoCamera>(video, script);
  };
}

}  // namespace vantiro::test
