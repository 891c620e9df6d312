// Every way the program's monitoring can end gives each sink its own raw
// volume back: the program built from the real parts (its video twin as
// camera 0) on a private display and a private sound server with two sinks
// at non-round, unbalanced levels. Run on PulseAudio and on PipeWire.

#include "bus/private_session_bus.h"
#include "camera/video_camera.h"
#include "display/private_display.h"
#include "faces/faces.h"
#include "process/no_session_bus.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"
#include "program/texts.h"
#include "pulse/private_pulse.h"
#include "pulse/two_sinks.h"
#include "session_manager/private_session_manager.h"
#include "tray_hosts/status_notifier_host.h"
#include "wayland/wayland_session.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Start-up under the sanitizers is slow; these waits get more room.
constexpr auto GUARD = seconds(60);
// The menu's entries as the video twin chooses them on these signals.
constexpr int CHOOSE_START_STOP = SIGUSR1;
constexpr int CHOOSE_QUIT = SIGUSR2;

enum class Way {
  stop,
  quit,
  sigterm,
  session_end,
  stop_during_stall,
  quit_during_stall,
  default_switched,
  display_killed,
  compositor_killed,
  second_instance,
  no_display,
};

struct WayOut {
  Way way;
  const char* name;
  friend void PrintTo(const WayOut& c, std::ostream* out) { *out << c.name; }
};

class WaysOutTest : public ::testing::TestWithParam<WayOut> {
 protected:
  WaysOutTest() {
    if (GetParam().way == Way::second_instance) {
      // The first copy's word goes to the desktop's notification server.
      bus = std::make_unique<PrivateSessionBus>();
    } else {
      use_no_session_bus();
    }
    write_video(video, std::vector<cv::Mat>(8, face_frame(96)));
    set_start_levels(pulse);
  }
  ~WaysOutTest() override {
    program.reset();
    wayland.reset();
  }

  void start_program(std::vector<std::string> drop_env = {}) {
    program.emplace(std::vector<std::string>{VANTIRO_VIDEO_APP, video.string()},
                    SpawnOptions{.set_env = {"HOME=" + home.string()},
                                 .drop_env = std::move(drop_env),
                                 .stderr_file = err});
  }

  // The program as a native Wayland client of a headless sway, which refuses
  // to run as root: then both run as the user "nobody", from copies of the
  // program's files where that user may read them.
  void start_on_wayland() {
    wayland = std::make_unique<WaylandSession>(home);
    pulse.open_to_other_users();
    const fs::path program_dir = wayland->dir() / "program";
    fs::create_directories(program_dir);
    const fs::path built = fs::path(VANTIRO_VIDEO_APP).parent_path();
    for (const char* file : {"vantiro-video-app", "app_icon.png"}) {
      fs::copy_file(built / file, program_dir / file);
    }
    const fs::path copied_video = wayland->dir() / "face.avi";
    fs::copy_file(video, copied_video);
    fs::permissions(program_dir, fs::perms::all, fs::perm_options::add);
    auto env = wayland->client_env();
    env.push_back("QT_QPA_PLATFORM=wayland");
    program.emplace(wayland->as_session_user(
                        {(program_dir / "vantiro-video-app").string(), copied_video.string()}),
                    SpawnOptions{.set_env = env, .drop_env = {"DISPLAY="}, .stderr_file = err});
  }

