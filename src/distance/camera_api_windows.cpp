#include "distance/camera_api.h"
#include "distance/distance.h"

namespace vantiro::distance {

int primary_camera_api() { return cv::CAP_DSHOW; }

// DirectShow and Media Foundation deliver pictures of the size they agreed
// with the camera and wait for a frame in their own way; nothing here
// changes either.
void bound_camera_reads() {}

bool take_jpeg_undecoded(cv::VideoCapture&) { return false; }

}  // namespace vantiro::distance
