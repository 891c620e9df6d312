// The cross-built Windows program under wine, on a private display with
// tint2 as the tray host: the icon docks with its hover title, a right click
// opens the menu with the six entries, a left click the same menu, "Start
// Monitoring" without a camera shows the camera balloon, Quit ends the
// program with status 0, and so does a polite close request. A start that
// fails for a file missing from the program's folder, or damaged there,
// shows a message box that names the file and the folder and says what to
// do, then ends with status 1.
//
// Needs VANTIRO_WINDOWS_BUILD (the folder holding vantiro.exe with its data
// files and tray_probe.exe) and WINEPREFIX (a private prefix). Wine gets no
// camera (qcap disabled) and no sound driver, so nothing of the machine's own
// devices is touched.

#include "app/texts.h"
#include "display/private_display.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"
#include "program/texts.h"
#include "tray/camera_message.h"
#include "tray_hosts/tint2_host.h"
#include "tray_selection.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set; run this through "
                             "scripts/test.d/10-windows-cross.sh");
  }
  return value;
}

std::string output_of(const std::vector<std::string>& argv) {
  const auto result = run_command(argv, {}, 30s);
  return result.succeeded() ? result.output : std::string();
}

// The icon window that tint2 has embedded. Wine's explorer owns the icons
// of every program of the wine session.
std::optional<Geometry> docked_icon() {
  return embedded_in_tint2(output_of({"xwininfo", "-root", "-tree"}),
                           "(\"explorer.exe\" \"explorer.exe\")");
}

// The docked icon once the tray host has laid it out: the same place in two
// looks half a second apart.
std::optional<Geometry> settled_icon() {
  const auto first = docked_icon();
  if (!first) return std::nullopt;
  std::this_thread::sleep_for(500ms);
  const auto second = docked_icon();
  if (!second || second->x != first->x || second->y != first->y || second->width != first->width ||
      second->height != first->height) {
    return std::nullopt;
  }
  return second;
}

// The visible X window of a wine program that is larger than a tray icon
// (its popup menu; the program's own window stays hidden), with its id.
std::optional<std::pair<std::string, Geometry>> visible_window(const std::string& program) {
  std::istringstream ids(output_of({"xdotool", "search", "--onlyvisible", "--class", program}));
  std::string id;
  while (std::getline(ids, id)) {
    const std::string info = output_of({"xwininfo", "-id", id});
    const std::regex absolute(
        R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*Absolute upper-left Y:\s+(-?\d+)[\s\S]*Width:\s+(\d+)[\s\S]*Height:\s+(\d+))");
    std::smatch m;
    if (std::regex_search(info, m, absolute) && std::stoi(m[3]) > 50 && std::stoi(m[4]) > 30) {
      return std::pair{
          id, Geometry{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])}};
    }
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : " | ") + entry;
  return out;
}

void click(int x, int y, int button) {
  run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
               std::to_string(button)});
}

// A click on the icon (right by default, 1 for left), repeated while no menu
// shows: under load wine's explorer may dock the icon before it serves the
// icon's input, and a user would click again.
void open_menu(int icon_x, int icon_y, int button = 3) {
  wait_until(
      [&] {
        if (visible_window("vantiro.exe")) return true;
        click(icon_x, icon_y, button);
        return wait_until([] { return visible_window("vantiro.exe").has_value(); }, 3s);
      },
      60s);
}

// Out of every menu, so that no item is drawn highlighted.
void park_pointer() { run_command({"xdotool", "mousemove", "900", "60"}); }

