/*
 * Writes the files that drive the user-space camera and reads its counters back. Offers turn
 * pictures into length-prefixed records in a frames file and then rewrite the control file, which
 * names that file; faults and glitches rewrite the control file alone. The constructor points this
 * process's camera library at the control file, and the camera notices later changes by itself.
 * The static readers ask the library, which has one camera for the whole process.
 */
#include "v4l2_camera/test_camera.h"

#include "v4l2_camera/v4l2_camera.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vantiro::test {

namespace {

// Writes the length as four bytes, lowest first, whatever the machine's byte order: 70000 becomes
// 70 11 01 00 in hex. The camera's load_frames reads it back the same way.
void put_length(std::ofstream& out, std::size_t length) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(length & 0xff),
                                  static_cast<unsigned char>((length >> 8) & 0xff),
                                  static_cast<unsigned char>((length >> 16) & 0xff),
                                  static_cast<unsigned char>((length >> 24) & 0xff)};
  out.write(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace

std::vector<unsigned char> to_yuyv(const cv::Mat& bgr) {
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(bgr.cols * bgr.rows * 2));
  for (int y = 0; y < yuv.rows; ++y) {
    const auto* row = yuv.ptr<cv::Vec3b>(y);
    // Two neighbouring pixels share one U and one V, their averages, and become four bytes: Y, U,
    // Y, V. The last column of an odd width has no partner and is left out.
    for (int x = 0; x + 1 < yuv.cols; x += 2) {
      out.push_back(row[x][0]);
      out.push_back(static_cast<unsigned char>((row[x][1] + row[x + 1][1]) / 2));
      out.push_back(row[x + 1][0]);
      out.push_back(static_cast<unsigned char>((row[x][2] + row[x + 1][2]) / 2));
    }
  }
  return out;
}

std::vector<unsigned char> to_mjpg(const cv::Mat& bgr) {
  std::vector<unsigned char> out;
  cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, 95});
  return out;
}

// The control file is written before the library is pointed at it, because the library reads it
// during that call.
TestCamera::TestCamera(std::filesystem::path dir)
    : _dir(std::move(dir)), _control(_dir / "camera.control") {
  std::filesystem::create_directories(_dir);
  _write();
  vantiro_v4l2_camera_control(_control.c_str());
}

TestCamera::~TestCamera() {
  // The library lets go of the control file before the folder is deleted. Removal uses the
  // error_code form so that a failure does not throw out of the destructor.
  vantiro_v4l2_camera_control(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

void TestCamera::offer(const std::string& format, const std::vector<CameraSize>& sizes, int fps) {
  _format = format;
  _fps = fps;
  _sizes.clear();
  for (const auto& size : sizes) {
    const std::string& size_format = size.format.empty() ? format : size.format;
    // The counter gives every offer new file names, so frames the camera may still be using are
    // not overwritten. The old files stay until the folder is removed.
    const auto file =
        _dir / (size_format + "-" + std::to_string(size.size.width) + "x" +
                std::to_string(size.size.height) + "-" + std::to_string(++_generation) + ".frames");
    std::ofstream out(file, std::ios::binary);
    for (const auto& frame : size.frames) {
      if (frame.size() != size.size) throw std::invalid_argument("frame of the wrong size");
      const auto bytes = size_format == "MJPG" ? to_mjpg(frame) : to_yuyv(frame);
      put_length(out, bytes.size());
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
    _sizes.push_back({size.size, file, size_format});
  }
  _write();
}

void TestCamera::offer_bytes(const std::string& format, cv::Size size,
                             const std::vector<std::vector<unsigned char>>& frames, int fps) {
  _format = format;
  _fps = fps;
  const auto file = _dir / (format + "-bytes-" + std::to_string(++_generation) + ".frames");
  {
    // Closed before the control file names it.
    std::ofstream out(file, std::ios::binary);
    // The bytes are stored as given, with no check against the size. An empty entry becomes a
    // record of length 0, which the camera plays as an empty buffer.
    for (const auto& bytes : frames) {
      put_length(out, bytes.size());
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  _sizes = {{size, file, format}};
  _write();
}

void TestCamera::set_fault(const std::string& fault) {
  _fault = fault;
  _write();
}

// The count goes into this one write only. Later writes have no glitch line, and the camera then
// keeps the count it has reached.
void TestCamera::glitch(int n) { _write(n); }

void TestCamera::_write(int glitches) {
  // Written aside and renamed, so the camera never reads half a file.
  const auto next = _dir / "camera.control.new";
  {
    std::ofstream out(next);
    out << "format " << _format << "\nfps " << _fps << "\n";
    for (const auto& [size, file, format] : _sizes) {
      out << "size " << size.width << " " << size.height << " " << file.string() << " " << format
          << "\n";
    }
    out << "fault " << _fault << "\n";
    if (glitches > 0) out << "glitch " << glitches << "\n";
  }
  // The stream is closed by the end of the block above, so the whole text is in the file before
  // the rename puts it in place.
  std::filesystem::rename(next, _control);
}

int TestCamera::opens() { return vantiro_v4l2_camera_opens(); }
int TestCamera::open_attempts() { return vantiro_v4l2_camera_open_attempts(); }
int TestCamera::closes() { return vantiro_v4l2_camera_closes(); }
int TestCamera::frames() { return vantiro_v4l2_camera_frames(); }
std::int64_t TestCamera::attempt_ns(int index) { return vantiro_v4l2_camera_attempt_ns(index); }
std::int64_t TestCamera::last_frame_ns() { return vantiro_v4l2_camera_last_frame_ns(); }
std::int64_t TestCamera::now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
cv::Size TestCamera::open_size() {
  return {vantiro_v4l2_camera_width(), vantiro_v4l2_camera_height()};
}

std::string TestCamera::open_format() {
  const std::uint32_t fourcc = vantiro_v4l2_camera_pixelformat();
  if (fourcc == 0) return "";
  // A fourcc holds its first character in the lowest byte, so 0x56595559 reads as 59 55 59 56,
  // "YUYV".
  return {static_cast<char>(fourcc & 0xff), static_cast<char>((fourcc >> 8) & 0xff),
          static_cast<char>((fourcc >> 16) & 0xff), static_cast<char>((fourcc >> 24) & 0xff)};
}

std::string camera_preload() {
  std::string preload = VANTIRO_V4L2_CAMERA_LIB;
  for (const char* runtime : {"libasan.so", "libtsan.so"}) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // A library shows up on several lines of the map; the first is enough. Everything from the
    // slash on is its path, which is put in front, giving "/usr/lib/libasan.so.8:" and then the
    // camera library.
    while (std::getline(maps, line)) {
      const auto at = line.find('/');
      if (at != std::string::npos && line.find(runtime, at) != std::string::npos) {
        preload = line.substr(at) + ":" + preload;
        break;
      }
    }
  }
  return preload;
}

}  // namespace vantiro::test
