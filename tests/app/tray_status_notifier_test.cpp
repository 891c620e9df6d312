// The built program under real StatusNotifierItem hosts (lxqt-panel and
// xfce4-panel on a private display and a private session bus), with Qt's own
// item and with the item of LXQt's platform plugin, which a real LXQt
// session loads; read over D-Bus the way a host reads it: the item registers
// whether the host starts first, later or again, with a picture at the sizes
// panels draw and a hover text with the status line, and installed where
// the desktop does not look for icon themes, with the pixmaps and no name a
// host cannot find; the exported menu holds the six entries and a status
// line that keeps pace with monitoring without being opened; a left click
// opens the menu beside the panel, not over it (under waybar, no window at
// all); a failed camera start is one desktop notification that leaves the
// item's status alone; a desktop with no tray at all is told once, with the
// fix first; Quit chosen through the menu ends the program with status 0 and
// puts the volume back, and during a sound-server stall goes on putting it
// back quietly, long after the item has gone.

#include "app/texts.h"
#include "bus/private_session_bus.h"
#include "camera/video_camera.h"
#include "display/private_display.h"
#include "faces/faces.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"
#include "pulse/private_pulse.h"
#include "tray/camera_message.h"
#include "tray_hosts/status_notifier_host.h"
#include "v4l2_camera/test_camera.h"
#include "wayland/wayland_session.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto GUARD = seconds(30);
constexpr const char* WAITING_LINE =
    "vantiro: waiting for a system tray; the icon will appear when one starts";

bool eventually(const std::function<bool()>& done, milliseconds limit = GUARD) {
  return wait_until(done, limit, {}, milliseconds(50));
}

// The one item on the bus; empty when none registered within the guard.
std::optional<ItemAddress> wait_for_item(milliseconds limit = GUARD) {
  std::vector<ItemAddress> items;
  if (!eventually([&] { return !(items = registered_items()).empty(); }, limit)) {
    return std::nullopt;
  }
  return items.front();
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

// The six entries before monitoring ever started.
const std::vector<std::string> INITIAL_MENU = {
    "Start Monitoring", "Show Camera Preview", "", app::INITIAL_STATUS, "", "Quit"};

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

// A desktop as the program meets it: the panel that hosts the item, and what
// the session tells Qt (XDG_CURRENT_DESKTOP chooses the platform plugin, and
// with it whose StatusNotifierItem the host talks to: Qt's own, LXQt's
// (libqtlxqt.so) or KDE's (KDEPlasmaPlatformTheme.so, the one that also
// lets menus cover panels)).
struct Desktop {
  const char* name;
  Panel panel;
  // What the session sets; nothing else of the test's environment of that
  // kind reaches the program.
  std::vector<std::string> session_env;
  // Qt's and KDE's items name themselves after the application; LXQt's
  // after its pid.
  bool id_is_app_name;
  // The Qt 5 platform theme the session's item comes from, as its file's
  // path ends (KDE's is KDEPlasmaPlatformTheme.so on Debian 12 and
  // KDEPlasmaPlatformTheme5.so on 13); empty where the row does not choose
  // one. Where only a Qt 6 build of it is installed, Qt 5 quietly falls back
  // on its own item and the row would test that one instead.
  const char* theme_plugin;
  friend void PrintTo(const Desktop& d, std::ostream* out) { *out << d.name; }
};

const Desktop DESKTOPS[] = {
    {"LxqtPanel", Panel::lxqt, {}, true, ""},
    {"LxqtSession",
     Panel::lxqt,
     {"XDG_CURRENT_DESKTOP=LXQt"},
     false,
     "/qt5/plugins/platformthemes/libqtlxqt.so"},
    {"KdeSession",
     Panel::lxqt,
     {"XDG_CURRENT_DESKTOP=KDE", "KDE_SESSION_VERSION=5"},
     true,
     "/qt5/plugins/platformthemes/KDEPlasmaPlatformTheme"},
    {"XfcePanel", Panel::xfce, {"XDG_CURRENT_DESKTOP=XFCE"}, true, ""},
};

// The files mapped into process `pid`, one per line of its maps.
std::string mapped_files(pid_t pid) { return read_text("/proc/" + std::to_string(pid) + "/maps"); }

class TrayHostsBase : public ::testing::Test {
 protected:
  virtual const Desktop& desktop() const = 0;

  std::unique_ptr<StatusNotifierPanel> start_panel() {
    return std::make_unique<StatusNotifierPanel>(home, desktop().panel);
  }

  void start_program(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {}) {
    SpawnOptions options{.set_env = {"HOME=" + home.string()},
                         .drop_env = {"XDG_CURRENT_DESKTOP=", "KDE_", "QT_QPA_PLATFORMTHEME="},
                         .stderr_file = stderr_file()};
    options.set_env.insert(options.set_env.end(), desktop().session_env.begin(),
                           desktop().session_env.end());
    options.set_env.insert(options.set_env.end(), extra_env.begin(), extra_env.end());
    program = std::make_unique<Subprocess>(argv, options);
  }
  fs::path stderr_file() const { return home / "vantiro.err"; }
  std::string stderr_text() const { return read_text(stderr_file()); }

  void quit_through_the_menu(const ItemAddress& item) {
    // A host asks again when a read of the menu goes unanswered within its
    // bound, as one did once on a loaded machine; only a menu that never
    // shows the entry fails.
    std::optional<MenuItem> quit;
    ASSERT_TRUE(eventually([&] { return (quit = entry_labelled(item, "Quit")).has_value(); }))
        << describe(menu_layout(item));
    ASSERT_TRUE(menu_click(item, quit->id));
    const auto status = program->wait_exit(GUARD);
    ASSERT_TRUE(status.has_value()) << "still running after Quit\n" << stderr_text();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(*status), 0) << stderr_text();
  }

  // First, so that it goes last: the program and the servers end before
  // their home does.
  const ScratchFolder scratch{"vantiro-hosts-"};
  const fs::path home = scratch.path();
  PrivateDisplay display;
  PrivateSessionBus bus;
  PrivatePulse pulse;
  std::unique_ptr<Subprocess> program;
};

