// A start that fails is told where a person sees it: the stderr line for a
// terminal, and a desktop notification when the session bus has a
// notification server. Without a bus, or with one but no server, the
// program still ends at once with the same status. The failure here is the
// real program's, copied into a folder without its icon; and one reported
// before the toolkit is up.

#include "tray/startup_error.h"
#include "bus/private_session_bus.h"
#include "display/private_display.h"
#include "process/no_session_bus.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "tray_hosts/status_notifier_host.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Session { NotificationServer, BusOnly, NoBus };

struct StartupErrorCase {
  const char* name;
  Session session;
  friend void PrintTo(const StartupErrorCase& c, std::ostream* out) { *out << c.name; }
};

class StartupError : public ::testing::TestWithParam<StartupErrorCase> {
 protected:
  StartupError() {
    fs::create_directories(home / "bin");
    // Only the executable: its icon is not beside it, nor in ../share.
    fs::copy_file(VANTIRO_EXECUTABLE, program);
  }

  const ScratchFolder scratch{"vantiro-startup-error-"};
  const fs::path& home = scratch.path();
  const fs::path program = home / "bin" / "vantiro";
};

TEST_P(StartupError, IsToldOnStderrAndOnTheDesktopThenEndsWithStatusOne) {
  const PrivateDisplay display;
  std::unique_ptr<PrivateSessionBus> bus;
  std::unique_ptr<NotificationWitness> witness;
  std::vector<std::string> env = {"HOME=" + home.string()};
  if (GetParam().session == Session::NoBus) {
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + NO_SESSION_BUS);
  } else {
    bus = std::make_unique<PrivateSessionBus>();
    if (GetParam().session == Session::NotificationServer) {
      witness = std::make_unique<NotificationWitness>(home);
    }
  }
  const fs::path err = home / "vantiro.err";
  Subprocess vantiro({program.string()}, SpawnOptions{.set_env = env, .stderr_file = err});
  // The notification call gives up after a few seconds; this is margin.
  const auto status = vantiro.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running after a failed start\n" << read_text(err);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);

  const std::string message =
      "cannot read the icon image " + (home / "bin" / "app_icon.png").string();
  EXPECT_NE(read_text(err).find("vantiro: " + message + "\n"), std::string::npos) << read_text(err);
  if (witness) {
    const auto calls = witness->notify_calls();
    ASSERT_EQ(calls.size(), 1u) << read_text(err);
    EXPECT_EQ(calls[0].app_name, "Vantiro");
    EXPECT_EQ(calls[0].summary, "Vantiro");
    EXPECT_EQ(calls[0].body, message);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, StartupError,
                         ::testing::Values(StartupErrorCase{"NotificationServer",
                                                            Session::NotificationServer},
                                           StartupErrorCase{"BusWithoutServer", Session::BusOnly},
                                           StartupErrorCase{"NoSessionBus", Session::NoBus}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A start can fail before the toolkit's application object exists (no
// display to open, say): the notification goes out all the same, and no
// application object is left behind.
TEST(StartupErrorBeforeTheToolkit, IsStillADesktopNotification) {
  const ScratchFolder home("vantiro-startup-early-");
  const PrivateDisplay display;
  const PrivateSessionBus bus;
  const NotificationWitness witness(home.path());
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  tray::report_startup_error("no display to show the tray on");
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  const auto calls = witness.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Vantiro");
  EXPECT_EQ(calls[0].body, "no display to show the tray on");
}

}  // namespace
}  // namespace vantiro::test