  // The worker has set the face's level on the default sink.
  ::testing::AssertionResult monitoring() {
    if (wait_until([&] { return pulse.sink_volumes(FIRST) != FIRST_START || !program->alive(); },
                   GUARD) &&
        program->alive()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no monitoring\n" << read_text(err);
  }

  bool both_back() const { return test::both_back(pulse); }
  std::string both() const { return test::both(pulse) + "\n" + read_text(err); }

  // Ended by itself (not by a signal, so without a core dump).
  ::testing::AssertionResult exits(std::optional<int> expected_status) {
    const auto status = program->wait_exit(GUARD);
    if (!status) return ::testing::AssertionFailure() << "still running\n" << read_text(err);
    if (!WIFEXITED(*status)) {
      return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(*status) << "\n"
                                           << read_text(err);
    }
    if (expected_status && WEXITSTATUS(*status) != *expected_status) {
      return ::testing::AssertionFailure() << "status " << WEXITSTATUS(*status) << "\n"
                                           << read_text(err);
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<PrivateSessionBus> bus;
  PrivateDisplay display;
  std::unique_ptr<WaylandSession> wayland;
  PrivatePulse pulse{{FIRST, SECOND}};
  const ScratchFolder scratch{"vantiro-ways-out-"};
  const fs::path& home = scratch.path();
  fs::path video = home / "face.avi";
  fs::path err = home / "vantiro.err";
  std::optional<Subprocess> program;
};

TEST_P(WaysOutTest, EverySinkGetsItsOwnRawVolumeBack) {
  const Way way = GetParam().way;
  if (way == Way::no_display) {
    start_program({"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_TRUE(exits(1));
    EXPECT_EQ(read_text(err),
              "vantiro: no graphical session: DISPLAY and WAYLAND_DISPLAY are not set\n");
    EXPECT_TRUE(both_back()) << both();
    return;
  }
  if (way == Way::compositor_killed) {
    ASSERT_NO_FATAL_FAILURE(start_on_wayland());
    ASSERT_TRUE(monitoring());
    wayland->kill_compositor();
    EXPECT_TRUE(exits(std::nullopt));
    EXPECT_TRUE(both_back()) << both();
    return;
  }
  std::unique_ptr<PrivateSessionManager> session_manager;
  if (way == Way::session_end) session_manager = std::make_unique<PrivateSessionManager>();
  std::unique_ptr<NotificationWitness> notifications;
  if (way == Way::second_instance) notifications = std::make_unique<NotificationWitness>(home);
  start_program();
  ASSERT_TRUE(monitoring());

  switch (way) {
    case Way::stop:
      program->signal(CHOOSE_START_STOP);
      EXPECT_TRUE(wait_until([&] { return both_back(); }, seconds(10))) << both();
      // Stopped for good: nothing sets the volume any more.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(both_back()) << both();
      program->signal(SIGTERM);
      EXPECT_TRUE(exits(0));
      break;
    case Way::quit:
      program->signal(CHOOSE_QUIT);
      EXPECT_TRUE(exits(0));
      break;
    case Way::sigterm:
      program->signal(SIGTERM);
      EXPECT_TRUE(exits(0));
      break;
    case Way::session_end:
      ASSERT_TRUE(session_manager->wait_for_client(GUARD)) << "never registered\n"
                                                           << read_text(err);
      // A logout: asked to save with shutdown, then told to die.
      EXPECT_TRUE(session_manager->end_session(GUARD)) << read_text(err);
      EXPECT_TRUE(exits(0));
      break;
    case Way::stop_during_stall:
      pulse.pause();
      program->signal(CHOOSE_START_STOP);
      // Well after the stop has given up its own wait for the server.
      std::this_thread::sleep_for(seconds(4));
      pulse.resume();
      EXPECT_TRUE(wait_until([&] { return both_back(); }, seconds(10))) << both();
      program->signal(SIGTERM);
      EXPECT_TRUE(exits(0));
      break;
    case Way::quit_during_stall:
      pulse.pause();
      program->signal(CHOOSE_QUIT);
      std::this_thread::sleep_for(seconds(3));
      pulse.resume();
      EXPECT_TRUE(exits(0));
      break;
    case Way::default_switched:
      // Headphones plugged in: the ticks go to the new default from then on
      // (on PipeWire within the program's 5 s renewal).
      pulse.set_default_sink(SECOND);
      ASSERT_TRUE(
          wait_until([&] { return pulse.sink_volumes(SECOND) != SECOND_START; }, seconds(15)))
          << both();
      program->signal(SIGTERM);
      EXPECT_TRUE(exits(0));
      break;
    case Way::display_killed:
      display.kill_server();
      // The status may say the display broke; the volume must not.
      EXPECT_TRUE(exits(std::nullopt));
      break;
    case Way::second_instance: {
      Subprocess second({VANTIRO_EXECUTABLE}, {.set_env = {"HOME=" + home.string()}});
      const auto status = second.wait_exit(GUARD);
      ASSERT_TRUE(status.has_value()) << "the second copy still runs";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_TRUE(wait_until(
          [&] {
            for (const auto& call : notifications->notify_calls()) {
              if (call.body == program::ALREADY_RUNNING) return true;
            }
            return false;
          },
          seconds(10)))
          << "the first copy never said so\n"
          << read_text(err);
      // The first copy still monitors, alone.
      ASSERT_TRUE(program->alive()) << read_text(err);
      program->signal(CHOOSE_QUIT);
      EXPECT_TRUE(exits(0));
      break;
    }
    case Way::no_display:
    case Way::compositor_killed:
      break;
  }
  EXPECT_TRUE(both_back()) << both();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WaysOutTest,
    ::testing::Values(WayOut{Way::stop, "Stop"}, WayOut{Way::quit, "Quit"},
                      WayOut{Way::sigterm, "Sigterm"}, WayOut{Way::session_end, "SessionEnd"},
                      WayOut{Way::stop_during_stall, "StopDuringAStall"},
                      WayOut{Way::quit_during_stall, "QuitDuringAThreeSecondStall"},
                      WayOut{Way::default_switched, "DefaultSinkSwitched"},
                      WayOut{Way::display_killed, "XDisplayKilled"},
                      WayOut{Way::compositor_killed, "WaylandCompositorKilled"},
                      WayOut{Way::second_instance, "SecondInstanceStartedThenQuit"},
                      WayOut{Way::no_display, "NoDisplayAtStart"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace vantiro::test
