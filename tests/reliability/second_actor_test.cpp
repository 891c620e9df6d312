// A second actor moves while the program is busy with a stall: the user sets
// the volume by hand after a Stop, a new copy is started while a quitting
// one still waits for the sound server, the user's own command waits out a
// stall beside the program's reconnects. Whatever the program writes after
// the user has taken the volume back goes only over its own last write. On
// PulseAudio and on PipeWire, with the looping video as camera: in-process
// where the camera must stall, as processes where two copies meet.

#include "app_fixture/video_app_test.h"
#include "process/own_home.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/unix_sockets.h"
#include "process/wait_until.h"
#include "pulse/two_sinks.h"
#include "tray_hosts/tint2_host.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 150 % on both channels, as the desktop's slider sets it.
const Volumes BY_HAND{98304, 98304};

class SecondActorAfterStop : public VideoAppTest {
 protected:
  void SetUp() override { start_two_sinks(pulse); }
};

// The camera stalls in a read (as V4L2 does for seconds); the user chooses
// Stop, then sets the volume by hand. The read that returns afterwards must
// neither set the face's level nor put the run's level back over the user's.
TEST_F(SecondActorAfterStop, AVolumeTheUserSetsDuringACameraStallStays) {
  // Owned by the camera's fault function: the app's worker may still read it
  // after a failed assertion has left this body, until the fixture ends the
  // app.
  const auto stall = std::make_shared<std::atomic<bool>>(false);
  witness->block_for = milliseconds(6000);
  witness->faults = [stall](int) { return *stall ? CameraFault::block : CameraFault::none; };
  auto& vantiro = make_video_app();
  ASSERT_TRUE(vantiro.start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return shows_distance(vantiro.status_text()); }))
      << vantiro.status_text();
  ASSERT_NE(pulse.sink_volumes(FIRST), FIRST_START) << "the worker never set the volume";

  *stall = true;
  const int before = witness->reads_begun();
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return witness->reads_begun() > before + 1; }));
  const auto stopped_at = Clock::now();
  vantiro.stop_monitoring();
  ASSERT_EQ(pulse.sink_volumes(FIRST), FIRST_START) << "the stop itself puts the level back";
  ASSERT_TRUE(vantiro.worker_alive()) << "the read did not stall";
  pulse.set_sink_volumes(FIRST, BY_HAND);

  // The stalled read returns within its 6 s; the worker then ends.
  ASSERT_TRUE(wait_until(
      serve_qt_events, [&] { return !vantiro.worker_alive(); }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(pulse.sink_volumes(FIRST), BY_HAND)
      << "written over "
      << std::chrono::duration_cast<milliseconds>(Clock::now() - stopped_at).count()
      << " ms after the stop";
  EXPECT_EQ(pulse.sink_volumes(SECOND), SECOND_START);
  EXPECT_EQ(vantiro.status_text(), app::NOT_RUNNING);
}

// The program as processes: its video twin as camera 0, the menu chosen by
// signals, a runtime directory of the user's own (0700) as a login gives it.
class SecondActorQuit : public ::testing::Test {
 protected:
  static constexpr int CHOOSE_QUIT = SIGUSR2;
  static constexpr auto GUARD = seconds(60);

  SecondActorQuit() { set_start_levels(pulse); }

  // `finish_seconds`: the test program's own bound for the restore a quit
  // finishes without its icon, where one is given.
  Subprocess start_copy(const fs::path& err, const std::string& finish_seconds = {}) const {
    std::vector<std::string> argv{VANTIRO_VIDEO_APP, face_video().string()};
    if (!finish_seconds.empty()) argv.push_back(finish_seconds);
    return Subprocess(argv,
                      SpawnOptions{.set_env = own_home_env(home / "world"), .stderr_file = err});
  }

  ::testing::AssertionResult exits_cleanly(Subprocess& copy, const fs::path& err) const {
    const auto status = copy.wait_exit(GUARD);
    if (!status) return ::testing::AssertionFailure() << "still running\n" << read_text(err);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return ::testing::AssertionFailure() << "wait status " << *status << "\n" << read_text(err);
    }
    return ::testing::AssertionSuccess();
  }

  // Monitoring has set the first sink, and a second has passed since: the
  // first set may have landed after its caller gave up on it (a loaded
  // machine's start); the ones that follow record the user's level.
  ::testing::AssertionResult monitoring_settled(const fs::path& err) const {
    if (!test::wait_until([&] { return pulse.sink_volumes(FIRST) != FIRST_START; }, GUARD)) {
      return ::testing::AssertionFailure() << "no monitoring\n" << read_text(err);
    }
    std::this_thread::sleep_for(seconds(1));
    return ::testing::AssertionSuccess();
  }

  bool both_back() const { return test::both_back(pulse); }
  std::string both() const { return test::both(pulse); }

  PrivatePulse pulse{{FIRST, SECOND}};
  const ScratchFolder scratch{"vantiro-second-actor-"};
  const fs::path& home = scratch.path();
  fs::path first_err = home / "first.err";
  fs::path second_err = home / "second.err";
};

