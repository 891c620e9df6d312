/*
 * Loads the cascade once, then draws a mirrored, labelled copy of each camera frame; detection
 * sees the unmirrored grey picture.
 */
#include "bare_pipeline.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vantiro::bench {

BarePipeline::BarePipeline(const std::string& cascade_path) {
  if (!_detector.load(cascade_path) || _detector.empty()) {
    throw std::runtime_error("cannot load the face detector from " + cascade_path);
  }
}

bool BarePipeline::run(const cv::Mat& camera_frame, cv::Mat& out) {
  // 320 wide, as the tracker analyses every frame.
  cv::Mat frame = camera_frame;
  if (camera_frame.cols != 320) {
    // Keeps the aspect: 1280x720 gives 720 * 320 / 1280 = 180 rows. At 320 wide, `frame` still
    // shares the caller's pixels, so drawing goes to `out` only.
    const int height = static_cast<int>(std::lround(camera_frame.rows * 320.0 / camera_frame.cols));
    cv::resize(camera_frame, frame, cv::Size(320, height), 0, 0,
               camera_frame.cols > 320 ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> faces;
  _detector.detectMultiScale(grey, faces, 1.15, 5, 0, cv::Size(40, 40));
  cv::flip(frame, out, 1);
  std::string label = "No face detected";
  if (!faces.empty()) {
    const cv::Rect face =
        *std::max_element(faces.begin(), faces.end(),
                          [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
    // The box predates the flip: x 100, width 80 lands at 320 - 100 - 80 = 140.
    const int mx = frame.cols - face.x - face.width;
    cv::rectangle(out, cv::Point(mx, face.y), cv::Point(mx + face.width, face.y + face.height),
                  cv::Scalar(219, 102, 192), 2);
    // Integer division: width 96 gives 6720 / 96 = 70. The 40-pixel minimum above keeps the
    // divisor from zero; the 95% is fixed text.
    label = std::to_string(14 * 480 / face.width) + " cm  |  95%";
  }
  const cv::Point origin(12, frame.rows - 16);
  // Thick black under thin white outlines the letters; the order matters.
  cv::putText(out, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0), 4,
              cv::LINE_AA);
  cv::putText(out, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 1,
              cv::LINE_AA);
  return !faces.empty();
}

}  // namespace vantiro::bench
