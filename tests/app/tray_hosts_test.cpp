// The built program under a real StatusNotifierItem host (lxqt-panel on a
// private display and a private session bus), read over D-Bus the way a host
// reads it: the item registers whether the host starts first, later or
// again; the exported menu holds the six entries and a live status line
// without being opened; a failed camera start is one desktop notification
// that leaves the item's status alone; Quit chosen through the menu ends the
// program with status 0.

#include "child_process.h"
#include "display/private_display.h"
#include "faces/faces.h"
#include "process/wait_until.h"
#include "pulse/private_pulse.h"
#include "status_notifier_host.h"
#include "video_camera.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto GUARD = seconds(30);
constexpr const char* INITIAL_STATUS =
    "Distance and volume will show here once camera access is granted.";
constexpr const char* CAMERA_FAILURE =
    "Couldn't access the camera. Check that a camera is connected and that no other program is "
    "using it.";
constexpr const char* WAITING_LINE =
    "vantiro: waiting for a system tray; the icon will appear when one starts";

bool eventually(const std::function<bool()>& done, milliseconds limit = GUARD) {
  return wait_until(done, limit, {}, milliseconds(50));
}

std::string describe(const std::vector<MenuItem>& menu) {
  std::string text;
  for (const auto& item : menu) {
    text += item.separator ? std::string("----")
                           : '"' + item.label + '"' + (item.enabled ? "" : " (disabled)");
    text += '\n';
  }
  return text;
}

// Labels and enabled flags of the six entries, "" for a separator.
void expect_menu(const std::vector<MenuItem>& menu, const std::vector<std::string>& labels) {
  ASSERT_EQ(menu.size(), 6u) << describe(menu);
  const bool enabled[] = {true, true, false, false, false, true};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(menu[i].separator, labels[i].empty()) << "entry " << i + 1 << "\n" << describe(menu);
    EXPECT_EQ(menu[i].label, labels[i]) << "entry " << i + 1;
    EXPECT_EQ(menu[i].enabled, enabled[i]) << "entry " << i + 1;
  }
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::optional<MenuItem> entry_labelled(const ItemAddress& item, const std::string& label) {
  for (const auto& entry : menu_layout(item)) {
    if (entry.label == label) return entry;
  }
  return std::nullopt;
}

class TrayHostsTest : public ::testing::Test {
 protected:
  TrayHostsTest() { fs::create_directories(home); }
  ~TrayHostsTest() override {
    program.reset();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  void start_program(const std::vector<std::string>& argv) {
    program = std::make_unique<Subprocess>(
        argv, SpawnOptions{.set_env = {"HOME=" + home.string()}, .stderr_file = stderr_file()});
  }
  fs::path stderr_file() const { return home / "vantiro.err"; }
  std::string stderr_text() const { return read_text(stderr_file()); }

  // The one item on the bus; empty when none registered within the guard.
  std::optional<ItemAddress> wait_for_item(milliseconds limit = GUARD) {
    std::vector<ItemAddress> items;
    if (!eventually([&] { return !(items = registered_items()).empty(); }, limit)) {
      return std::nullopt;
    }
    return items.front();
  }

  void quit_through_the_menu(const ItemAddress& item) {
    const auto quit = entry_labelled(item, "Quit");
    ASSERT_TRUE(quit.has_value()) << describe(menu_layout(item));
    ASSERT_TRUE(menu_click(item, quit->id));
    const auto status = program->wait_exit(GUARD);
    ASSERT_TRUE(status.has_value()) << "still running after Quit\n" << stderr_text();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(*status), 0) << stderr_text();
  }

  fs::path home = fs::temp_directory_path() / ("vantiro-hosts-" + std::to_string(::getpid()));
  PrivateDisplay display;
  PrivateSessionBus bus;
  PrivatePulse pulse;
  std::unique_ptr<Subprocess> program;
};

struct HostStart {
  const char* name;
  milliseconds after_program;  // negative: the host starts first
  friend void PrintTo(const HostStart& c, std::ostream* out) { *out << c.name; }
};

class HostStartTest : public TrayHostsTest, public ::testing::WithParamInterface<HostStart> {};