// Quit while the sound server stalls for 15 s: the quitting copy goes from
// the tray after its 5 s, puts every device back once the server answers
// (within a minute), and a copy the user starts meanwhile runs on its own,
// taking the user's level, not the quitting copy's, for its own start.
TEST_F(SecondActorQuit, AFifteenSecondStallStillEndsWithEveryDeviceBackAndANewCopyUnconfused) {
  Subprocess first = start_copy(first_err);
  ASSERT_TRUE(monitoring_settled(first_err));

  pulse.pause();
  const auto quit_at = Clock::now();
  first.signal(CHOOSE_QUIT);
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(first.alive()) << "ended without its restore, wait status "
                             << first.status().value_or(-1) << "\n"
                             << read_text(first_err);
  Subprocess second = start_copy(second_err);
  std::this_thread::sleep_until(quit_at + seconds(15));
  pulse.resume();

  ASSERT_TRUE(exits_cleanly(first, first_err));
  EXPECT_LE(Clock::now() - quit_at, seconds(60)) << "the quitting copy's end";
  EXPECT_EQ(read_text(first_err).find("couldn't put the volume back"), std::string::npos)
      << read_text(first_err);
  ASSERT_TRUE(second.alive()) << "the new copy took itself for a second one\n"
                              << read_text(second_err);
  // The new copy monitors, and gives back what the user had.
  ASSERT_TRUE(test::wait_until([&] { return pulse.sink_volumes(FIRST) != FIRST_START; }, GUARD))
      << "the new copy never set the volume\n"
      << read_text(second_err);
  second.signal(CHOOSE_QUIT);
  ASSERT_TRUE(exits_cleanly(second, second_err));
  EXPECT_TRUE(both_back()) << both() << "\n" << read_text(first_err) << read_text(second_err);
}

// A stall that outlasts the restore a quit finishes: the copy ends all the
// same, and its last word on stderr is the one line that says the volume
// could not be put back, and after how long. The test program finishes for
// 3 s instead of the program's minute, so the line says 5 + 3 s.
TEST_F(SecondActorQuit, AStallOutlastingTheFinishingRestoreEndsWithOneLineSayingSo) {
  Subprocess first = start_copy(first_err, "3");
  ASSERT_TRUE(monitoring_settled(first_err));

  pulse.pause();
  const auto quit_at = Clock::now();
  first.signal(CHOOSE_QUIT);
  const bool exited = exits_cleanly(first, first_err);
  const auto took = Clock::now() - quit_at;
  pulse.resume();
  ASSERT_TRUE(exited) << read_text(first_err);

  const std::string err = read_text(first_err);
  const std::string line =
      "vantiro: couldn't put the volume back: the sound server did not answer for 8 s\n";
  EXPECT_TRUE(err.size() >= line.size() &&
              err.compare(err.size() - line.size(), line.size(), line) == 0)
      << "the last line:\n"
      << err;
  EXPECT_EQ(err.find("couldn't put"), err.rfind("couldn't put")) << err;
  // Not before the time the line gives: the line would be untrue.
  EXPECT_GE(took, seconds(8)) << "ended before its bound";
}

// What the copy does while the server stalls.
enum class DuringStall { monitoring, quitting };

