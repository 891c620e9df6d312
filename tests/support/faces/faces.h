#pragma once

// Camera frames made from real photographs, scaled so that OpenCV's stock
// face detector, with the tracker's settings, finds exactly one face of a
// chosen width. Lets a test ask for "a 96 px face" and get a real one.

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vantiro::test {

std::filesystem::path test_data_dir();

// `bytes`, a JPEG, with its frame header (baseline or progressive) claiming
// `width` x `height`. Throws std::runtime_error when it has none.
std::vector<unsigned char> jpeg_claiming(std::vector<unsigned char> bytes, int width, int height);

// The frame size a face frame is cropped to; the detector must find exactly
// one face of the asked width in the crop. Widths the photo cannot give at
// this size make face_frame throw std::runtime_error.
cv::Mat face_frame(int face_width, cv::Size frame_size = {320, 240});

// The scene of face_frame(face_at_320, 320 wide) as a camera of
// `frame_size` with the same field of view shows it: the same photograph at
// frame_size.width / 320 times the scale, so that the face is as many times
// wider (and, for a camera of smaller frames, blurred by the camera's own
// pixels rather than enlarged from the 320 px picture). The detector finds
// the face about `face_at_320` px wide once the frame is brought to 320 wide.
cv::Mat scene_frame(int face_at_320, cv::Size frame_size);

// A face at the edge of the detector's neighbour threshold: the stock
// detector with the tracker's settings, but for its minimum neighbours,
// finds a face with `finds` and none with `finds + 1`.
cv::Mat neighbour_edge_frame(int finds, cv::Size frame_size = {320, 240});

// The same photograph with its face removed (an empty scene of the same
// colours): the detector finds nothing in it.
cv::Mat empty_frame(cv::Size frame_size = {320, 240});

// Two real faces of different widths side by side in one frame.
cv::Mat two_faces_frame(int left_width, int right_width, cv::Size frame_size = {640, 240});

// What the stock detector with the tracker's settings finds in a frame
// (another minimum of neighbours if given).
std::vector<cv::Rect> detect_faces(const cv::Mat& frame, int min_neighbours = 5);

// A camera that plays a list of frames (a frame left empty models a read that
// delivers an empty image) and then fails every read, as an unplugged camera
// does. Counts reads and releases so tests can check who touched it.
class ScriptedCamera : public cv::VideoCapture {
 public:
  explicit ScriptedCamera(std::vector<cv::Mat> frames, bool opened = true);
  bool isOpened() const override;
  bool read(cv::OutputArray image) override;
  bool grab() override;
  bool retrieve(cv::OutputArray image, int flag = 0) override;
  void release() override;
  bool set(int prop_id, double value) override;
  double get(int prop_id) const override;

  int reads() const;
  int releases() const;
  std::vector<std::pair<int, double>> requests() const;

 private:
  mutable std::mutex _lock;
  std::deque<cv::Mat> _frames;
  bool _opened;
  int _reads = 0;
  int _releases = 0;
  std::vector<std::pair<int, double>> _requests;
};

}  // namespace vantiro::test