// The picture the host received is there at the sizes panels draw at scale
// 1 and 2 (or those of `sides`), and shows something; `theme_name` is what it
// may draw instead.
void expect_icon(const ItemAddress& item, const std::string& theme_name,
                 const std::vector<int>& sides = {22, 44}) {
  const auto icon = item_icon(item);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->name, theme_name);
  std::string sizes;
  for (const auto& pixmap : icon->pixmaps) {
    sizes += std::to_string(pixmap.width) + "x" + std::to_string(pixmap.height) + " ";
    EXPECT_TRUE(pixmap.drawn) << pixmap.width << "x" << pixmap.height << " shows nothing";
  }
  for (const int side : sides) {
    const bool there = std::any_of(icon->pixmaps.begin(), icon->pixmaps.end(), [&](const auto& p) {
      return p.width == side && p.height == side;
    });
    EXPECT_TRUE(there) << "no " << side << " px pixmap among " << sizes;
  }
}

// The hover text: "Vantiro" over the status line.
void expect_tooltip(const ItemAddress& item, const std::string& status_line) {
  const auto tooltip = item_tooltip(item);
  ASSERT_TRUE(tooltip.has_value());
  EXPECT_EQ(tooltip->title, "Vantiro\\n" + status_line);
}

// The work area the window manager leaves beside the panels, from the root
// window's _NET_WORKAREA (x, y, width, height of the first desktop).
std::optional<std::array<int, 4>> work_area() {
  const auto text = run_command({"xprop", "-root", "_NET_WORKAREA"}).output;
  static const std::regex area(R"(= (\d+), (\d+), (\d+), (\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, area)) return std::nullopt;
  return std::array<int, 4>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// The program's pop-up menu: an override-redirect window of the program's,
// wider than any icon; x, y, width, height.
std::optional<std::array<int, 4>> open_menu() {
  const auto tree = run_command({"xwininfo", "-root", "-children"}).output;
  static const std::regex popup(
      R"re("Vantiro": \("vantiro" "Vantiro"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), popup), end; it != end; ++it) {
    const int width = std::stoi((*it)[1]);
    const int height = std::stoi((*it)[2]);
    if (width > 100 && height > 60) {
      return std::array<int, 4>{std::stoi((*it)[3]), std::stoi((*it)[4]), width, height};
    }
  }
  return std::nullopt;
}

class TrayHostsTest : public TrayHostsBase, public ::testing::WithParamInterface<Desktop> {
 protected:
  const Desktop& desktop() const override { return GetParam(); }
};

// The host starts first, or 5 s after the program.
class HostStartTest : public TrayHostsBase,
                      public ::testing::WithParamInterface<std::tuple<Desktop, bool>> {
 protected:
  const Desktop& desktop() const override { return std::get<0>(GetParam()); }
};

TEST_P(HostStartTest, TheItemRegistersWithItsPictureHoverTextAndSixEntries) {
  const bool host_first = std::get<1>(GetParam());
  {
    std::unique_ptr<StatusNotifierPanel> panel;
    if (host_first) {
      panel = start_panel();
      ASSERT_TRUE(eventually([&] { return panel->host_registered(); }))
          << panel_version(desktop().panel);
    }
    start_program({VANTIRO_EXECUTABLE});
    if (!panel) {
      std::this_thread::sleep_for(seconds(5));
      ASSERT_TRUE(program->alive()) << "gave up without a tray\n" << stderr_text();
      // On a loaded machine the program may take longer than that to reach
      // its tray; the host must still come after it waits.
      ASSERT_TRUE(eventually([&] { return count(stderr_text(), WAITING_LINE) > 0; }))
          << stderr_text();
      EXPECT_EQ(count(stderr_text(), WAITING_LINE), 1) << stderr_text();
      EXPECT_EQ(stderr_text().find("No such signal"), std::string::npos) << stderr_text();
      panel = start_panel();
    }
    const auto later_start = std::chrono::steady_clock::now();
    const auto item = wait_for_item();
    ASSERT_TRUE(item.has_value()) << "no item registered\n" << stderr_text();
    std::cout << panel_version(desktop().panel) << ", " << desktop().name
              << (host_first ? ", host first" : ", host later") << ": item registered "
              << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                          later_start)
                     .count()
              << " ms after the later of program and host started\n";
    EXPECT_EQ(item_property(*item, "Status"), "Active");
    if (*desktop().theme_plugin != '\0') {
      EXPECT_NE(mapped_files(program->pid()).find(desktop().theme_plugin), std::string::npos)
          << "the session's platform theme " << desktop().theme_plugin << " is not loaded";
    }
    if (desktop().id_is_app_name) {
      EXPECT_EQ(item_property(*item, "Id"), "Vantiro");
    }
    expect_menu(menu_layout(*item), INITIAL_MENU);
    expect_icon(*item, "");
    expect_tooltip(*item, app::INITIAL_STATUS);
    if (host_first) {
      EXPECT_EQ(stderr_text().find("tray"), std::string::npos)
          << "a host was there from the start\n"
          << stderr_text();
    }
    // A left click on the icon in the panel opens the same menu, as a pop-up
    // beside the panel: the pointer is on the panel, at the bottom.
    const auto area = work_area();
    ASSERT_TRUE(area.has_value());
    ASSERT_LT((*area)[1] + (*area)[3], 1024) << "no panel keeps its place at the bottom";
    run_command({"xdotool", "mousemove", "640", "1010"});
    ASSERT_TRUE(item_activate(*item, 640, 1010));
    std::optional<std::array<int, 4>> menu;
    EXPECT_TRUE(eventually([&] { return (menu = open_menu()).has_value(); }))
        << "no menu after a left click\n"
        << run_command({"xwininfo", "-root", "-children"}).output;
    if (menu) {
      EXPECT_LE((*menu)[1] + (*menu)[3], (*area)[1] + (*area)[3])
          << "the menu covers the panel: menu at y " << (*menu)[1] << ", " << (*menu)[3]
          << " px high; the panel starts at y " << (*area)[1] + (*area)[3];
      EXPECT_GE((*menu)[1], (*area)[1]);
    }
    quit_through_the_menu(*item);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, HostStartTest,
                         ::testing::Combine(::testing::ValuesIn(DESKTOPS), ::testing::Bool()),
                         [](const auto& test_info) {
                           return std::string(std::get<0>(test_info.param).name) +
                                  (std::get<1>(test_info.param) ? "HostFirst"
                                                                : "HostFiveSecondsLater");
                         });

TEST_P(TrayHostsTest, TheItemRegistersAgainAfterTheHostIsKilledAndRestarted) {
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  start_program({VANTIRO_EXECUTABLE});
  ASSERT_TRUE(wait_for_item().has_value()) << stderr_text();

  panel->kill();
  ASSERT_TRUE(eventually([] { return registered_items().empty(); }));
  panel.reset();
  panel = start_panel();
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << "no item after the host's restart\n" << stderr_text();
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  ASSERT_EQ(menu_layout(*item).size(), 6u) << describe(menu_layout(*item));
  expect_icon(*item, "");
  quit_through_the_menu(*item);
}

TEST_P(TrayHostsTest, AFailedCameraStartIsOneNotificationAndTheItemStaysActive) {
  NotificationWitness witness(home);
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  // The program's twin with a video file that does not exist as camera 0:
  // it starts monitoring by itself as soon as its tray loop runs.
  start_program({VANTIRO_VIDEO_APP, (home / "missing.avi").string()});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  ASSERT_TRUE(eventually([&] { return !witness.notify_calls().empty(); })) << "no Notify call\n"
                                                                           << stderr_text();
  // Time for a second call, a balloon, or a status change to show up if
  // there were one.
  std::this_thread::sleep_for(seconds(1));
  auto calls = witness.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Vantiro");
  EXPECT_EQ(calls[0].summary, app::APP_NAME);
  EXPECT_EQ(calls[0].body, tray::CAMERA_MESSAGE_LINUX);
  EXPECT_NE(calls[0].app_icon.find("app_icon.png"), std::string::npos) << calls[0].app_icon;
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  EXPECT_FALSE(open_menu().has_value()) << "a window of the program's besides the notification";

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
  expect_menu(menu_layout(*item), INITIAL_MENU);
  quit_through_the_menu(*item);
}

TEST_P(TrayHostsTest, TheStatusLineInMenuAndHoverTextFollowsMonitoringUnopened) {
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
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
  // The hover text follows at the same pace: once the volume has settled,
  // both show the same line.
  std::optional<ItemToolTip> tooltip;
  EXPECT_TRUE(eventually([&] {
    tooltip = item_tooltip(*item);
    const auto now = menu_layout(*item);
    return tooltip && now.size() == 6 && tooltip->title == "Vantiro\\n" + now[3].label;
  })) << (tooltip ? tooltip->title : std::string("no tool tip"));
  quit_through_the_menu(*item);
  EXPECT_EQ(pulse.sink_percents().at(0), 55) << "Quit did not put the volume back";
}

// While monitoring runs the status line changes with nearly every picture:
// here a face comes nearer and goes back in steps, over and over. A host
// that reads the exported menu without opening it sees the line change at
// the pace the labels are refreshed, twice a second: never the same line for
// 2 s on end.
TEST_P(TrayHostsTest, AHostReadingTheMenuSeesTheStatusLineChangeWithinTwoSeconds) {
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  std::vector<cv::Mat> frames;
  for (const int width : {96, 108, 120, 132, 144, 156, 168, 156, 144, 132, 120, 108}) {
    const cv::Mat frame = face_frame(width);
    frames.insert(frames.end(), 3, frame);
  }
  const fs::path video = home / "nearer-and-back.avi";
  write_video(video, frames);
  start_program({VANTIRO_VIDEO_APP, video.string()});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  const std::regex distance_line(R"(distance ~\d+ cm \| volume \d+%)");
  std::string last;
  ASSERT_TRUE(eventually([&] {
    const auto menu = menu_layout(*item);
    return menu.size() == 6 && std::regex_match(last = menu[3].label, distance_line);
  })) << "last status line read: "
      << last << "\n"
      << stderr_text();

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto end = start + seconds(7);
  auto changed_at = start;
  clock::duration longest{};
  std::vector<std::string> seen = {last};
  while (clock::now() < end) {
    const auto menu = menu_layout(*item);
    const auto now = clock::now();
    if (menu.size() == 6 && menu[3].label != last) {
      longest = std::max(longest, now - changed_at);
      changed_at = now;
      last = menu[3].label;
      seen.push_back(last);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  longest = std::max(longest, end - changed_at);
  std::cout << desktop().name << ": " << seen.size() - 1 << " changes of the status line in 7 s, "
            << std::chrono::duration_cast<milliseconds>(longest).count()
            << " ms the longest without one\n";
  std::string lines;
  for (const auto& line : seen) lines += line + "\n";
  EXPECT_LE(longest, seconds(2)) << "the same status line for "
                                 << std::chrono::duration_cast<milliseconds>(longest).count()
                                 << " ms; read in 7 s:\n"
                                 << lines;
  quit_through_the_menu(*item);
}

INSTANTIATE_TEST_SUITE_P(Desktops, TrayHostsTest, ::testing::ValuesIn(DESKTOPS),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

class QuietRestoreTest : public TrayHostsBase {
 protected:
  const Desktop& desktop() const override { return DESKTOPS[0]; }
};

// The real program, with no test's bound on its end, monitoring camera 0
// (the user-space V4L2 camera preloaded): Quit while the sound server
// stalls. The item goes after the program's 5 s, and the program goes on
// putting the volume back quietly for its minute: still at it 20 s after
// the Quit (a bound of 5 or 10 s would have ended it), and done as soon as
// the server answers.
TEST_F(QuietRestoreTest, TheRealProgramStillPutsTheVolumeBackLongAfterItsIconWent) {
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  TestCamera camera(home / "camera");
  const cv::Size qvga(320, 240);
  camera.offer("YUYV", {{qvga, std::vector<cv::Mat>(4, face_frame(96, qvga))}});
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "55%"});
  start_program({VANTIRO_EXECUTABLE}, {"LD_PRELOAD=" + camera_preload(),
                                       "VANTIRO_V4L2_CAMERA=" + camera.control_file().string()});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  std::optional<MenuItem> start;
  ASSERT_TRUE(eventually([&] {
    return (start = entry_labelled(*item, "Start Monitoring")).has_value();
  })) << describe(menu_layout(*item));
  ASSERT_TRUE(menu_click(*item, start->id));
  ASSERT_TRUE(eventually([&] { return pulse.sink_percents().at(0) != 55; })) << "no monitoring\n"
                                                                             << stderr_text();
  const auto quit = entry_labelled(*item, "Quit");
  ASSERT_TRUE(quit.has_value()) << describe(menu_layout(*item));

  pulse.pause();
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(menu_click(*item, quit->id));
  EXPECT_TRUE(eventually([] { return registered_items().empty(); }, seconds(15)))
      << "the item stayed";
  std::this_thread::sleep_until(quit_at + seconds(20));
  const bool finishing = program->alive();
  pulse.resume();
  ASSERT_TRUE(finishing) << "ended its quiet restore within 20 s of the Quit\n" << stderr_text();
  const auto status = program->wait_exit(GUARD);
  ASSERT_TRUE(status.has_value()) << "still running after the server answered\n" << stderr_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << stderr_text();
  EXPECT_EQ(pulse.sink_percents().at(0), 55) << stderr_text();
}

// The program installed under `prefix` as `cmake --install` lays it out: the
// data in share/vantiro, the icon in the hicolor theme; returns the program.
fs::path install_into(const fs::path& prefix) {
  const fs::path built = fs::path(VANTIRO_EXECUTABLE).parent_path();
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "vantiro");
  const fs::path theme = prefix / "share" / "icons" / "hicolor" / "256x256" / "apps";
  fs::create_directories(theme);
  fs::copy_file(VANTIRO_EXECUTABLE, prefix / "bin" / "vantiro");
  for (const char* file : {"app_icon.png", "haarcascade_frontalface_default.xml"}) {
    fs::copy_file(built / file, prefix / "share" / "vantiro" / file);
  }
  fs::copy_file(built / "app_icon.png", theme / "vantiro.png");
  return prefix / "bin" / "vantiro";
}

// Installed where the desktop looks for icon themes: hosts get the theme's
// name as well as the pixmaps.
TEST_P(TrayHostsTest, AnInstalledProgramNamesItsIconFromTheTheme) {
  const fs::path prefix = home / "prefix";
  const fs::path program_file = install_into(prefix);
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  start_program({program_file.string()},
                {"XDG_DATA_DIRS=" + (prefix / "share").string() + ":/usr/share"});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  const auto icon = item_icon(*item);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->name, "vantiro");
  quit_through_the_menu(*item);
}

// An icon name a host finds in a hicolor theme under one of `folders`.
bool in_a_theme(const std::string& name, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code error;
    const fs::path theme = folder / "hicolor";
    for (fs::directory_iterator it(theme, error), end; !error && it != end; it.increment(error)) {
      for (const char* extension : {".png", ".svg"}) {
        if (fs::exists(it->path() / "apps" / (name + extension), error)) return true;
      }
    }
  }
  return false;
}

