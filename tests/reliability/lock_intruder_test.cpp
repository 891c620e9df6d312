// Another process against the program's one-copy-per-session lock: another
// account on the machine ("nobody"; so those rows need the tests to be
// root), or a stuck or flooding process of the user's own. Whatever it does
// to every unix socket the program listens on (taken before the program
// starts, or flooded while it runs), the user's own first copy starts
// within its bound and stays the only one, its descriptors and its CPU time
// do not grow, and the user hears "Vantiro is already running." at most
// once per flood. And however each copy's environment names the user's
// runtime folder (through a link, with a trailing slash, or not at all, as
// `sudo -u user DISPLAY=:0 vantiro`, cron or a script start it), copies of
// one session are one copy. The program is built from the real parts, its
// video twin as camera 0, on a private display, bus and sound server.

#include "bus/private_session_bus.h"
#include "camera/video_camera.h"
#include "display/private_display.h"
#include "faces/faces.h"
#include "process/private_run.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/unix_sockets.h"
#include "process/wait_until.h"
#include "program/texts.h"
#include "pulse/private_pulse.h"
#include "tray_hosts/status_notifier_host.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Start-up under the sanitizers is slow; the hang guards get more room.
constexpr auto GUARD = seconds(60);
// From the user's start of the first copy to its icon's name on the bus.
constexpr auto START_BOUND = seconds(3);
// A later copy of the user's, told or not, is gone within this.
constexpr auto LATER_COPY_BOUND = seconds(10);
// Descriptors the first copy may open meanwhile for its own reasons, and a
// few later copies it may be serving at once.
constexpr long FD_SLACK = 16;
// CPU seconds per second beyond the copy's own monitoring: a spinning
// thread costs a whole one.
constexpr double CPU_SLACK = 0.5;
constexpr const char* SINK = "vantiro_test_sink";
constexpr const char* BUS_NAME = "org.vantiro.Vantiro";
// The video twin's Quit, as a click would choose it.
constexpr int CHOOSE_QUIT = SIGUSR2;

enum class Actor { another_account, the_user };

struct Intrusion {
  const char* name;
  Actor actor;
  // The intruder's mode and count (lock_intruder.cpp).
  const char* mode;
  int count;
  // Set up before the user's first copy starts (its sockets learnt from an
  // earlier copy), or against the running copy.
  bool before_start;
  // "Vantiro is already running." shown for the intrusion itself.
  int most_notifications;
  // The user's copies have a runtime directory of their own (mode 0700);
  // without one their lock is a name every account can reach.
  bool runtime_dir = true;
  friend void PrintTo(const Intrusion& c, std::ostream* out) { *out << c.name; }
};

long descriptors(pid_t pid) {
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<long>(std::distance(fs::begin(fds), fs::end(fds)));
}

// utime + stime, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() < 13) return 0;
  return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds the process spends over the next second.
double cpu_over_a_second(pid_t pid) {
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(seconds(1));
  return cpu_seconds(pid) - before;
}

// The user's copies of the program on one private display, bus and sound
// server.
class UsersCopies : public ::testing::Test {
 protected:
  UsersCopies() {
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    write_video(video, std::vector<cv::Mat>(8, face_frame(96)));
  }

  // A copy with XDG_RUNTIME_DIR set to `runtime_dir`, or without it.
  Subprocess start_copy(const fs::path& err, const std::optional<std::string>& runtime_dir) const {
    // Without a runtime directory Qt makes one of its own in $TMPDIR: in the
    // scratch folder, not in /tmp, where it would outlive the test.
    SpawnOptions options{.set_env = {"HOME=" + home.string(), "TMPDIR=" + home.string()},
                         .drop_env = {"XDG_RUNTIME_DIR="},
                         .stderr_file = err};
    if (runtime_dir) options.set_env.push_back("XDG_RUNTIME_DIR=" + *runtime_dir);
    return Subprocess({VANTIRO_VIDEO_APP, video.string()}, options);
  }

  // The copy's icon is up: it has passed its lock and serves it.
  bool up(Subprocess& copy, std::chrono::milliseconds limit) const {
    return wait_until([&] { return name_has_owner(BUS_NAME) || !copy.alive(); }, limit) &&
           copy.alive();
  }

  // Ends a copy of the user's as the user would, by its menu's Quit.
  ::testing::AssertionResult quit(Subprocess& copy, const fs::path& err) const {
    copy.signal(CHOOSE_QUIT);
    const auto status = copy.wait_exit(GUARD);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the copy did not quit\n" << read_text(err);
  }