struct StallCase {
  DuringStall what;
  const char* name;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

// Whether the copies' icon is embedded in tint2 (the instance is
// "vantiro-video-app"); nothing when the display could not be read.
std::optional<bool> icon_shown() {
  const CommandResult tree = run_command({"xwininfo", "-root", "-tree"});
  if (!tree.succeeded()) return std::nullopt;
  return embedded_in_tint2(tree.output, "(\"vantiro").has_value();
}

class UsersCommandDuringAStall : public SecondActorQuit,
                                 public ::testing::WithParamInterface<StallCase> {
 protected:
  // The server's socket as the kernel names it.
  std::string server_socket() const { return pulse.server().substr(std::string("unix:").size()); }

  // The connections waiting for the server to accept them that are not the
  // user's command's: a closed one (inode 0) is the program's, abandoned.
  std::size_t programs_waiting(const std::optional<Subprocess>& user) const {
    const std::set<std::uint32_t> users =
        user ? socket_inodes(user->pid()) : std::set<std::uint32_t>{};
    const auto waiting = waiting_connections(server_socket());
    return static_cast<std::size_t>(
        std::count_if(waiting.begin(), waiting.end(),
                      [&](std::uint32_t inode) { return users.count(inode) == 0; }));
  }

  TrayHost host;
};

// The server stalls for 15 s while a copy monitors, or quits. However many
// times the copy tries the server meanwhile, at most two of its connections
// wait in the server's accept queue, so the user's own pactl, run 10 s into
// the stall, waits there too instead of being refused, and lands once the
// server answers. A quitting copy's icon is gone within 5 s of the Quit,
// and what the copy still puts back afterwards does not write over the
// user's level.
TEST_P(UsersCommandDuringAStall, WaitsAndLandsAndAQuittingCopyLeavesItAlone) {
  const bool quitting = GetParam().what == DuringStall::quitting;
  Subprocess first = start_copy(first_err);
  ASSERT_TRUE(monitoring_settled(first_err));
  ASSERT_TRUE(test::wait_until([] { return icon_shown() == true; }, GUARD)) << "no icon\n"
                                                                            << read_text(first_err);

  pulse.pause();
  const auto stalled_at = Clock::now();
  if (quitting) first.signal(CHOOSE_QUIT);
  const fs::path user_err = home / "pactl.err";
  std::optional<Subprocess> user;
  std::optional<Clock::duration> icon_gone_after;
  std::size_t most_waiting = 0;
  while (Clock::now() < stalled_at + seconds(15)) {
    if (!user && Clock::now() >= stalled_at + seconds(10)) {
      user.emplace(std::vector<std::string>{"pactl", "set-sink-volume", FIRST, "150%"},
                   SpawnOptions{.stderr_file = user_err});
    }
    most_waiting = std::max(most_waiting, programs_waiting(user));
    if (quitting && !icon_gone_after && icon_shown() == false) {
      icon_gone_after = Clock::now() - stalled_at;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(user.has_value());
  const bool user_waited = user->alive();
  pulse.resume();

  EXPECT_TRUE(user_waited) << "the user's command did not wait for the server: "
                           << read_text(user_err);
  const auto user_status = user->wait_exit(GUARD);
  ASSERT_TRUE(user_status.has_value()) << "the user's command never ended";
  EXPECT_TRUE(WIFEXITED(*user_status) && WEXITSTATUS(*user_status) == 0) << read_text(user_err);
  EXPECT_LE(most_waiting, 2U) << "the program's connections waiting in the server's queue";
  if (quitting) {
    ASSERT_TRUE(icon_gone_after.has_value()) << "the icon stayed through the stall";
    EXPECT_LE(*icon_gone_after, seconds(5))
        << "the icon went " << std::chrono::duration_cast<milliseconds>(*icon_gone_after).count()
        << " ms after Quit";
  } else {
    first.signal(CHOOSE_QUIT);
  }
  ASSERT_TRUE(exits_cleanly(first, first_err));
  if (quitting) {
    EXPECT_EQ(pulse.sink_volumes(FIRST), BY_HAND)
        << "the quitting copy wrote over the user's level\n"
        << read_text(first_err);
    EXPECT_EQ(pulse.sink_volumes(SECOND), SECOND_START);
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, UsersCommandDuringAStall,
                         ::testing::Values(StallCase{DuringStall::monitoring, "Monitoring"},
                                           StallCase{DuringStall::quitting, "Quitting"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vantiro::test