// Installed into a prefix no desktop searches (/opt/vantiro, say): a host
// gets a picture it can draw, the pixmaps, and no theme name it cannot find,
// which Plasma and LXQt's panel would draw instead of the pixmaps (nothing, or
// a placeholder).
class OutsideTheDataFoldersTest : public TrayHostsTest {};

TEST_P(OutsideTheDataFoldersTest, TheHostGetsThePixmapsAndNoNameItCannotFind) {
  const fs::path program_file = install_into(home / "opt" / "vantiro");
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  const fs::path data_home = home / ".local" / "share";
  start_program({program_file.string()}, {"XDG_DATA_HOME=" + data_home.string(),
                                          "XDG_DATA_DIRS=/usr/local/share:/usr/share"});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  const auto icon = item_icon(*item);
  ASSERT_TRUE(icon.has_value());
  std::vector<fs::path> themes = {data_home / "icons", "/usr/local/share/icons",
                                  "/usr/share/icons"};
  if (const auto theme_path = item_property(*item, "IconThemePath");
      theme_path && !theme_path->empty()) {
    themes.emplace_back(*theme_path);
  }
  EXPECT_TRUE(icon->name.empty() || in_a_theme(icon->name, themes))
      << "the host is told to draw \"" << icon->name << "\", which no theme it searches holds";
  expect_icon(*item, icon->name);
  quit_through_the_menu(*item);
}

