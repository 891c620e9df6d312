#pragma once

// What the tracker's read does to a frame, written out as the bare OpenCV
// calls with nothing around it: bring to 320 wide, grey, detect, mirror,
// draw. The floor both
// the tracker and the whole application are measured against.

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <string>

namespace vantiro::bench {

class BarePipeline {
 public:
  // Throws std::runtime_error when the cascade cannot be loaded.
  explicit BarePipeline(const std::string& cascade_path);

  // One frame: `out` gets the frame brought to 320 wide and mirrored, with
  // the box and the label drawn on it. True when a face was found.
  bool run(const cv::Mat& camera_frame, cv::Mat& out);

 private:
  cv::CascadeClassifier _detector;
};

}  // namespace vantiro::bench