TEST_P(HostStartTest, TheItemRegistersAndItsMenuReadsTheSixEntries) {
  const auto& c = GetParam();
  std::unique_ptr<StatusNotifierPanel> panel;
  if (c.after_program < milliseconds(0)) {
    panel = std::make_unique<StatusNotifierPanel>(home);
    ASSERT_TRUE(eventually([&] { return panel->host_registered(); })) << "lxqt-panel";
  }
  start_program({VANTIRO_EXECUTABLE});
  if (!panel) {
    std::this_thread::sleep_for(c.after_program);
    ASSERT_TRUE(program->alive()) << "gave up without a tray\n" << stderr_text();
    EXPECT_EQ(count(stderr_text(), WAITING_LINE), 1) << stderr_text();
    EXPECT_EQ(stderr_text().find("No such signal"), std::string::npos) << stderr_text();
    panel = std::make_unique<StatusNotifierPanel>(home);
  }
  const auto later_start = std::chrono::steady_clock::now();
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << c.name << ": no item registered\n" << stderr_text();
  std::cout << "lxqt-panel " << panel_version() << ", " << c.name << ": item registered "
            << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                        later_start)
                   .count()
            << " ms after the later of program and host started\n";
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  EXPECT_EQ(item_property(*item, "Id"), "Vantiro");
  expect_menu(menu_layout(*item),
              {"Start Monitoring", "Show Camera Preview", "", INITIAL_STATUS, "", "Quit"});
  if (c.after_program < milliseconds(0)) {
    EXPECT_EQ(stderr_text().find("tray"), std::string::npos) << "a host was there from the start\n"
                                                             << stderr_text();
  }
  // A left click opens the same menu, as a pop-up on the display.
  ASSERT_TRUE(item_activate(*item, 640, 1000));
  // The pop-up is an override-redirect window of the program's, wider than
  // any icon.
  const std::regex popup(R"re("Vantiro": \("vantiro" "Vantiro"\)\s+(\d+)x(\d+))re");
  EXPECT_TRUE(eventually([&] {
    const auto tree = run_command({"xwininfo", "-root", "-children"}).output;
    for (std::sregex_iterator it(tree.begin(), tree.end(), popup), end; it != end; ++it) {
      if (std::stoi((*it)[1]) > 100 && std::stoi((*it)[2]) > 60) return true;
    }
    return false;
  })) << "no menu after a left click\n"
      << run_command({"xwininfo", "-root", "-children"}).output;
  quit_through_the_menu(*item);
}

INSTANTIATE_TEST_SUITE_P(Lxqt, HostStartTest,
                         ::testing::Values(HostStart{"HostFirst", milliseconds(-1)},
                                           HostStart{"HostFiveSecondsLater", seconds(5)}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TrayHostsTest, TheItemRegistersAgainAfterTheHostIsKilledAndRestarted) {
  auto panel = std::make_unique<StatusNotifierPanel>(home);
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  start_program({VANTIRO_EXECUTABLE});
  ASSERT_TRUE(wait_for_item().has_value()) << stderr_text();

  panel->kill();
  ASSERT_TRUE(eventually([] { return registered_items().empty(); }));
  panel = std::make_unique<StatusNotifierPanel>(home);
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << "no item after the host's restart\n" << stderr_text();
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  ASSERT_EQ(menu_layout(*item).size(), 6u) << describe(menu_layout(*item));
  quit_through_the_menu(*item);
}

TEST_F(TrayHostsTest, AFailedCameraStartIsOneNotificationAndTheItemStaysActive) {
  NotificationWitness witness(home);
  StatusNotifierPanel panel(home);
  ASSERT_TRUE(eventually([&] { return panel.host_registered(); }));
  // The program's twin with a video file that does not exist as camera 0:
  // it starts monitoring by itself as soon as its tray loop runs.
  start_program({VANTIRO_VIDEO_APP, (home / "missing.avi").string()});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  ASSERT_TRUE(eventually([&] { return !witness.notify_calls().empty(); })) << "no Notify call\n"
                                                                           << stderr_text();
  // Time for a second call, or a status change, to show up if there were one.
  std::this_thread::sleep_for(seconds(1));
  auto calls = witness.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Vantiro");
  EXPECT_EQ(calls[0].summary, "Vantiro");
  EXPECT_EQ(calls[0].body, CAMERA_FAILURE);
  EXPECT_NE(calls[0].app_icon.find("app_icon.png"), std::string::npos) << calls[0].app_icon;
  EXPECT_EQ(item_property(*item, "Status"), "Active");

  // A second failed start, chosen through the menu: one more.
  const auto start = entry_labelled(*item, "Start Monitoring");
  ASSERT_TRUE(start.has_value()) << describe(menu_layout(*item));
  ASSERT_TRUE(menu_click(*item, start->id));
  ASSERT_TRUE(eventually([&] { return witness.notify_calls().size() >= 2; }));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(witness.notify_calls().size(), 2u);
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  for (const auto& status : witness.new_status_signals()) {
    EXPECT_EQ(status, "Active") << "the item's status changed";
  }
  expect_menu(menu_layout(*item),
              {"Start Monitoring", "Show Camera Preview", "", INITIAL_STATUS, "", "Quit"});
  quit_through_the_menu(*item);
}

TEST_F(TrayHostsTest, TheExportedStatusLineFollowsMonitoringWithoutTheMenuBeingOpened) {
  StatusNotifierPanel panel(home);
  ASSERT_TRUE(eventually([&] { return panel.host_registered(); }));
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "55%"});
  const fs::path video = home / "face.avi";
  write_video(video, std::vector<cv::Mat>(8, face_frame(96)));
  start_program({VANTIRO_VIDEO_APP, video.string()});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();

  // No AboutToShow and no "opened" event is ever sent: the layout alone must
  // carry the current text. A face 96 px wide is about 70 cm away, and the
  // level glides from 100 % towards 70 %; a line read from the layout once
  // the volume has come down near there shows the volume now set.
  const std::regex status_line(R"(distance ~(\d+) cm \| volume (\d+)%)");
  std::string last;
  const bool current = eventually([&] {
    const auto menu = menu_layout(*item);
    if (menu.size() != 6) return false;
    last = menu[3].label;
    std::smatch m;
    if (!std::regex_match(last, m, status_line)) return false;
    const int distance = std::stoi(m[1]);
    const int pct = std::stoi(m[2]);
    return distance >= 65 && distance <= 75 && pct <= 75 && pct == pulse.sink_percents().at(0);
  });
  ASSERT_TRUE(current) << "last status line read: " << last << ", volume "
                       << pulse.sink_percents().at(0) << "%\n"
                       << stderr_text();
  const auto menu = menu_layout(*item);
  EXPECT_EQ(menu[0].label, "Stop Monitoring");
  quit_through_the_menu(*item);
  EXPECT_EQ(pulse.sink_percents().at(0), 55) << "Quit did not put the volume back";
}

