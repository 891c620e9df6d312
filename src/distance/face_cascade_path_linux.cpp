#include "distance/distance.h"

#include "platform/data_dirs.h"

#include <stdexcept>
#include <system_error>

namespace vantiro::distance {

std::filesystem::path default_face_cascade_path() {
  constexpr const char* cascade_file = "haarcascade_frontalface_default.xml";
  try {
    const auto found = platform::data_file(cascade_file);
    std::error_code error;
    if (std::filesystem::is_regular_file(found, error)) return found;
  } catch (const std::runtime_error&) {
    // Without the program's own path only OpenCV's folder is left to try.
  }
  // Debian's opencv-data: what the tests, tools and benchmarks find, whose
  // executables are not beside a copy of the file.
  return std::filesystem::path(VANTIRO_OPENCV_HAARCASCADES_DIR) / cascade_file;
}

}  // namespace vantiro::distance
