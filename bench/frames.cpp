#include "frames.h"

#include "faces/faces.h"

#include <stdexcept>
#include <string>

namespace vantiro::bench {

std::vector<cv::Mat> face_frames(cv::Size size) {
  // Widths at 320x240, grown with the frame height for the larger sizes (a
  // camera that ignores the size request shows the same scene bigger).
  const int base_widths[] = {84, 96, 110};
  std::vector<cv::Mat> frames;
  for (const int base : base_widths) {
    const int wanted = base * size.height / 240;
    // The detector reports only some widths; the nearest one it gives will do.
    for (int delta = 0; delta <= 6; ++delta) {
      try {
        frames.push_back(test::face_frame(wanted + (delta % 2 == 0 ? delta / 2 : -(delta + 1) / 2),
                                          size));
        break;
      } catch (const std::runtime_error&) {
      }
    }
  }
  if (frames.empty()) {
    throw std::runtime_error("no face frame could be made at " + std::to_string(size.width) +
                             "x" + std::to_string(size.height));
  }
  return frames;
}

LoopingCamera::LoopingCamera(std::vector<cv::Mat> frames) : _frames(std::move(frames)) {
  if (_frames.empty()) {
    throw std::invalid_argument("LoopingCamera needs at least one frame");
  }
}

bool LoopingCamera::read(cv::OutputArray image) {
  image.assign(_frames[_next]);
  _next = (_next + 1) % _frames.size();
  return true;
}

bool LoopingCamera::retrieve(cv::OutputArray image, int) { return read(image); }

}  // namespace vantiro::bench
