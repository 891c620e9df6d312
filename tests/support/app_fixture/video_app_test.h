#pragma once

// The tray application's fixture (a real VantiroApp on the private display,
// a private sound server) with a looping video of a real face as camera and
// a witness on every camera the app opens.

#include "app_fixture/app_test.h"
#include "camera/video_camera.h"

#include <filesystem>
#include <memory>

namespace vantiro::test {

// A video of a real 96 px face (70 cm away), made once per test program.
const std::filesystem::path& face_video();

class VideoAppTest : public AppTest {
 protected:
  // Builds the app on face_video(); set witness->faults first if wanted.
  app::VantiroApp& make_video_app();

  // Until `n` camera reads have returned (or begun), serving events.
  bool wait_camera_reads(int n, bool begun = false);

  // Every channel of `sink` at `pct`.
  bool sink_at(int pct, const std::string& sink = "@DEFAULT_SINK@") const;

  std::shared_ptr<VideoScript> witness = std::make_shared<VideoScript>();
};

// The status line while monitoring sets the volume from a face.
bool shows_distance(const std::string& status);

}  // namespace vantiro::test
