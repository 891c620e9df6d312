#pragma once

// Turns camera frames into volume levels: face detection, the pinhole
// distance estimate, the distance-to-level curve with smoothing, and the
// mirrored, annotated frame for the preview.

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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
// The longest one camera read waits for the driver before it returns without
// a frame. A stalled camera then holds up a stop, a reopen or the next start
// no longer than this, and the monitoring worker sees the silence often
// enough to keep to its own interval for opening the camera afresh. Long
// enough for a camera's first frame after it starts streaming, which some
// take a second to send. Whole seconds: the V4L2 back end takes no less.
inline constexpr std::chrono::seconds CAMERA_READ_TIMEOUT_SECONDS{2};
// A JPEG frame whose header claims more pixels than this is dropped before it
// is decoded: a 4K camera's frames fit, and one decoded takes 48 MB, where
// one that claims 30000 x 30000 would take 2.7 GB.
inline constexpr std::int64_t MAX_FRAME_PIXELS = std::int64_t{4096} * 4096;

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

// The face detector's file is missing, unreadable or not a detector. The
// message names the file; `file` is it, for a caller that knows what the
// person who started the program should do about it.
class DetectorFileError : public std::runtime_error {
 public:
  DetectorFileError(const std::string& message, std::filesystem::path file)
      : std::runtime_error(message), _file(std::move(file)) {}
  const std::filesystem::path& file() const noexcept { return _file; }

 private:
  std::filesystem::path _file;
};

// Where the frontal-face cascade is: in the first of the program's data
// folders that holds it (platform/data_dirs.h). On Linux, when none does,
// OpenCV's own data folder as found at build time. On Windows the program's
// own folder only, which a message about a missing file then names.
std::filesystem::path default_face_cascade_path();

// The distance curve: 0.4 at NEAR_CM and nearer, 1.0 at FAR_CM and farther,
// a straight line between. No state; any thread.
double volume_for_distance(double distance_cm);

// Owns the camera and the face detector. Not locked: `start` and `stop` must
// not overlap a `read` (the monitoring controller keeps them apart).
class DistanceTracker {
 public:
  // Loads the face detector. Throws DetectorFileError naming the path when
  // the cascade is missing or cannot be loaded. Opens no camera, but bounds
  // the driver wait of every camera read in the process from then on
  // (CAMERA_READ_TIMEOUT_SECONDS), which on Linux sets an environment
  // variable of OpenCV's.
  explicit DistanceTracker(CameraOpener open_camera = camera_zero(),
                           const std::filesystem::path& cascade_path = default_face_cascade_path());

  // Opens the camera (primary API, then OpenCV's default) and resets the
  // smoothing. False when neither attempt opened one.
  bool start();

  // Releases the camera if one is held. Harmless otherwise.
  void stop();

  // Releases the camera and opens it afresh, for a camera that stopped
  // delivering (unplugged, stalled, or lost over a sleep): through the
  // capture API of the last start that worked, without OpenCV's warnings;
  // both APIs as start() tries them when none has worked. The smoothing is
  // kept: within one run a camera that comes back goes on from the level and
  // face width it left. False when no camera could be opened; then none is
  // held. Like start and stop, it must not overlap a read.
  bool reopen();

  // One frame. Nothing when no camera is held or no picture could be had: a
  // failed read, or a frame that cannot be decoded or claims more than
  // MAX_FRAME_PIXELS. Blocks as long as the camera takes to deliver; on
  // V4L2 at most CAMERA_READ_TIMEOUT_SECONDS.
  std::optional<Readout> read();

 private:
  // Opens the camera through the primary API, then OpenCV's default, and
  // remembers the one that worked. The smoothing is left alone.
  bool _open_either_api();
  // What every capture opened is asked for before its first read.
  void _prepare_capture();
  // The picture of the next frame, or false.
  bool _grab(cv::Mat& frame);

  cv::CascadeClassifier _detector;
  std::unique_ptr<cv::VideoCapture> _cap;
  // The capture API the last successful start opened the camera with.
  std::optional<int> _api;
  // The capture hands its JPEG frames over undecoded, and `_grab` decodes
  // them.
  bool _jpeg_undecoded = false;
  unsigned _miss_count = 0;
  double _smoothed_level = MAX_LEVEL;
  std::optional<double> _smoothed_fw;
  CameraOpener _open_camera;
};

}  // namespace vantiro::distance