  // The user starts Vantiro again with `later` (started just before): it ends
  // within its bound with status 0, and the first copy tells the user.
  ::testing::AssertionResult later_copy_defers(Subprocess& later, const fs::path& later_err,
                                               const fs::path& first_err) const {
    const auto status = later.wait_exit(LATER_COPY_BOUND);
    if (!status)
      return ::testing::AssertionFailure() << "a second copy runs\n" << read_text(later_err);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return ::testing::AssertionFailure() << "the later copy ended with " << *status;
    }
    if (!wait_until([&] { return already_running_notifications() >= 1; }, seconds(5))) {
      return ::testing::AssertionFailure() << "the user was never told\n" << read_text(first_err);
    }
    return ::testing::AssertionSuccess();
  }

  int already_running_notifications() const {
    int count = 0;
    for (const auto& call : notifications.notify_calls()) {
      if (call.body == program::ALREADY_RUNNING) ++count;
    }
    return count;
  }

  PrivateSessionBus bus;
  PrivateDisplay display;
  PrivatePulse pulse{{SINK}};
  const ScratchFolder scratch{"vantiro-lock-intruder-"};
  const fs::path& home = scratch.path();
  // The user's own runtime directory.
  const fs::path run = home / "run";
  const fs::path video = home / "face.avi";
  NotificationWitness notifications{home};
  // The login manager's folders, where a row has them: made after the
  // servers, so that only what the test starts from then on sees them.
  std::optional<PrivateRun> private_run;
};

class LockIntruderTest : public UsersCopies, public ::testing::WithParamInterface<Intrusion> {
 protected:
  LockIntruderTest() {
    // Where another account may read and run its copy of the intruder.
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(VANTIRO_LOCK_INTRUDER, intruder);
  }

  Subprocess start_copy(const fs::path& err) const {
    return UsersCopies::start_copy(
        err, GetParam().runtime_dir ? std::optional(run.string()) : std::nullopt);
  }

  void start_intruder(const std::vector<std::string>& addresses) {
    const Intrusion& intrusion = GetParam();
    std::vector<std::string> argv;
    if (intrusion.actor == Actor::another_account) {
      argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {intruder.string(), intrusion.mode, std::to_string(intrusion.count)});
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    intruder_process.emplace(argv, SpawnOptions{.stdout_file = intruder_out});
  }

