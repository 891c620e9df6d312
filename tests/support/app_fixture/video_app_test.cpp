/*
 * Feeds the app a short looping face clip as its camera, then checks the outcome through the
 * witness's read counts, the sink's channel levels and the status line's text.
 */
#include "app_fixture/video_app_test.h"

#include "faces/faces.h"
#include "process/scratch_folder.h"

namespace vantiro::test {

namespace {

struct ScratchVideo {
  ScratchFolder dir{"vantiro-reliability-"};
  std::filesystem::path file = dir.path() / "face.avi";
  ScratchVideo() { write_video(file, std::vector<cv::Mat>(8, face_frame(96))); }
};

}  // namespace

const std::filesystem::path& face_video() {
  static const ScratchVideo video;
  return video.file;
}

app::VantiroApp& VideoAppTest::make_video_app() {
  return make_app_on(looping_video_opener(face_video().string(), witness));
}

bool VideoAppTest::wait_camera_reads(int n, bool begun) {
  return test::wait_until(serve_qt_events, [&] {
    // Counts run from the witness's creation, not from this call: with 5 reads already returned, n
    // = 5 is met at once.
    return (begun ? witness->reads_begun() : witness->reads_returned()) >= n;
  });
}

bool VideoAppTest::sink_at(int pct, const std::string& sink) const {
  for (const int channel : pulse.sink_percents(sink)) {
    if (channel != pct) {
      return false;
    }
  }
  return true;
}

bool shows_distance(const std::string& status) {
  // Searching backwards from position 0 can match only at the very start.
  return status.rfind("distance ~", 0) == 0 && status.find(" cm | volume ") != std::string::npos;
}

}  // namespace vantiro::test
