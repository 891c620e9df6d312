// The built `vantiro` on a private display with a real XEmbed tray host
// (tint2): the icon embeds (also when the host starts late), the menu opens
// on a click, a message is a balloon at the icon and nothing else, and
// SIGTERM ends the program cleanly.

#include "bus/private_session_bus.h"
#include "display/private_display.h"
#include "process/no_session_bus.h"
#include "process/scratch_folder.h"
#include "process/text_file.h"
#include "process/wait_until.h"
#include "pulse/private_pulse.h"
#include "tray_hosts/status_notifier_host.h"
#include "tray_hosts/tint2_host.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;

// tint2 has a window on the display.
bool tray_host_mapped() {
  return run_command({"xwininfo", "-root", "-tree"}).output.find("\"tint2\"") != std::string::npos;
}

// The icon window that tint2 has embedded, with its position on screen: the
// program or its twin (instance "vantiro-video-app").
std::optional<Geometry> embedded_icon() {
  return embedded_in_tint2(run_command({"xwininfo", "-root", "-tree"}).output, "(\"vantiro");
}

// The open menu: a top-level window of the program, wider than any icon.
bool menu_open() {
  const auto tree = run_command({"xwininfo", "-root", "-children"}).output;
  const std::regex menu(R"re("Vantiro": \("vantiro" "Vantiro"\)\s+(\d+)x(\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), menu), end; it != end; ++it) {
    if (std::stoi((*it)[1]) > 100 && std::stoi((*it)[2]) > 60) {
      return true;
    }
  }
  return false;
}

class TrayEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  TrayEndToEnd() { use_no_session_bus(); }

  PrivateDisplay display;
  PrivatePulse pulse;
  const ScratchFolder scratch{"vantiro-e2e-"};
  const fs::path home = scratch.path();
};

TEST_P(TrayEndToEnd, IconEmbedsMenuOpensAndSigtermEndsCleanly) {
  const bool host_first = GetParam();
  std::unique_ptr<TrayHost> host;
  if (host_first) {
    host = std::make_unique<TrayHost>();
    ASSERT_TRUE(wait_until(tray_host_mapped));
  }
  const fs::path err = home / "vantiro.err";
  Subprocess vantiro({VANTIRO_EXECUTABLE},
                     {.set_env = {"HOME=" + home.string()}, .stderr_file = err});
  if (!host_first) {
    ASSERT_TRUE(wait_until([&] {
      return read_text(err).find("waiting for a system tray") != std::string::npos;
    })) << read_text(err);
    EXPECT_TRUE(vantiro.alive()) << "the program gave up without a tray";
    host = std::make_unique<TrayHost>();
  }

  std::optional<Geometry> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = embedded_icon()).has_value(); }))
      << "the icon never embedded into the tray host\n"
      << read_text(err);
  EXPECT_GT(icon->width, 0);

  const int cx = icon->x + icon->width / 2;
  const int cy = icon->y + icon->height / 2;
  // The host embeds the icon's window before the program serves clicks on
  // it (under a sanitizer's load, noticeably so); a user clicks again.
  ASSERT_TRUE(wait_until([&] {
    if (menu_open()) return true;
    run_command({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "3"});
    return wait_until(menu_open, std::chrono::seconds(3));
  })) << "no menu after a click on the icon";
  // Let the menu paint before the picture is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display.screenshot(fs::path(VANTIRO_SCREENSHOT_DIR) /
                     (host_first ? "tray_menu.png" : "tray_menu_late_host.png"));

  vantiro.signal(SIGTERM);
  const auto status = vantiro.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by a signal, not by its own exit";
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(TrayHost, TrayEndToEnd, ::testing::Bool(), [](const auto& test_info) {
  return test_info.param ? "HostAlreadyRunning" : "HostStartsLater";
});

// A mapped top-level window of the program's, wider than any icon: the
// balloon, while no menu is open.
bool balloon_shown() {
  const auto tree = run_command({"xwininfo", "-root", "-children"}).output;
  const std::regex window(R"re((0x[0-9a-f]+) "[^"]*": \("vantiro[^"]*" "[^"]*"\)\s+(\d+)x(\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), window), end; it != end; ++it) {
    if (std::stoi((*it)[2]) <= 100 || std::stoi((*it)[3]) <= 30) continue;
    const auto state = run_command({"xwininfo", "-id", (*it)[1]}).output;
    if (state.find("IsViewable") != std::string::npos) return true;
  }
  return false;
}

// With a notification server on the session bus as well, the camera message
// on an XEmbed tray is the balloon alone: one message, one sign of it.
TEST(TrayXembedMessage, ACameraFailureIsOneBalloonAndNoNotification) {
  const ScratchFolder scratch("vantiro-balloon-");
  const fs::path& home = scratch.path();
  PrivateDisplay display;
  PrivateSessionBus bus;
  PrivatePulse pulse;
  NotificationWitness witness(home);
  TrayHost host;
  ASSERT_TRUE(wait_until(tray_host_mapped));
  const fs::path err = home / "vantiro.err";
  // The program's twin with a video file that does not exist as camera 0:
  // it starts monitoring by itself as soon as its tray loop runs.
  Subprocess vantiro({VANTIRO_VIDEO_APP, (home / "missing.avi").string()},
                     {.set_env = {"HOME=" + home.string()}, .stderr_file = err});
  ASSERT_TRUE(wait_until([] { return embedded_icon().has_value(); })) << read_text(err);
  EXPECT_TRUE(wait_until(balloon_shown)) << "no balloon at the icon\n"
                                         << run_command({"xwininfo", "-root", "-children"}).output;
  // Time for a notification to show up if there were one.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(witness.notify_calls().size(), 0u) << "a desktop notification besides the balloon";
  vantiro.signal(SIGTERM);
  const auto status = vantiro.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(err);
}

TEST(TrayStartup, MissingIconEndsWithOneLineNamingIt) {
  use_no_session_bus();
  PrivateDisplay display;
  const ScratchFolder scratch("vantiro-noicon-");
  const fs::path& dir = scratch.path();
  fs::copy_file(VANTIRO_EXECUTABLE, dir / "vantiro");
  const fs::path err = dir / "vantiro.err";
  std::optional<int> status;
  {
    Subprocess vantiro({(dir / "vantiro").string()},
                       {.set_env = {"HOME=" + dir.string()}, .stderr_file = err});
    status = vantiro.wait_exit();
  }
  const auto text = read_text(err);
  ASSERT_TRUE(status.has_value()) << "kept running without its icon";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  // Qt may add its own warnings; the program's line names the file.
  EXPECT_NE(text.find((dir / "app_icon.png").string()), std::string::npos) << text;
  EXPECT_FALSE(embedded_icon().has_value());
}

}  // namespace
}  // namespace vantiro::test
