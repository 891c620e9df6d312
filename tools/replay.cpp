// vantiro-replay: runs the real distance tracker over a video file or an
// image sequence instead of the camera, or over camera 0 opened as the
// program opens it (--camera), and prints what it reads, frame by frame, as
// CSV. For development and diagnosis only; the app itself has no command
// line.

#include "distance/distance.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vantiro-replay SOURCE|--camera [--frames N] [--annotated DIR]\n"
               "  --camera    camera 0 through the program's own capture path (V4L2 on\n"
               "              Linux), until N frames (default 100) or a failed read\n");
  return 64;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  bool camera = false;
  long limit = -1;
  std::filesystem::path annotated_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--annotated" && i + 1 < argc) {
      annotated_dir = argv[++i];
    } else if (arg == "--frames" && i + 1 < argc) {
      char* end = nullptr;
      limit = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || limit < 1) return usage();
    } else if (arg == "--camera" && source.empty() && !camera) {
      camera = true;
    } else if (source.empty() && !camera && !arg.empty() && arg[0] != '-') {
      source = arg;
    } else {
      return usage();
    }
  }
  if (source.empty() && !camera) return usage();
  if (camera && limit < 0) limit = 100;

  using vantiro::distance::DistanceTracker;
  // A file: both open attempts of the tracker go to it, the backend for
  // files being OpenCV's choice whatever the camera would use. The camera:
  // opened exactly as the program opens it.
  DistanceTracker tracker(camera ? vantiro::distance::camera_zero()
                                 : vantiro::distance::CameraOpener([&source](int) {
                                     return std::make_unique<cv::VideoCapture>(source, cv::CAP_ANY);
                                   }));
  if (!tracker.start()) {
    std::fprintf(stderr, "vantiro-replay: couldn't open %s\n",
                 camera ? "camera 0" : source.c_str());
    return 2;
  }
  if (!annotated_dir.empty()) {
    std::filesystem::create_directories(annotated_dir);
  }

  std::printf("frame,face_found,distance_cm,level\n");
  std::vector<double> read_ms;
  int detections = 0;
  for (int index = 0; limit < 0 || index < limit; ++index) {
    const auto started = std::chrono::steady_clock::now();
    const auto readout = tracker.read();
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    if (!readout) break;
    read_ms.push_back(took.count());
    const std::string distance =
        readout->distance_cm ? std::to_string(*readout->distance_cm) : std::string();
    if (readout->distance_cm) ++detections;
    std::printf("%d,%d,%s,%.17g\n", index, readout->face_found ? 1 : 0, distance.c_str(),
                readout->level);
    if (!annotated_dir.empty()) {
      char name[32];
      std::snprintf(name, sizeof name, "%04d.png", index);
      cv::imwrite((annotated_dir / name).string(), readout->frame);
    }
  }
  tracker.stop();
  std::fprintf(stderr, "frames %zu, with a detection %d, read median %.2f ms, p95 %.2f ms\n",
               read_ms.size(), detections, percentile(read_ms, 0.5), percentile(read_ms, 0.95));
  return 0;
}