// Native Wayland, no X server at all: waybar under a headless sway, started
// 5 s after the program and then killed and started again.
TEST(TrayWaylandTest, ALateWaybarGetsTheItemAndARestartedOneGetsItAgain) {
  const fs::path home =
      fs::temp_directory_path() / ("vantiro-wayland-" + std::to_string(::getpid()));
  fs::create_directories(home);
  struct RemoveHome {
    fs::path dir;
    ~RemoveHome() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_home{home};
  PrivateSessionBus bus;
  WaylandSession session(home);
  // The program's files, where the session's user may read them.
  const fs::path program_dir = session.dir() / "program";
  fs::create_directories(program_dir);
  const fs::path built = fs::path(VANTIRO_EXECUTABLE).parent_path();
  for (const char* file : {"vantiro", "app_icon.png", "haarcascade_frontalface_default.xml"}) {
    fs::copy_file(built / file, program_dir / file);
  }
  fs::permissions(program_dir, fs::perms::all, fs::perm_options::add);
  auto env = session.client_env();
  env.push_back("QT_QPA_PLATFORM=wayland");
  const fs::path err = home / "vantiro.err";
  Subprocess program(session.as_session_user({(program_dir / "vantiro").string()}),
                     SpawnOptions{.set_env = env, .drop_env = {"DISPLAY="}, .stderr_file = err});

  std::this_thread::sleep_for(seconds(5));
  ASSERT_TRUE(program.alive()) << read_text(err);
  session.start_bar();
  auto later_start = std::chrono::steady_clock::now();
  std::vector<ItemAddress> items;
  ASSERT_TRUE(eventually([&] { return !(items = registered_items()).empty(); }))
      << "no item under waybar\n"
      << read_text(err);
  std::cout << wayland_versions() << ": item registered "
            << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                        later_start)
                   .count()
            << " ms after waybar started\n";
  EXPECT_EQ(count(read_text(err), WAITING_LINE), 1) << read_text(err);
  // Qt's X11 tray code, had it been chosen, complains of a missing signal.
  EXPECT_EQ(read_text(err).find("No such signal"), std::string::npos) << read_text(err);
  expect_menu(menu_layout(items.front()),
              {"Start Monitoring", "Show Camera Preview", "", INITIAL_STATUS, "", "Quit"});

  session.kill_bar();
  ASSERT_TRUE(eventually([] { return registered_items().empty(); }));
  session.start_bar();
  ASSERT_TRUE(eventually([&] { return !(items = registered_items()).empty(); }))
      << "no item after waybar's restart\n"
      << read_text(err);
  const auto quit = entry_labelled(items.front(), "Quit");
  ASSERT_TRUE(quit.has_value()) << describe(menu_layout(items.front()));
  ASSERT_TRUE(menu_click(items.front(), quit->id));
  const auto status = program.wait_exit(GUARD);
  ASSERT_TRUE(status.has_value()) << "still running after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(err);
}

}  // namespace
}  // namespace vantiro::test
