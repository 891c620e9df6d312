/*
 * Turns one photograph into test frames: it is loaded once, scaled, cropped around the face found
 * in the unscaled picture, and padded where it runs out. For a given face width, scales near the
 * estimate are tried until the detector reports that width, and the scale is remembered for the
 * process. Failed searches throw, so a test never goes on with an unsuitable frame. The scripted
 * camera stands apart from this: it hands out a queue of frames and keeps its counters under one
 * mutex, so a test can inspect it while another thread reads.
 */
#include "faces/faces.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

namespace vantiro::test {

namespace {

// The picture is shared by all callers and threads, so it must not be written to. If loading
// throws, the static stays uninitialised and the next call tries again.
const cv::Mat& astronaut() {
  static const cv::Mat image = [] {
    const auto path = test_data_dir() / "astronaut.png";
    cv::Mat loaded = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (loaded.empty()) {
      throw std::runtime_error("test photo missing: " + path.string() +
                               " (run the fetch_test_photos test first)");
    }
    return loaded;
  }();
  return image;
}

// One classifier per thread, because detectMultiScale works on state inside the object and cannot
// be shared between threads at the same time.
cv::CascadeClassifier& detector() {
  thread_local cv::CascadeClassifier cascade(VANTIRO_FACE_CASCADE);
  return cascade;
}

// The face in the unscaled photograph, found once.
cv::Rect reference_face() {
  static const cv::Rect face = [] {
    const auto faces = detect_faces(astronaut());
    if (faces.size() != 1) {
      throw std::runtime_error("expected one face in the astronaut photo");
    }
    return faces.front();
  }();
  return face;
}

// Scales the photo by `scale` and cuts out `size` around the face, padding
// with the edge colours where the scaled photo is too small.
cv::Mat crop_around_face(double scale, cv::Size size) {
  cv::Mat scaled;
  cv::resize(astronaut(), scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  const cv::Rect face = reference_face();
  const int cx = static_cast<int>(std::lround((face.x + face.width / 2.0) * scale));
  const int cy = static_cast<int>(std::lround((face.y + face.height / 2.0) * scale));
  // The window may reach outside the photo. With a face centre at x = 140 and a 320 px crop it
  // starts at -20; the intersection then starts at 0, and 20 columns are padded on the left.
  const cv::Rect window(cx - size.width / 2, cy - size.height / 2, size.width, size.height);
  const cv::Rect inside = window & cv::Rect(0, 0, scaled.cols, scaled.rows);
  // Only the part of the window beyond the photo is padded: padding the
  // whole photo would take over 100 MB at 1920 x 1080.
  cv::Mat out;
  cv::copyMakeBorder(scaled(inside), out, inside.y - window.y, window.br().y - inside.br().y,
                     inside.x - window.x, window.br().x - inside.br().x, cv::BORDER_REPLICATE);
  return out;
}

}  // namespace

std::filesystem::path test_data_dir() { return VANTIRO_TEST_DATA_DIR; }

std::vector<cv::Rect> detect_faces(const cv::Mat& frame, int min_neighbours) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> faces;
  // Faces under 40 px are not looked for, which sets the lower limit for the widths a test can ask
  // of face_frame.
  detector().detectMultiScale(grey, faces, 1.15, min_neighbours, 0, cv::Size(40, 40));
  return faces;
}

namespace {

// The scale of the photo at which the detector finds exactly one face
// `face_width` px wide in a crop of `frame_size`.
double face_scale(int face_width, cv::Size frame_size) {
  // Guards the map only. The slow search runs unlocked, so two threads may search for the same key
  // at once; both arrive at the same scale, and the second store changes nothing.
  static std::mutex lock;
  static std::map<std::tuple<int, int, int>, double> found_scales;
  const auto key = std::make_tuple(face_width, frame_size.width, frame_size.height);
  {
    std::lock_guard guard(lock);
    if (const auto it = found_scales.find(key); it != found_scales.end()) {
      return it->second;
    }
  }
  // The detector reports widths of its own choosing; search scales near the
  // expected one until it reports exactly the width asked for.
  const double guess = face_width / static_cast<double>(reference_face().width);
  for (int step = 0; step <= 150; ++step) {
    // Alternates around the guess, nearest first: step 2 tries 0.2 % above, step 3 0.2 % below,
    // and step 150 ends at 15 % above.
    const double offset = (step % 2 == 0 ? 1 : -1) * (step / 2) * 0.002;
    const double scale = guess * (1.0 + offset);
    const auto faces = detect_faces(crop_around_face(scale, frame_size));
    if (faces.size() == 1 && faces.front().width == face_width) {
      std::lock_guard guard(lock);
      found_scales[key] = scale;
      return scale;
    }
  }
  throw std::runtime_error("no scale of the test photo gives a face " + std::to_string(face_width) +
                           " px wide");
}

}  // namespace

cv::Mat face_frame(int face_width, cv::Size frame_size) {
  return crop_around_face(face_scale(face_width, frame_size), frame_size);
}

cv::Mat scene_frame(int face_at_320, cv::Size frame_size) {
  const cv::Size at_320(
      320, static_cast<int>(std::lround(320.0 * frame_size.height / frame_size.width)));
  // The scale is searched at 320 px wide and then multiplied. For a 1280 x 720 frame the search
  // uses 320 x 180 and the result is enlarged 4 times; the detector is not run on the final frame.
  return crop_around_face(face_scale(face_at_320, at_320) * frame_size.width / 320.0, frame_size);
}

cv::Mat neighbour_edge_frame(int finds, cv::Size frame_size) {
  // Near the smallest face looked for, a face gathers few neighbouring hits.
  for (double width = 34.0; width <= 60.0; width += 0.25) {
    cv::Mat frame = crop_around_face(width / reference_face().width, frame_size);
    // Both calls are needed: the first shows that the face has at least `finds` neighbours, the
    // second that it has no more.
    if (!detect_faces(frame, finds).empty() && detect_faces(frame, finds + 1).empty()) {
      return frame;
    }
  }
  throw std::runtime_error("no scale of the test photo gives a face with exactly " +
                           std::to_string(finds) + " neighbours to spare");
}

cv::Mat empty_frame(cv::Size frame_size) {
  // The suit and the flag below the face: a real photo, no face.
  const cv::Mat& photo = astronaut();
  cv::Mat part = photo(cv::Rect(0, photo.rows / 2, photo.cols, photo.rows / 2));
  cv::Mat frame;
  // Stretches the lower half to the frame size without keeping its proportions, so the result is
  // checked with the detector for each call.
  cv::resize(part, frame, frame_size, 0, 0, cv::INTER_AREA);
  if (!detect_faces(frame).empty()) {
    throw std::runtime_error("the empty test frame shows a face");
  }
  return frame;
}

cv::Mat two_faces_frame(int left_width, int right_width, cv::Size frame_size) {
  const cv::Size half(frame_size.width / 2, frame_size.height);
  cv::Mat frame;
  // Each half is searched and cropped on its own, so both widths must be reachable in a frame half
  // as wide. An odd width loses one column: 641 gives two halves of 320.
  cv::hconcat(face_frame(left_width, half), face_frame(right_width, half), frame);
  return frame;
}

ScriptedCamera::ScriptedCamera(std::vector<cv::Mat> frames, bool opened)
    : _frames(frames.begin(), frames.end()), _opened(opened) {}

bool ScriptedCamera::isOpened() const {
  std::lock_guard guard(_lock);
  return _opened;
}

bool ScriptedCamera::read(cv::OutputArray image) {
  std::lock_guard guard(_lock);
  // Counted before the checks, so failed reads show up in reads() too.
  ++_reads;
  if (!_opened || _frames.empty()) {
    image.release();
    return false;
  }
  // An empty frame in the queue still returns true, with an empty image; false means closed or
  // played out.
  _frames.front().copyTo(image);
  _frames.pop_front();
  return true;
}

bool ScriptedCamera::grab() { return false; }

bool ScriptedCamera::retrieve(cv::OutputArray image, int) {
  image.release();
  return false;
}

// Drops the remaining frames but keeps the counters and requests, so they can still be checked
// afterwards. A repeated release counts again.
void ScriptedCamera::release() {
  std::lock_guard guard(_lock);
  ++_releases;
  _opened = false;
  _frames.clear();
}

// Refuses each property but records it first, so a test can see what was asked for and in which
// order.
bool ScriptedCamera::set(int prop_id, double value) {
  std::lock_guard guard(_lock);
  _requests.emplace_back(prop_id, value);
  return false;
}

double ScriptedCamera::get(int) const { return 0.0; }

int ScriptedCamera::reads() const {
  std::lock_guard guard(_lock);
  return _reads;
}

int ScriptedCamera::releases() const {
  std::lock_guard guard(_lock);
  return _releases;
}

std::vector<std::pair<int, double>> ScriptedCamera::requests() const {
  std::lock_guard guard(_lock);
  return _requests;
}

std::vector<unsigned char> jpeg_claiming(std::vector<unsigned char> bytes, int width, int height) {
  for (std::size_t i = 2; i + 8 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      // After the two marker bytes come two of length and one of precision, so height starts at
      // offset 5 and width at 7, high byte first. A height of 1080 is written as 0x04, 0x38. The
      // picture data stays as it was.
      bytes[i + 5] = static_cast<unsigned char>(height >> 8);
      bytes[i + 6] = static_cast<unsigned char>(height & 0xFF);
      bytes[i + 7] = static_cast<unsigned char>(width >> 8);
      bytes[i + 8] = static_cast<unsigned char>(width & 0xFF);
      return bytes;
    }
  }
  throw std::runtime_error("no frame header in the JPEG");
}

}  // namespace vantiro::test
