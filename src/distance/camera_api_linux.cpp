#include "distance/camera_api.h"
#include "distance/distance.h"

#include <cstdlib>
#include <string>

namespace vantiro::distance {

namespace {

// OpenCV's V4L2 back end waits in select() for each frame, 10 s unless this
// names other whole seconds. It reads the variable once, at the first wait
// of the process, so it must be set before the first camera read.
constexpr const char* SELECT_TIMEOUT_VARIABLE = "OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT";

}  // namespace

// Linux has no DirectShow; V4L2 is the native camera interface there.
int primary_camera_api() { return cv::CAP_V4L2; }

void bound_camera_reads() {
  // The program's own bound, not a setting: a value found in the
  // environment gives way to it. Set only when it differs, so that a second
  // tracker leaves the environment untouched.
  const std::string seconds = std::to_string(CAMERA_READ_TIMEOUT_SECONDS.count());
  const char* current = std::getenv(SELECT_TIMEOUT_VARIABLE);
  if (current == nullptr || seconds != current) {
    ::setenv(SELECT_TIMEOUT_VARIABLE, seconds.c_str(), 1);
  }
}

bool take_jpeg_undecoded(cv::VideoCapture& cap) {
  // The V4L2 back end decodes a JPEG frame at whatever size its header
  // claims (30000 x 30000 took 2.7 GB and 4 s) and throws on an empty one;
  // undecoded, the frame's bytes come as they are, at most the driver's
  // buffer, and the tracker decodes them within its own bound.
  if (static_cast<int>(cap.get(cv::CAP_PROP_BACKEND)) != cv::CAP_V4L2) {
    return false;
  }
  const auto fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
  if (fourcc != cv::VideoWriter::fourcc('M', 'J', 'P', 'G') &&
      fourcc != cv::VideoWriter::fourcc('J', 'P', 'E', 'G')) {
    return false;
  }
  return cap.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

}  // namespace vantiro::distance
