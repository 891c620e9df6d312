#pragma once

// The tests' side of the user-space V4L2 camera (v4l2_camera.h): frames
// written in the camera's own formats and the control file kept current, so
// that a test says "offer these sizes as MJPG" or "stall now" in one call.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantiro::test {

struct CameraSize {
  cv::Size size;
  std::vector<cv::Mat> frames;  // BGR, of `size`; played in a loop
  std::string format = {};      // "YUYV" or "MJPG"; empty: the one offer() names
};

class TestCamera {
 public:
  // The control file and frames live in `dir` (made, and removed at the end).
  // Points the camera library of this process at the control file.
  explicit TestCamera(std::filesystem::path dir);
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  // The sizes offered, the first being the one the camera opens at, in
  // "YUYV" or "MJPG" unless a size names its own format. Frames of one size
  // replace that size's earlier ones.
  void offer(const std::string& format, const std::vector<CameraSize>& sizes, int fps = 30);
  // One size offered, in "YUYV" or "MJPG", with frames given as the bytes the
  // camera delivers, played in a loop: a camera's faults in its own data (an
  // empty buffer, a JPEG whose header lies). Replaces what was offered.
  void offer_bytes(const std::string& format, cv::Size size,
                   const std::vector<std::vector<unsigned char>>& frames, int fps = 30);
  // "none", "busy", "unplugged" or "stalled".
  void set_fault(const std::string& fault);
  // The next `n` frame reads fail.
  void glitch(int n);

  const std::filesystem::path& control_file() const { return _control; }

  // The camera library's counts (v4l2_camera.h).
  static int opens();
  static int open_attempts();
  static int closes();
  static int frames();
  static std::int64_t attempt_ns(int index);
  static std::int64_t last_frame_ns();
  static std::int64_t now_ns();
  static cv::Size open_size();
  // "YUYV" or "MJPG"; empty when no device is open.
  static std::string open_format();

 private:
  // `glitches`: told once, in this one write; the camera counts them down.
  void _write(int glitches = 0);

  std::filesystem::path _dir;
  std::filesystem::path _control;
  std::string _format = "YUYV";
  int _fps = 30;
  struct Offered {
    cv::Size size;
    std::filesystem::path frames;
    std::string format;
  };
  std::vector<Offered> _sizes;
  std::string _fault = "none";
  int _generation = 0;
};

// What LD_PRELOAD must hold for a program this test starts to have the
// camera at /dev/video0: the camera library, after the runtime of a
// sanitizer this process runs under (which must come first).
std::string camera_preload();

// The camera's bytes of one BGR frame.
std::vector<unsigned char> to_yuyv(const cv::Mat& bgr);
std::vector<unsigned char> to_mjpg(const cv::Mat& bgr);

}  // namespace vantiro::test
