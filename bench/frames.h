#pragma once

// The frames every benchmark feeds: real photographs of a face, held in
// memory, so that what is timed is the work on a frame and never camera or
// file input.

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstddef>
#include <vector>

namespace vantiro::bench {

// A few frames of `size` showing one real face each, at the widths a user
// sitting 60 to 80 cm from a camera gives at that frame size. The same call
// gives the same frames, so every program of a run sees the same input.
std::vector<cv::Mat> face_frames(cv::Size size);

// A camera that never runs dry: it hands out the frames in turn, forever.
// The frame is shared, not copied, as a driver hands over a fresh buffer
// without a copy of ours; the tracker never writes into the frame it reads.
class LoopingCamera : public cv::VideoCapture {
 public:
  explicit LoopingCamera(std::vector<cv::Mat> frames);
  bool isOpened() const override { return true; }
  bool read(cv::OutputArray image) override;
  bool grab() override { return true; }
  bool retrieve(cv::OutputArray image, int flag = 0) override;
  void release() override {}
  bool set(int, double) override { return false; }
  double get(int) const override { return 0.0; }

 private:
  std::vector<cv::Mat> _frames;
  std::size_t _next = 0;
};

}  // namespace vantiro::bench