class WineTray : public ::testing::Test {
 protected:
  WineTray()
      : build(required_env("VANTIRO_WINDOWS_BUILD")),
        prefix(required_env("WINEPREFIX")),
        scratch(fs::temp_directory_path() / ("vantiro-wine-tray-" + std::to_string(::getpid()))) {
    fs::create_directories(scratch / "home");
    wine.set_env = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                    // No camera and no sound driver for wine; no desktop
                    // menu entries, no .NET or Gecko installers.
                    "WINEDLLOVERRIDES=qcap,winealsa.drv,wineoss.drv,winepulse.drv,"
                    "winemenubuilder.exe,mscoree,mshtml=d",
                    "HOME=" + (scratch / "home").string()};
    // No TMPDIR: Debian's wine 10 aborts with it when /run/user/<uid> is
    // missing; the cross build's script removes the folder wine makes
    // instead.
    wine.drop_env = {"PULSE_", "DBUS_SESSION_BUS_ADDRESS=", "WAYLAND_DISPLAY=", "TMPDIR="};
    // A session left from before would still serve a display that is gone.
    end_wine_session();
  }

  // Ends this prefix's wine session only (wineserver, explorer, services)
  // and waits until its server is gone, so the next session starts afresh.
  void end_wine_session() {
    run_command({"wineserver", "-k"}, wine, 30s);
    run_command({"wineserver", "-w"}, wine, 30s);
  }

  ~WineTray() override {
    end_wine_session();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  // The program under test leads a group of its own, its output and errors
  // both in scratch/vantiro.log.
  SpawnOptions program_options() const {
    SpawnOptions options = wine;
    options.own_group = true;
    options.stdout_file = scratch / "vantiro.log";
    options.stderr_file = scratch / "vantiro.log";
    return options;
  }

  std::vector<std::string> wine_windows() {
    std::vector<std::string> lines;
    std::istringstream out(
        run_command({"wine", (fs::path(build) / "tray_probe.exe").string(), "windows"}, wine, 60s)
            .output);
    for (std::string line; std::getline(out, line);) {
      // The C runtime's text mode ends lines with CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Wine starts its session (wineserver, explorer with the notification
  // area) with the first program. Started here, with the tray host already
  // there, like a desktop that is up before the user starts the program.
  void start_wine_session() {
    const auto probe =
        run_command({"wine", (fs::path(build) / "tray_probe.exe").string(), "windows"}, wine, 120s);
    ASSERT_TRUE(probe.succeeded()) << probe.output;
  }

  // Whether a visible window of the wine session reads "class<TAB>text".
  bool has_window(const std::string& line) {
    const auto lines = wine_windows();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // A picture of the popup menu that `program` shows now, taken with the
  // pointer outside it.
  fs::path picture_of_menu(const std::string& program, const std::string& name,
                           Geometry* where = nullptr) {
    std::optional<std::pair<std::string, Geometry>> menu;
    park_pointer();
    EXPECT_TRUE(wait_until([&] { return (menu = visible_window(program)).has_value(); }, 30s))
        << "no menu of " << program;
    if (!menu) return {};
    // Let the menu paint.
    std::this_thread::sleep_for(500ms);
    const fs::path file = scratch / (name + ".png");
    run_command({"import", "-window", menu->first, file.string()});
    if (where != nullptr) *where = menu->second;
    return file;
  }

  // The same menu drawn by the same wine from the expected entries.
  fs::path reference_menu(const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {"wine", (fs::path(build) / "tray_probe.exe").string(), "menu"};
    argv.insert(argv.end(), entries.begin(), entries.end());
    SpawnOptions options = wine;
    options.own_group = true;
    Subprocess probe(argv, options);
    const fs::path file = picture_of_menu("tray_probe.exe", "reference");
    // A click outside closes it, as it does the program's.
    click(900, 60, 1);
    probe.wait_exit(30s);
    return file;
  }

  std::string build;
  std::string prefix;
  fs::path scratch;
  SpawnOptions wine;
};

TEST_F(WineTray, DocksShowsItsMenuTellsOfTheCameraAndQuits) {
  const PrivateDisplay display;
  TrayHost host;
  ASSERT_TRUE(wait_until(tray_selection_owned, 30s)) << "tint2 did not take the tray";
  const SpawnOptions options = program_options();
  std::optional<Subprocess> vantiro;
  std::optional<Geometry> icon;
  int icon_x = 0;
  int icon_y = 0;
  // Wine's explorer sometimes docks an icon whose input it never serves in
  // that session (seen in the first session of a fresh clone's run, never in
  // the one after, whatever the program): then the session and the program
  // start once more, and the second time is what the assertions judge.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    start_wine_session();
    vantiro.emplace(std::vector<std::string>{"wine", (fs::path(build) / "vantiro.exe").string()},
                    options);
    ASSERT_TRUE(wait_until([&] { return (icon = settled_icon()).has_value(); }, 90s))
        << "the icon never docked in the tray host; " << read_text(scratch / "vantiro.log");
    icon_x = icon->x + icon->width / 2;
    icon_y = icon->y + icon->height / 2;
    // The hover title; the pointer comes from outside, as a user's does.
    const bool answers = wait_until(
        [&] {
          park_pointer();
          run_command({"xdotool", "mousemove", std::to_string(icon_x), std::to_string(icon_y)});
          return wait_until([&] { return has_window("tooltips_class32\tVantiro"); }, 3s);
        },
        attempt == 1 ? 30s : 60s);
    if (answers) break;
    if (attempt == 2) {
      ADD_FAILURE() << "no hover title \"Vantiro\" on the icon at " << icon_x << "," << icon_y;
      break;
    }
    std::fprintf(stderr, "wine served no input to the docked icon; starting its session again\n");
    vantiro.reset();
    end_wine_session();
  }

  const std::vector<std::string> entries_at_start = {"Start Monitoring",
                                                     "Show Camera Preview",
                                                     "-",
                                                     std::string("~") + app::INITIAL_STATUS,
                                                     "-",
                                                     "Quit"};
  open_menu(icon_x, icon_y);
  Geometry menu;
  const fs::path shown = picture_of_menu("vantiro.exe", "menu", &menu);
  ASSERT_FALSE(shown.empty()) << "no menu after a right click on the icon";
  click(900, 60, 1);
  ASSERT_TRUE(wait_until([] { return !visible_window("vantiro.exe").has_value(); }, 10s))
      << "the menu stayed open after a click elsewhere";

  const fs::path expected = reference_menu(entries_at_start);
  ASSERT_FALSE(expected.empty());
  const auto same = run_command({"compare", "-metric", "AE", shown.string(), expected.string(),
                                 (scratch / "menu-diff.png").string()});
  EXPECT_TRUE(same.succeeded()) << "the menu differs from one drawn with the entries "
                                << joined(entries_at_start)
                                << "; differing pixels: " << same.output;

  // A left click opens the same menu.
  open_menu(icon_x, icon_y, 1);
  const fs::path left = picture_of_menu("vantiro.exe", "menu-left-click");
  ASSERT_FALSE(left.empty()) << "no menu after a left click on the icon";
  click(900, 60, 1);
  ASSERT_TRUE(wait_until([] { return !visible_window("vantiro.exe").has_value(); }, 10s))
      << "the menu opened by a left click stayed open after a click elsewhere";
  EXPECT_TRUE(run_command({"compare", "-metric", "AE", left.string(), expected.string(),
                           (scratch / "menu-left-diff.png").string()})
                  .succeeded())
      << "the menu opened by a left click differs from the one a right click opens";

  // "Start Monitoring", the first item: wine has no camera here.
  open_menu(icon_x, icon_y);
  const auto open = visible_window("vantiro.exe");
  ASSERT_TRUE(open.has_value());
  click(open->second.x + 30, open->second.y + 10, 1);
  ASSERT_TRUE(wait_until(
      [&] { return has_window(std::string("tooltips_class32\t") + tray::CAMERA_MESSAGE_WINDOWS); },
      30s))
      << "no balloon with the camera message";

  // The failed start left the menu as it was at start-up.
  open_menu(icon_x, icon_y);
  const fs::path after = picture_of_menu("vantiro.exe", "menu-after-failed-start", &menu);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(run_command({"compare", "-metric", "AE", after.string(), expected.string(),
                           (scratch / "menu-after-diff.png").string()})
                  .succeeded())
      << "after a failed start the menu no longer reads as at start-up";

  // Quit, the last item.
  click(menu.x + 30, menu.y + menu.height - 10, 1);
  const auto status = vantiro->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running after Quit";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(scratch / "vantiro.log");
}

// A close request without force (taskkill without /F posts WM_CLOSE to the
// program's windows) ends the program as Quit does, not by the default
// window handling that would leave the tray loop running without a window.
TEST_F(WineTray, ACloseRequestEndsTheProgramCleanly) {
  const PrivateDisplay display;
  TrayHost host;
  ASSERT_TRUE(wait_until(tray_selection_owned, 30s)) << "tint2 did not take the tray";
  start_wine_session();
  const SpawnOptions options = program_options();
  Subprocess vantiro({"wine", (fs::path(build) / "vantiro.exe").string()}, options);
  ASSERT_TRUE(wait_until([] { return settled_icon().has_value(); }, 90s))
      << "the icon never docked in the tray host; " << read_text(scratch / "vantiro.log");

  const auto asked = run_command({"wine", "taskkill", "/im", "vantiro.exe"}, wine, 60s);
  ASSERT_TRUE(asked.succeeded()) << asked.output;
  const auto status = vantiro.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running after a close request";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(scratch / "vantiro.log");
  EXPECT_TRUE(wait_until([] { return !docked_icon().has_value(); }, 30s))
      << "the icon stayed in the tray after the program ended";
}

// A program folder that lacks one of its data files, as a zip unpacked in
// part leaves it, or holds one cut short, as an interrupted unpack or copy
// leaves it: start-up fails, and a program started from Explorer has no
// console, so the message is a message box titled with the program's name.
// The message names the file and the program's own folder (as Windows names
// it, in a folder name that is not ASCII) and gives a missing and a damaged
// file the same advice; a copy of the file elsewhere on the machine (the
// build's own) does not stand in for it. Once the box is closed the program
// ends with the start-up failure's status.
struct BadFileCase {
  const char* name;
  const char* file;
  bool cut_short;  // false: the file is missing
  friend void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }
};

class WineBadFile : public WineTray, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(WineBadFile, ShowsAMessageBoxNamingTheFileAndFolderThenEndsWithStatusOne) {
  const PrivateDisplay display;
  // UTF-8, as the Linux side names files.
  const std::string folder_name = "ohne Datei – Zoë";
  const fs::path folder = scratch / folder_name;
  fs::create_directories(folder);
  for (const std::string file :
       {"vantiro.exe", "app_icon.png", "haarcascade_frontalface_default.xml"}) {
    if (file != GetParam().file) {
      fs::copy_file(fs::path(build) / file, folder / file);
    } else if (GetParam().cut_short) {
      const std::string whole = read_text(fs::path(build) / file);
      write_text(folder / file, whole.substr(0, whole.size() / 2));
    }
  }
  start_wine_session();
  const auto windows_path = run_command({"winepath", "-w", folder.string()}, wine, 60s);
  ASSERT_TRUE(windows_path.succeeded()) << windows_path.output;
  std::string windows_folder = windows_path.output;
  while (!windows_folder.empty() && std::isspace(static_cast<unsigned char>(windows_folder.back())))
    windows_folder.pop_back();
  ASSERT_NE(windows_folder.find(folder_name), std::string::npos) << windows_folder;

  const SpawnOptions options = program_options();
  Subprocess vantiro({"wine", (folder / "vantiro.exe").string()}, options);
  ASSERT_TRUE(wait_until([&] { return has_window("#32770\tVantiro"); }, 90s))
      << "no message box titled Vantiro; " << read_text(scratch / "vantiro.log");
  EXPECT_TRUE(vantiro.alive()) << "ended before the message box was closed";

  // Closed as a close request closes it (taskkill without /F), which is
  // what its OK button does too.
  const auto asked = run_command({"wine", "taskkill", "/im", "vantiro.exe"}, wine, 60s);
  ASSERT_TRUE(asked.succeeded()) << asked.output;
  const auto status = vantiro.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running after the message box was closed";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1) << read_text(scratch / "vantiro.log");

  // The message box's text is the stderr line's, which the C runtime ends
  // with CR LF.
  const std::string log = read_text(scratch / "vantiro.log");
  const std::string tag = "vantiro: ";
  const auto begin = log.find(tag);
  ASSERT_NE(begin, std::string::npos) << log;
  std::string message = log.substr(begin + tag.size());
  message = message.substr(0, message.find_first_of("\r\n"));
  ASSERT_FALSE(message.empty()) << log;
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(message.front()))) << message;
  EXPECT_NE(message.find(GetParam().file), std::string::npos) << message;
  EXPECT_NE(message.find(windows_folder), std::string::npos)
      << "does not name the program's folder " << windows_folder << ": " << message;
  EXPECT_TRUE(message.ends_with(std::string(" ") + program::UNPACK_AGAIN)) << message;
}

