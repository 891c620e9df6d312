#pragma once

// Turns camera frames into volume levels: face detection, the pinhole
// distance estimate, the distance-to-level curve with smoothing, and the
// mirrored, annotated frame for the preview.

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vantiro::distance {

inline constexpr int ANALYSIS_W = 320;
inline constexpr int ANALYSIS_H = 240;
inline constexpr int NEAR_CM = 40;
inline constexpr int FAR_CM = 100;
inline constexpr double MIN_LEVEL = 0.4;
inline constexpr double MAX_LEVEL = 1.0;
inline constexpr int FOCAL_PX = 480;
inline constexpr int AVG_FACE_WIDTH_CM = 14;
inline constexpr int MAX_MISSES_BEFORE_LOST = 8;
inline constexpr double SMOOTHING = 0.18;
inline constexpr double DISTANCE_SMOOTHING = 0.45;

// The tracker's result for one frame.
struct Readout {
  bool face_found = false;         // present, or missed for at most 8 frames in a row
  std::optional<int> distance_cm;  // only when a face was detected in this frame
  double level = MAX_LEVEL;        // smoothed level after this frame
  cv::Mat frame;                   // the frame analysed (320 wide), mirrored and annotated;
                                   // a copy the caller owns
};

// Opens camera 0 through the given capture API (cv::CAP_ANY for OpenCV's own
// choice). Tests and tools substitute a source of their own here; whatever it
// returns is driven exactly like a camera.
using CameraOpener = std::function<std::unique_ptr<cv::VideoCapture>(int api_preference)>;

// Production opener: cv::VideoCapture(0, api_preference).
CameraOpener camera_zero();

// The capture API tried first when opening the camera: DirectShow on Windows,
// V4L2 on Linux. OpenCV's default choice is the second attempt.
int primary_camera_api();

// Where the frontal-face cascade is looked for: beside the executable first,
// then the installed data directory, then OpenCV's own data directory as
// found at build time. Returns the first that exists, or the last candidate.
std::filesystem::path default_face_cascade_path();

// The distance curve: 0.4 at NEAR_CM and nearer, 1.0 at FAR_CM and farther,
// a straight line between. No state; any thread.
double volume_for_distance(double distance_cm);

// Owns the camera and the face detector. Not locked: `start` and `stop` must
// not overlap a `read` (the monitoring controller keeps them apart).
class DistanceTracker {
 public:
  // Loads the face detector. Throws std::runtime_error naming the path when
  // the cascade is missing or cannot be loaded. Opens no camera.
  explicit DistanceTracker(CameraOpener open_camera = camera_zero(),
                           const std::filesystem::path& cascade_path = default_face_cascade_path());

  // Opens the camera (primary API, then OpenCV's default) and resets the
  // smoothing. False when neither attempt opened one.
  bool start();

  // Releases the camera if one is held. Harmless otherwise.
  void stop();

  // Releases the camera and opens it afresh, smoothing reset, for a camera
  // that stopped delivering (unplugged, stalled, or lost over a sleep):
  // through the capture API of the last start that worked, without OpenCV's
  // warnings; as start() does when none has worked. False when no camera
  // could be opened; then none is held. Like start and stop, it must not
  // overlap a read.
  bool reopen();

  // One frame. Nothing when no camera is held or no frame could be had.
  // Blocks as long as the camera takes to deliver.
  std::optional<Readout> read();

 private:
  void _request_size_and_reset();

  cv::CascadeClassifier _detector;
  std::unique_ptr<cv::VideoCapture> _cap;
  // The capture API the last successful start opened the camera with.
  std::optional<int> _api;
  unsigned _miss_count = 0;
  double _smoothed_level = MAX_LEVEL;
  std::optional<double> _smoothed_fw;
  CameraOpener _open_camera;
};

}  // namespace vantiro::distance
