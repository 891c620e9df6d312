#include "distance/distance.h"

namespace vantiro::distance {

int primary_camera_api() { return cv::CAP_DSHOW; }

}  // namespace vantiro::distance