INSTANTIATE_TEST_SUITE_P(Desktops, OutsideTheDataFoldersTest,
                         // Qt's own item, LXQt's and KDE's.
                         ::testing::Values(DESKTOPS[0], DESKTOPS[1], DESKTOPS[2]),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// At QT_SCALE_FACTOR=2 (a 200 % desktop), where a panel draws its 22 px
// icons with 44 device pixels: that size is among those the host gets, so
// that it need not blow up a smaller one. KDE's item exports every size at
// twice its nominal one, Qt's its nominal ones.
class ScaledDesktopTest : public TrayHostsTest {};

TEST_P(ScaledDesktopTest, TheHostGetsThePixmapItDrawsWithoutScaling) {
  auto panel = start_panel();
  ASSERT_TRUE(eventually([&] { return panel->host_registered(); }));
  start_program({VANTIRO_EXECUTABLE}, {"QT_SCALE_FACTOR=2"});
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << stderr_text();
  expect_icon(*item, "", {44});
  quit_through_the_menu(*item);
}

INSTANTIATE_TEST_SUITE_P(Desktops, ScaledDesktopTest,
                         // Qt's own item and KDE's.
                         ::testing::Values(DESKTOPS[0], DESKTOPS[2]),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// No tray at all, as on GNOME without the AppIndicator extension: after some
// seconds one desktop notification says so, in a short summary and a body
// that starts with the fix (banners show their first line only), and the
// icon still comes with a host that starts later. A tray that stays away
// longer brings no second notice.
struct NoTrayDesktop {
  Desktop desktop;
  // How the body starts, and what it must name further on.
  const char* fix;
  std::vector<std::string> names;
  friend void PrintTo(const NoTrayDesktop& d, std::ostream* out) { *out << d.desktop.name; }
};

constexpr const char* NO_TRAY_SUMMARY = "No tray for Vantiro's icon";
constexpr const char* GNOME_FIX =
    "Turn on the AppIndicator extension (\"Ubuntu AppIndicators\" in the Extensions app).";
const std::vector<std::string> GNOME_NAMES = {"gnome-shell-extension-appindicator",
                                              "log out and in"};

class NoTrayTest : public TrayHostsBase, public ::testing::WithParamInterface<NoTrayDesktop> {
 protected:
  const Desktop& desktop() const override { return GetParam().desktop; }
};

TEST_P(NoTrayTest, OneNotificationStartsWithTheFixAndALaterHostStillGetsTheItem) {
  NotificationWitness witness(home);
  start_program({VANTIRO_EXECUTABLE});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !witness.notify_calls().empty(); }, seconds(15)))
      << "no Notify call\n"
      << stderr_text();
  const auto first = std::chrono::steady_clock::now();
  EXPECT_GE(first - started, seconds(4)) << "told before a late tray had its chance";
  const auto calls = witness.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Vantiro");
  EXPECT_EQ(calls[0].summary, NO_TRAY_SUMMARY);
  EXPECT_TRUE(calls[0].body.rfind(GetParam().fix, 0) == 0)
      << "the body does not start with \"" << GetParam().fix << "\":\n"
      << calls[0].body;
  for (const auto& name : GetParam().names) {
    EXPECT_NE(calls[0].body.find(name), std::string::npos) << name << " not in: " << calls[0].body;
  }
  EXPECT_EQ(calls[0].body.find("AppIndicator") != std::string::npos, !GetParam().names.empty())
      << calls[0].body;
  EXPECT_EQ(count(stderr_text(), WAITING_LINE), 1) << stderr_text();

  // The tray stays away 13 s more: a notice repeated at the pace of the
  // first (5 s) would come twice meanwhile.
  std::this_thread::sleep_until(first + seconds(13));
  EXPECT_EQ(witness.notify_calls().size(), 1u) << "told again while the tray stayed away";
  auto panel = start_panel();
  const auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << "no item under a late host\n" << stderr_text();
  EXPECT_EQ(witness.notify_calls().size(), 1u);
  quit_through_the_menu(*item);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, NoTrayTest,
    ::testing::Values(
        NoTrayDesktop{{"Unnamed", Panel::lxqt, {}, true, ""},
                      "Start a panel with a system tray, or add a tray to your panel.",
                      {}},
        NoTrayDesktop{{"Gnome", Panel::lxqt, {"XDG_CURRENT_DESKTOP=GNOME"}, true, ""},
                      GNOME_FIX,
                      GNOME_NAMES},
        NoTrayDesktop{{"UbuntuGnome", Panel::lxqt, {"XDG_CURRENT_DESKTOP=ubuntu:GNOME"}, true, ""},
                      GNOME_FIX,
                      GNOME_NAMES}),
    [](const auto& test_info) { return std::string(test_info.param.desktop.name); });

