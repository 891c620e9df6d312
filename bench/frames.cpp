#include "frames.h"

#include "faces/faces.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantiro::bench {

namespace {

std::vector<cv::Mat> make_face_frames(cv::Size size) {
  // Widths at 320x240, grown with the frame height for the larger sizes (a
  // camera that ignores the size request shows the same scene bigger).
  const int base_widths[] = {84, 96, 110};
  std::vector<cv::Mat> frames;
  for (const int base : base_widths) {
    const int wanted = base * size.height / 240;
    // The detector reports only some widths; the nearest one it gives will do.
    for (int delta = 0; delta <= 6; ++delta) {
      try {
        frames.push_back(
            test::face_frame(wanted + (delta % 2 == 0 ? delta / 2 : -(delta + 1) / 2), size));
        break;
      } catch (const std::runtime_error&) {
      }
    }
  }
  if (frames.empty()) {
    throw std::runtime_error("no face frame could be made at " + std::to_string(size.width) + "x" +
                             std::to_string(size.height));
  }
  return frames;
}

}  // namespace

std::vector<cv::Mat> face_frames(cv::Size size) {
  // Finding a photo scale that gives an exact face width runs the detector
  // many times (half a minute at 1280x720); every program of a run, every
  // round, would pay it. Kept as lossless PNGs beside the photo instead.
  const auto dir = test::test_data_dir() / "bench-frames";
  const std::string stem = std::to_string(size.width) + "x" + std::to_string(size.height) + "-";
  std::vector<cv::Mat> frames;
  for (int i = 0;; ++i) {
    cv::Mat frame =
        cv::imread((dir / (stem + std::to_string(i) + ".png")).string(), cv::IMREAD_COLOR);
    if (frame.empty()) {
      break;
    }
    frames.push_back(frame);
  }
  if (!frames.empty()) {
    return frames;
  }
  frames = make_face_frames(size);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Renamed into place, so a program started alongside never reads half a file.
    const auto final_path = dir / (stem + std::to_string(i) + ".png");
    const auto part = dir / (stem + std::to_string(i) + ".part.png");
    if (cv::imwrite(part.string(), frames[i])) {
      std::filesystem::rename(part, final_path, error);
    }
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
