#pragma once

// The platform's part of the camera: what OpenCV's capture back end there
// needs told before and after a camera opens. One implementation file per
// platform; the tracker calls these and nothing else of the back end's.

#include <opencv2/videoio.hpp>

namespace vantiro::distance {

// Makes every camera read from now on wait at most
// CAMERA_READ_TIMEOUT_SECONDS for the driver. Harmless when called again.
void bound_camera_reads();

// Asks the opened `cap` to hand its frames over as the JPEG bytes the camera
// sent, when it sends JPEG; true when it will, and then each frame `read`
// gives is one row of those bytes. False leaves `cap` as it was: its frames
// are pictures.
bool take_jpeg_undecoded(cv::VideoCapture& cap);

}  // namespace vantiro::distance
