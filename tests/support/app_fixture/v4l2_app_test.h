#pragma once

// The real program's app with camera 0 through OpenCV, as main() has it,
// against the user-space V4L2 camera: the camera, its opens and closes
// counted from the test's start, and the private sound server's level.

#include "app/vantiro_app.h"
#include "app_fixture/app_test.h"
#include "distance/distance.h"
#include "v4l2_camera/test_camera.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace vantiro::test {

// The distance the status line shows while monitoring sets the volume from
// a face; nothing for any other line.
inline std::optional<int> shown_distance(const std::string& status) {
  static const std::regex pattern("^distance ~([0-9]+) cm \\| volume [0-9]+%$");
  std::smatch match;
  if (!std::regex_match(status, match, pattern)) return std::nullopt;
  return std::stoi(match[1]);
}

inline double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

// One of the program's bounds in the seconds that seconds_between counts.
inline constexpr double in_seconds(std::chrono::duration<double> bound) { return bound.count(); }

class V4l2AppTest : public AppTest {
 protected:
  // `camera_dir_prefix` names the camera's folder in the temporary directory.
  explicit V4l2AppTest(const std::string& camera_dir_prefix)
      : camera(std::filesystem::temp_directory_path() /
               (camera_dir_prefix + std::to_string(::getpid()))),
        opens_before(TestCamera::opens()),
        closes_before(TestCamera::closes()) {}

  app::VantiroApp& make_camera_app() { return make_app_on(distance::camera_zero()); }

  int opens() const { return TestCamera::opens() - opens_before; }
  int closes() const { return TestCamera::closes() - closes_before; }

  // Every channel of the test sink within `margin` points of `pct`.
  bool sink_near(int pct, int margin) const {
    for (const int channel : pulse.sink_percents()) {
      if (std::abs(channel - pct) > margin) return false;
    }
    return true;
  }

  TestCamera camera;
  const int opens_before;
  const int closes_before;
};

}  // namespace vantiro::test