  ::testing::AssertionResult intruder_ready() {
    if (wait_until([&] { return !read_text(intruder_out).empty() || !intruder_process->alive(); },
                   GUARD) &&
        intruder_process->alive()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the intruder did not set up";
  }

  const fs::path intruder = home / "vantiro-test-lock-intruder";
  const fs::path intruder_out = home / "intruder.out";
  std::optional<Subprocess> intruder_process;
};

TEST_P(LockIntruderTest, TheUsersCopyStartsAloneAndIsNeitherBlockedNorFlooded) {
  const Intrusion& intrusion = GetParam();
  if (intrusion.actor == Actor::another_account && ::geteuid() != 0) {
    GTEST_SKIP() << "another account needs the tests to be root";
  }
  // Without a runtime directory, and without the login manager's folder
  // either (not the machine's, whoever runs the suite): the abstract name.
  if (!intrusion.runtime_dir) private_run.emplace(home / "private-run");
  if (intrusion.before_start) {
    // Whatever names an earlier copy listened on, taken before this start.
    const fs::path probe_err = home / "probe.err";
    Subprocess probe = start_copy(probe_err);
    ASSERT_TRUE(up(probe, GUARD)) << read_text(probe_err);
    const auto addresses = listening_unix_sockets(probe.pid());
    ASSERT_FALSE(addresses.empty()) << "the copy listens on no unix socket";
    ASSERT_TRUE(quit(probe, probe_err));
    ASSERT_TRUE(wait_until([] { return !name_has_owner(BUS_NAME); }, GUARD));
    start_intruder(addresses);
    ASSERT_TRUE(intruder_ready());
  }

  const fs::path first_err = home / "first.err";
  const auto started = std::chrono::steady_clock::now();
  Subprocess first = start_copy(first_err);
  ASSERT_TRUE(up(first, GUARD)) << "never started\n" << read_text(first_err);
  const auto took = std::chrono::steady_clock::now() - started;
  RecordProperty("start_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
  EXPECT_LT(took, START_BOUND) << std::chrono::duration_cast<milliseconds>(took).count()
                               << " ms to start";

  // After a second of monitoring, which has opened what it keeps open.
  const double cpu_before = cpu_over_a_second(first.pid());
  const long fds_before = descriptors(first.pid());
  if (!intrusion.before_start) {
    const auto addresses = listening_unix_sockets(first.pid());
    ASSERT_FALSE(addresses.empty()) << "the copy listens on no unix socket";
    start_intruder(addresses);
    ASSERT_TRUE(intruder_ready());
    EXPECT_LE(descriptors(first.pid()), fds_before + FD_SLACK)
        << fds_before
        << " descriptors before, during the flood; the intruder: " << read_text(intruder_out);
    // Time to take in what came; a stuck peer's time runs out meanwhile.
    std::this_thread::sleep_for(seconds(1));
  }
  const long fds_after = descriptors(first.pid());
  const double cpu_after = cpu_over_a_second(first.pid());
  const std::string intruder_said = read_text(intruder_out);
  RecordProperty("fds", std::to_string(fds_before) + " -> " + std::to_string(fds_after));
  RecordProperty("cpu_per_s", std::to_string(cpu_before) + " -> " + std::to_string(cpu_after));
  RecordProperty("intruder", intruder_said);
  EXPECT_LE(fds_after, fds_before + FD_SLACK)
      << fds_before << " descriptors before; the intruder: " << intruder_said;
  EXPECT_LE(cpu_after, cpu_before + CPU_SLACK)
      << cpu_before << " s of CPU a second before; the intruder: " << intruder_said;
  const int told_for_intrusion = already_running_notifications();
  EXPECT_LE(told_for_intrusion, intrusion.most_notifications);

  // The user starts Vantiro again: told, not a second icon.
  const fs::path later_err = home / "later.err";
  Subprocess later = start_copy(later_err);
  // Its word is shown, unless the flood's own is still on screen.
  ASSERT_TRUE(later_copy_defers(later, later_err, first_err));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LE(already_running_notifications(), told_for_intrusion + 1);

  ASSERT_TRUE(first.alive()) << read_text(first_err);
  EXPECT_TRUE(quit(first, first_err));
}

INSTANTIATE_TEST_SUITE_P(
    Intrusions, LockIntruderTest,
    ::testing::Values(
        Intrusion{"AnotherAccountTakesTheNamesFirst", Actor::another_account, "bind", 0, true, 0},
        Intrusion{"AnotherAccountHoldsTheNamesAndNeverAnswers", Actor::another_account, "deaf", 0,
                  true, 0},
        Intrusion{"AnotherAccountMakesAThousandConnections", Actor::another_account, "connect",
                  1000, false, 0},
        Intrusion{"AnotherAccountSendsTwoHundredRequests", Actor::another_account, "request", 200,
                  false, 0},
        // Where any account can reach the lock, it still takes nothing from
        // another account's connections. (Such a stranger can take the name
        // first; the user's copy then runs unguarded, as it always has.)
        Intrusion{"WithoutARuntimeDirAnotherAccountMakesAThousandConnections",
                  Actor::another_account, "connect", 1000, false, 0, false},
        Intrusion{"WithoutARuntimeDirAnotherAccountSendsTwoHundredRequests", Actor::another_account,
                  "request", 200, false, 0, false},
        Intrusion{"TheUsersOwnThousandConnections", Actor::the_user, "connect", 1000, false, 0},
        Intrusion{"TheUsersOwnTwoHundredRequests", Actor::the_user, "request", 200, false, 1}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// How a copy's environment names the user's runtime folder.
enum class Naming { variable, link, trailing_slash, no_variable };

struct Environments {
  const char* name;
  Naming first;
  Naming later;
  // The login manager made /run/user/<uid>; without it, copies with no
  // variable meet at the abstract name.
  bool login_folder = true;
  friend void PrintTo(const Environments& c, std::ostream* out) { *out << c.name; }
};

class OneCopyTest : public UsersCopies, public ::testing::WithParamInterface<Environments> {
 protected:
  std::optional<std::string> named(Naming naming) const {
    const std::string folder = "/run/user/" + std::to_string(::getuid());
    switch (naming) {
      case Naming::variable:
        return folder;
      case Naming::link:
        return (home / "run-link").string();
      case Naming::trailing_slash:
        return folder + "/";
      case Naming::no_variable:
        break;
    }
    return std::nullopt;
  }
};

TEST_P(OneCopyTest, TheLaterCopyEndsAndTheFirstTellsTheUser) {
  const Environments& environments = GetParam();
  if (!PrivateRun::possible()) GTEST_SKIP() << "a /run of the test's own needs root";
  private_run.emplace(home / "private-run");
  if (environments.login_folder) {
    fs::create_directory_symlink(private_run->make_login_folder(::getuid()), home / "run-link");
  }
  const fs::path first_err = home / "first.err";
  Subprocess first = start_copy(first_err, named(environments.first));
  ASSERT_TRUE(up(first, GUARD)) << "never started\n" << read_text(first_err);
  const auto addresses = listening_unix_sockets(first.pid());
  ASSERT_EQ(addresses.size(), 1U);
  EXPECT_EQ(addresses.front().rfind(environments.login_folder ? "/run/user/" : "@", 0), 0U)
      << addresses.front();

  const fs::path later_err = home / "later.err";
  Subprocess later = start_copy(later_err, named(environments.later));
  ASSERT_TRUE(later_copy_defers(later, later_err, first_err));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(already_running_notifications(), 1);

  ASSERT_TRUE(first.alive()) << read_text(first_err);
  EXPECT_TRUE(quit(first, first_err));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, OneCopyTest,
    ::testing::Values(
        // As `sudo -u user DISPLAY=:0 vantiro`, cron or a script start it.
        Environments{"VariableThenNone", Naming::variable, Naming::no_variable},
        Environments{"NoneThenVariable", Naming::no_variable, Naming::variable},
        Environments{"ALinkThenVariable", Naming::link, Naming::variable},
        Environments{"VariableThenATrailingSlash", Naming::variable, Naming::trailing_slash},
        Environments{"NoneThenNoneWithoutALoginFolder", Naming::no_variable, Naming::no_variable,
                     false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace vantiro::test