// Native Wayland, no X server at all: waybar under a headless sway, started
// 5 s after the program and then killed and started again.
TEST(TrayWaylandTest, ALateWaybarGetsTheItemAndARestartedOneGetsItAgain) {
  const ScratchFolder scratch("vantiro-wayland-");
  const fs::path& home = scratch.path();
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
  // Started late on a loaded machine, the program must be waiting before
  // the bar comes, or this would be the host-first case.
  ASSERT_TRUE(eventually([&] { return count(read_text(err), WAITING_LINE) > 0; }))
      << read_text(err);
  session.start_bar();
  auto later_start = std::chrono::steady_clock::now();
  auto item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << "no item under waybar\n" << read_text(err);
  std::cout << wayland_versions() << ": item registered "
            << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                        later_start)
                   .count()
            << " ms after waybar started\n";
  EXPECT_EQ(count(read_text(err), WAITING_LINE), 1) << read_text(err);
  // Qt's X11 tray code, had it been chosen, complains of a missing signal.
  EXPECT_EQ(read_text(err).find("No such signal"), std::string::npos) << read_text(err);
  expect_menu(menu_layout(*item), INITIAL_MENU);
  expect_icon(*item, "");
  expect_tooltip(*item, app::INITIAL_STATUS);

  // A left click: waybar sends Activate, since Qt's item cannot say that it
  // is a menu only. Qt 5 can place a pop-up on Wayland only beside a window
  // of the program's own, and it has none: the menu would open as an
  // ordinary window in the middle of the screen. So nothing opens; the menu
  // is the bar's own, on a right click, from the exported one read above.
  const auto tree_before = session.window_tree();
  ASSERT_NE(tree_before.find("HEADLESS-1"), std::string::npos) << "no tree from sway";
  ASSERT_TRUE(item_activate(*item, 1200, 15));
  std::this_thread::sleep_for(seconds(1));
  const std::string own_window = "\"pid\": " + std::to_string(program.pid()) + ",";
  const auto tree_after = session.window_tree();
  EXPECT_NE(tree_after.find("HEADLESS-1"), std::string::npos) << "no tree from sway";
  EXPECT_EQ(tree_after.find(own_window), std::string::npos)
      << "a window of the program's after a left click:\n"
      << tree_after;
  ASSERT_TRUE(program.alive()) << read_text(err);
  expect_menu(menu_layout(*item), INITIAL_MENU);

  session.kill_bar();
  ASSERT_TRUE(eventually([] { return registered_items().empty(); }));
  session.start_bar();
  item = wait_for_item();
  ASSERT_TRUE(item.has_value()) << "no item after waybar's restart\n" << read_text(err);
  const auto quit = entry_labelled(*item, "Quit");
  ASSERT_TRUE(quit.has_value()) << describe(menu_layout(*item));
  ASSERT_TRUE(menu_click(*item, quit->id));
  const auto status = program.wait_exit(GUARD);
  ASSERT_TRUE(status.has_value()) << "still running after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(err);
}

}  // namespace
}  // namespace vantiro::test
