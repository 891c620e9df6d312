// SIGINT, SIGTERM and SIGHUP end the built program the orderly way: the
// volume recorded at the start of monitoring is put back and the exit
// status is 0. The program under test runs on a private display and sound
// server. The real `vantiro` has no camera here, so it is signalled idle;
// its twin built from the same parts with a video file as camera 0 is
// signalled while monitoring.

#include "camera/video_camera.h"
#include "display/private_display.h"
#include "faces/faces.h"
#include "process/no_session_bus.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"
#include "pulse/private_pulse.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;

// Start-up under the sanitizers is slow; these waits get more room.
constexpr auto GUARD = std::chrono::seconds(60);

struct SignalCase {
  int signal_number;
  bool monitoring;  // the video twin while monitoring, else the real program idle
  friend void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << ::strsignal(c.signal_number) << (c.monitoring ? " while monitoring" : " idle");
  }
};

class QuitSignalTest : public ::testing::TestWithParam<SignalCase> {
 protected:
  QuitSignalTest() { use_no_session_bus(); }

  int volume() const { return pulse.sink_percents().at(0); }

  PrivateDisplay display;
  PrivatePulse pulse;
  const ScratchFolder scratch{"vantiro-signal-"};
  const fs::path& home = scratch.path();
};

TEST_P(QuitSignalTest, RestoresTheRecordedVolumeAndExitsZero) {
  const auto& c = GetParam();
  const std::string name = ::testing::PrintToString(c);
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "37%"});
  const fs::path err = home / "vantiro.err";
  std::vector<std::string> argv = {VANTIRO_EXECUTABLE};
  if (c.monitoring) {
    const fs::path video = home / "face.avi";
    write_video(video, std::vector<cv::Mat>(8, face_frame(96)));
    argv = {VANTIRO_VIDEO_APP, video.string()};
  }
  Subprocess program(argv, {.set_env = {"HOME=" + home.string()}, .stderr_file = err});
  if (c.monitoring) {
    // The worker has set the volume from the face: monitoring is on.
    ASSERT_TRUE(wait_until([&] { return volume() != 37 || !program.alive(); }, GUARD))
        << name << ": the volume never moved\n"
        << read_text(err);
  } else {
    // Without a tray host the program says it waits for one once its icon is
    // wanted, and by then its signal handling is in place.
    ASSERT_TRUE(wait_until(
        [&] {
          return read_text(err).find("waiting for a system tray") != std::string::npos ||
                 !program.alive();
        },
        GUARD))
        << name << "\n"
        << read_text(err);
  }
  ASSERT_TRUE(program.alive()) << name << "\n" << read_text(err);

  program.signal(c.signal_number);
  const auto status = program.wait_exit();
  ASSERT_TRUE(status.has_value()) << name << ": still running";
  EXPECT_TRUE(WIFEXITED(*status)) << name << ": ended by the signal itself\n" << read_text(err);
  if (WIFEXITED(*status)) {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << name << "\n" << read_text(err);
  }
  EXPECT_EQ(volume(), 37) << name;
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, true}, SignalCase{SIGINT, true},
                                           SignalCase{SIGHUP, true}, SignalCase{SIGTERM, false},
                                           SignalCase{SIGINT, false}, SignalCase{SIGHUP, false}),
                         [](const auto& test_info) {
                           const auto& c = test_info.param;
                           const char* signal_name = c.signal_number == SIGTERM  ? "Sigterm"
                                                     : c.signal_number == SIGINT ? "Sigint"
                                                                                 : "Sighup";
                           return std::string(signal_name) +
                                  (c.monitoring ? "WhileMonitoring" : "Idle");
                         });

}  // namespace
}  // namespace vantiro::test