INSTANTIATE_TEST_SUITE_P(
    DataFiles, WineBadFile,
    ::testing::Values(
        BadFileCase{"MissingIcon", "app_icon.png", false},
        BadFileCase{"MissingFaceDetector", "haarcascade_frontalface_default.xml", false},
        BadFileCase{"IconCutShort", "app_icon.png", true},
        BadFileCase{"FaceDetectorCutShort", "haarcascade_frontalface_default.xml", true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A second copy in the same session starts no second icon: the first one
// says that it runs, and the second ends with status 0.
TEST_F(WineTray, ASecondCopyHasTheFirstSaySoAndExitsZero) {
  const PrivateDisplay display;
  TrayHost host;
  ASSERT_TRUE(wait_until(tray_selection_owned, 30s)) << "tint2 did not take the tray";
  start_wine_session();
  const SpawnOptions options = program_options();
  Subprocess first({"wine", (fs::path(build) / "vantiro.exe").string()}, options);
  ASSERT_TRUE(wait_until([] { return settled_icon().has_value(); }, 90s))
      << "the icon never docked in the tray host; " << read_text(scratch / "vantiro.log");

  Subprocess second({"wine", (fs::path(build) / "vantiro.exe").string()}, options);
  const auto status = second.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the second copy still runs";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_text(scratch / "vantiro.log");
  EXPECT_TRUE(wait_until(
      [&] { return has_window(std::string("tooltips_class32\t") + program::ALREADY_RUNNING); },
      30s))
      << "no balloon from the first copy";
  EXPECT_TRUE(first.alive());

  ASSERT_TRUE(run_command({"wine", "taskkill", "/im", "vantiro.exe"}, wine, 60s).succeeded());
  EXPECT_TRUE(first.wait_exit(60s).has_value());
}

}  // namespace
}  // namespace vantiro::test
