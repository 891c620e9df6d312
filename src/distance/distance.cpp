#include "distance/distance.h"
#include "distance/camera_api.h"
#include "distance/distance_internal.h"

#include "common/path_text.h"
#include "common/rounding.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantiro::distance {

namespace {

const cv::Scalar BOX_COLOUR(219, 102, 192);
const cv::Scalar OUTLINE_COLOUR(0, 0, 0);
const cv::Scalar TEXT_COLOUR(255, 255, 255);

// Reads the cascade through the path's own (wide on Windows) name and loads
// it from memory. False when the file is missing, unreadable or no cascade.
bool read_detector(cv::CascadeClassifier& detector, const std::filesystem::path& cascade_path) {
  std::ifstream file(cascade_path, std::ios::binary);
  if (!file) return false;
  const std::string contents{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
  if (file.bad()) return false;
  try {
    const cv::FileStorage storage(contents, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    return storage.isOpened() && detector.read(storage.getFirstTopLevelNode());
  } catch (const cv::Exception&) {
    return false;
  }
}

// OpenCV's warnings while the camera is read or opened again: a stalled
// camera's read warns of its select() timeout at every read, and a reopen of one
// still unplugged warns of the missing device every time; the monitoring
// controller says once that the camera is gone and once that it is back.
// The level is process-wide; only the one monitoring worker reads the
// camera, and starts and stops never overlap its reads.
class QuietCamera {
 public:
  QuietCamera() : _level(cv::utils::logging::getLogLevel()) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  }
  ~QuietCamera() { cv::utils::logging::setLogLevel(_level); }
  QuietCamera(const QuietCamera&) = delete;
  QuietCamera& operator=(const QuietCamera&) = delete;

 private:
  cv::utils::logging::LogLevel _level;
};

}  // namespace

CameraOpener camera_zero() {
  return [](int api_preference) { return std::make_unique<cv::VideoCapture>(0, api_preference); };
}

double volume_for_distance(double distance_cm) {
  double t = (distance_cm - NEAR_CM) / (FAR_CM - NEAR_CM);
  t = std::clamp(t, 0.0, 1.0);
  return MIN_LEVEL + t * (MAX_LEVEL - MIN_LEVEL);
}

cv::Mat _annotate(const cv::Mat& frame, std::optional<cv::Rect> face_box, int distance_cm,
                  double level, bool face_found) {
  const int h = frame.rows;
  const int w = frame.cols;
  // Mirror first and draw afterwards, so the box sits on the mirrored face and
  // the label reads left to right.
  cv::Mat out;
  cv::flip(frame, out, 1);

  std::string label;
  if (face_found && face_box) {
    const int mx = w - face_box->x - face_box->width;
    cv::rectangle(out, cv::Point(mx, face_box->y),
                  cv::Point(mx + face_box->width, face_box->y + face_box->height), BOX_COLOUR, 2);
    const int pct = common::round_half_even(level * 100.0);
    label = std::to_string(distance_cm) + " cm" + "  |  " + std::to_string(pct) + "%";
  } else {
    label = "No face detected";
  }

  // Black thick text under thin white text: readable on any background.
  const cv::Point origin(12, h - 16);
  cv::putText(out, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, OUTLINE_COLOUR, 4, cv::LINE_AA);
  cv::putText(out, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, TEXT_COLOUR, 1, cv::LINE_AA);
  return out;
}

namespace {

// JPEG markers: each is 0xFF and a code; all but these few are followed by a
// two-byte big-endian length that counts itself.
constexpr unsigned char MARKER = 0xFF;
constexpr unsigned char START_OF_IMAGE = 0xD8;
constexpr unsigned char END_OF_IMAGE = 0xD9;
constexpr unsigned char START_OF_SCAN = 0xDA;

bool stands_alone(unsigned char code) {
  // TEM and the restart markers RST0..RST7.
  return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

bool is_frame_header(unsigned char code) {
  // SOF0..SOF15, less DHT (0xC4), JPG (0xC8) and DAC (0xCC), which share
  // the range.
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

unsigned big_endian_16(const unsigned char* at) { return unsigned{at[0]} << 8 | at[1]; }

}  // namespace

std::optional<cv::Size> jpeg_claimed_size(const unsigned char* bytes, std::size_t length) {
  if (length < 2 || bytes[0] != MARKER || bytes[1] != START_OF_IMAGE) {
    return std::nullopt;
  }
  std::size_t at = 2;
  while (at + 2 <= length) {
    if (bytes[at] != MARKER) {
      // Stray bytes between segments: a decoder skips them and goes on
      // looking; a frame with them is not worth that risk.
      return std::nullopt;
    }
    const unsigned char code = bytes[at + 1];
    if (code == MARKER) {
      ++at;  // a fill byte before the marker's code
      continue;
    }
    at += 2;
    if (stands_alone(code)) continue;
    if (code == START_OF_SCAN || code == END_OF_IMAGE || at + 2 > length) {
      return std::nullopt;
    }
    const std::size_t segment = big_endian_16(bytes + at);
    if (is_frame_header(code)) {
      // Length, sample precision, then the height and the width.
      if (segment < 7 || at + 7 > length) return std::nullopt;
      return cv::Size(static_cast<int>(big_endian_16(bytes + at + 5)),
                      static_cast<int>(big_endian_16(bytes + at + 3)));
    }
    if (segment < 2) return std::nullopt;
    at += segment;
  }
  return std::nullopt;
}

cv::Mat decode_jpeg_frame(const cv::Mat& bytes) {
  if (bytes.empty() || !bytes.isContinuous()) {
    return {};
  }
  const auto claimed = jpeg_claimed_size(bytes.data, bytes.total() * bytes.elemSize());
  if (!claimed || claimed->width <= 0 || claimed->height <= 0 ||
      std::int64_t{claimed->width} * claimed->height > MAX_FRAME_PIXELS) {
    return {};
  }
  // Every frame is analysed 320 wide: a large frame is decoded at the
  // smallest of JPEG's own reduced scales that stays at least that wide,
  // which costs a fraction of a whole decode and leaves less to shrink
  // (a 1920 x 1080 frame: 480 x 270 in less than half the time).
  int flags = cv::IMREAD_COLOR;
  if (claimed->width >= 8 * ANALYSIS_W) {
    flags = cv::IMREAD_REDUCED_COLOR_8;
  } else if (claimed->width >= 4 * ANALYSIS_W) {
    flags = cv::IMREAD_REDUCED_COLOR_4;
  } else if (claimed->width >= 2 * ANALYSIS_W) {
    flags = cv::IMREAD_REDUCED_COLOR_2;
  }
  try {
    return cv::imdecode(bytes, flags);
  } catch (const cv::Exception&) {
    // A frame without a picture, like a failed read.
    return {};
  }
}

// A camera that offers several pixel formats (most USB cameras: YUYV up to
// 640 x 480, MJPG up to 1920 x 1080) is not asked for one: OpenCV's V4L2
// back end picks the first of its own list that the camera takes, YUYV
// before MJPG, and keeps it for the size request, so the camera sends its
// YUYV size nearest to 320 x 240 and this brings it to 320 wide. Asking for
// MJPG would not serve better: at 320 x 240 YUYV needs no decoding and its
// 150 kB a frame are nothing to USB, and where YUYV's smallest size is
// 640 x 480 its conversion and the shrink cost about what decoding a
// 320 x 240 JPEG does (scripts/bench.sh measures both).
cv::Mat to_analysis_width(const cv::Mat& frame) {
  if (frame.cols == ANALYSIS_W) {
    return frame;
  }
  const int height = std::max(
      1, common::round_half_even(static_cast<double>(frame.rows) * ANALYSIS_W / frame.cols));
  // Shrinking averages the pixels each new one covers (an HD frame's fine
  // detail would otherwise alias into the detector's features); enlarging
  // interpolates between neighbours, which is smooth and, at 2x, as good for
  // the detector as a sharper kernel.
  cv::Mat out;
  cv::resize(frame, out, cv::Size(ANALYSIS_W, height), 0, 0,
             frame.cols > ANALYSIS_W ? cv::INTER_AREA : cv::INTER_LINEAR);
  return out;
}

std::optional<cv::Rect> largest_face(const std::vector<cv::Rect>& faces) {
  std::optional<cv::Rect> best;
  for (const auto& face : faces) {
    // Strictly larger only: among equal areas the detector's first one stays.
    if (!best || face.area() > best->area()) {
      best = face;
    }
  }
  return best;
}

DistanceTracker::DistanceTracker(CameraOpener open_camera,
                                 const std::filesystem::path& cascade_path)
    : _open_camera(std::move(open_camera)) {
  // OpenCV spreads the detector over every core by default. That shortens the
  // wait for a readout but costs more CPU time per frame in thread hand-offs,
  // and the tick's pause dwarfs the wait anyway; a utility that runs for hours
  // should spend the least CPU, so detection stays on the calling thread.
  // bench/distance_bench.cpp measures both (tracker_read and bare_pipeline,
  // threads:1 against threads:default; scripts/bench.sh reports them). The
  // setting is process-wide; nothing else here uses OpenCV's thread pool.
  cv::setNumThreads(1);
  // The file is read here and handed to OpenCV from memory: OpenCV opens
  // files by narrow name, which on Windows is the ANSI code page, so a
  // folder named "José" or "Łukasz" would not open. A missing or broken file
  // is reported here, naming it; an empty detector would otherwise fail much
  // later, inside read, with an error that does not name the file.
  if (!read_detector(_detector, cascade_path) || _detector.empty()) {
    throw DetectorFileError(
        "Couldn't load the face detector from " + common::path_text(cascade_path), cascade_path);
  }
  bound_camera_reads();
}

bool DistanceTracker::start() {
  if (!_open_either_api()) {
    return false;
  }
  _miss_count = 0;
  _smoothed_level = MAX_LEVEL;
  _smoothed_fw.reset();
  return true;
}

bool DistanceTracker::_open_either_api() {
  _api.reset();
  int api = primary_camera_api();
  _cap = _open_camera(api);
  if (!_cap || !_cap->isOpened()) {
    api = cv::CAP_ANY;
    _cap = _open_camera(api);
  }
  if (!_cap || !_cap->isOpened()) {
    return false;
  }
  _api = api;
  _prepare_capture();
  return true;
}

void DistanceTracker::_prepare_capture() {
  // Only a request: cameras that cannot do 320x240 deliver what they can, and
  // read brings their frames to 320 wide.
  _cap->set(cv::CAP_PROP_FRAME_WIDTH, ANALYSIS_W);
  _cap->set(cv::CAP_PROP_FRAME_HEIGHT, ANALYSIS_H);
  // Asked after the size, which may open the stream afresh.
  _jpeg_undecoded = take_jpeg_undecoded(*_cap);
}

void DistanceTracker::stop() {
  if (_cap) {
    // An unplugged camera's release warns of the device it cannot reach.
    const QuietCamera quiet;
    _cap->release();
    _cap.reset();
  }
}

bool DistanceTracker::reopen() {
  const auto api = _api;
  stop();
  // OpenCV's own warnings about the missing device are the same every time;
  // the caller says once that the camera is gone.
  const QuietCamera quiet;
  if (!api) {
    return _open_either_api();
  }
  // The same back end as the start that worked: the fallback to OpenCV's own
  // choice would try every other back end (GStreamer among them, with its
  // warnings) each time the camera is still gone.
  _cap = _open_camera(*api);
  if (!_cap || !_cap->isOpened()) {
    _cap.reset();
    return false;
  }
  _prepare_capture();
  return true;
}

bool DistanceTracker::_grab(cv::Mat& frame) {
  {
    const QuietCamera quiet;
    if (!_cap->read(frame) || frame.empty()) {
      return false;
    }
  }
  if (_jpeg_undecoded) {
    frame = decode_jpeg_frame(frame);
  }
  return !frame.empty();
}

std::optional<Readout> DistanceTracker::read() {
  if (!_cap) {
    return std::nullopt;
  }
  cv::Mat frame;
  if (!_grab(frame)) {
    return std::nullopt;
  }

  // Every camera reads like the one asked for: the focal length, the
  // smallest face looked for and the tick's cost are those of a frame
  // ANALYSIS_W wide, so a frame of any other width is brought to it first
  // (a 160 x 120 camera's faces would otherwise be too small to find beyond
  // some 84 cm, and a 1920 x 1080 one's detection would cost over ten times
  // as much). A frame ANALYSIS_W wide is analysed as delivered.
  //
  // The readout's frame, the preview's picture, is this analysed frame, not
  // the camera's own: the box and the label are drawn where the detector
  // saw the face, with no second scaling of the box; the label's font and
  // the box's line are sized for this width and would be hair-thin on an HD
  // frame; the preview window keeps the size of a 320 x 240 camera's instead
  // of filling the screen; and mirroring and drawing on the large frame
  // would cost every tick, shown or not.
  const cv::Mat analysed = to_analysis_width(frame);
  cv::Mat grey;
  cv::cvtColor(analysed, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> faces;
  _detector.detectMultiScale(grey, faces, 1.15, 5, 0, cv::Size(40, 40));

  const auto face = largest_face(faces);
  if (!face) {
    // Saturating: only the comparison with the limit matters, and a long
    // absence must not wrap the count back to "present".
    if (_miss_count <= MAX_MISSES_BEFORE_LOST) {
      ++_miss_count;
    }
    const bool lost = _miss_count > MAX_MISSES_BEFORE_LOST;
    return Readout{!lost, std::nullopt, _smoothed_level,
                   _annotate(analysed, std::nullopt, 0, _smoothed_level, false)};
  }

  _miss_count = 0;
  const double width = face->width;
  if (!_smoothed_fw) {
    _smoothed_fw = width;
  } else {
    _smoothed_fw = *_smoothed_fw + (width - *_smoothed_fw) * DISTANCE_SMOOTHING;
  }
  const double d = AVG_FACE_WIDTH_CM * FOCAL_PX / std::max(1.0, *_smoothed_fw);
  const double target = volume_for_distance(d);
  _smoothed_level = _smoothed_level + (target - _smoothed_level) * SMOOTHING;
  // Rounded only for display: the level above came from the unrounded value.
  const int distance_cm = common::round_half_even(d);
  return Readout{true, distance_cm, _smoothed_level,
                 _annotate(analysed, face, distance_cm, _smoothed_level, true)};
}

}  // namespace vantiro::distance
