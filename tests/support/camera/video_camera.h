#pragma once

// A video file played as camera 0, looping at its end, for the reliability
// tests and the test build of the program. A shared VideoScript witnesses
// every camera its opener makes (see camera/camera_witness.h) and can inject
// faults into chosen reads: a failed read, an empty image, a read that
// blocks as V4L2 does on an unplugged camera.

#include "camera/camera_witness.h"
#include "distance/distance.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantiro::test {

enum class CameraFault {
  none,
  fail,   // read() returns false
  empty,  // read() returns true with an empty image
  block,  // read() sleeps for VideoScript::block_for, then delivers a frame
};

// The shared witness of every camera a looping_video_opener makes, and the
// faults those cameras inject.
struct VideoScript : CameraWitness {
  // The fault for the read with this index (0-based, counted across
  // cameras). Empty: no faults. Set it before monitoring starts.
  std::function<CameraFault(int index)> faults;
  std::chrono::milliseconds block_for{5000};
};

// Writes `frames` as a Motion-JPEG AVI (OpenCV's own encoder, no codec
// library needed) at `file`. Throws std::runtime_error on failure.
void write_video(const std::filesystem::path& file, const std::vector<cv::Mat>& frames);

// Opens `video` for every start; the camera plays it in a loop. With a
// script, every camera reports to it and obeys its faults.
distance::CameraOpener looping_video_opener(std::string video,
                                            std::shared_ptr<VideoScript> script = nullptr);

}  // namespace vantiro::test
