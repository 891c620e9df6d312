#include "distance/distance.h"

namespace vantiro::distance {

// Linux has no DirectShow; V4L2 is the native camera interface there.
int primary_camera_api() { return cv::CAP_V4L2; }

}  // namespace vantiro::distance
