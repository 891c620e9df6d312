// The tray menu of the real VantiroApp: labels in every state and the three
// actions, chosen through the real QMenu.

#include "app_fixture/app_test.h"
#include "display/private_display.h"
#include "display/test_display.h"
#include "faces/faces.h"
#include "program/quit_signals.h"
#include "tray/camera_message.h"
#include "tray_hosts/tint2_host.h"

#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace vantiro::test {
namespace {

constexpr const char* PREVIEW_TITLE = preview::CameraPreviewWindow::WINDOW_NAME;

using MenuTest = AppTest;

std::vector<MenuLine> expected_menu(const char* monitoring, const char* preview,
                                    const std::string& status) {
  return {{monitoring, true, false}, {preview, true, false}, {"", false, true},
          {status, false, false},    {"", false, true},      {"Quit", true, false}};
}

bool preview_on_screen() { return test_display().find_window(PREVIEW_TITLE).has_value(); }

TEST_F(MenuTest, LabelsFollowTheStateThroughStartPreviewAndStop) {
  // The first read holds, so app::STARTING_CAMERA stays until the test lets
  // frames through. Right after each toggle the labels are read without
  // opening the menu: only the action's own refresh can have set them.
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  script->block_at = 0;
  make_app();
  EXPECT_EQ(labels(),
            expected_menu("Start Monitoring", "Show Camera Preview", app::INITIAL_STATUS));

  choose("Start Monitoring");
  EXPECT_EQ(labels(),
            expected_menu("Stop Monitoring", "Show Camera Preview", app::STARTING_CAMERA));

  choose("Show Camera Preview");
  EXPECT_EQ(labels(),
            expected_menu("Stop Monitoring", "Hide Camera Preview", app::STARTING_CAMERA));

  script->open_gate();
  ASSERT_TRUE(wait_until(serve_qt_events, preview_on_screen));
  // The worker never refreshes the menu; opening it shows the new status.
  ASSERT_TRUE(
      wait_until(serve_qt_events, [&] { return menu()[3].text.rfind("distance ~70 cm", 0) == 0; }));

  choose("Hide Camera Preview");
  EXPECT_EQ(labels()[1].text, "Show Camera Preview");
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !preview_on_screen(); }));
  EXPECT_TRUE(app->running) << "hiding the preview stopped monitoring";

  choose("Show Camera Preview");
  EXPECT_EQ(labels()[1].text, "Hide Camera Preview");
  ASSERT_TRUE(wait_until(serve_qt_events, preview_on_screen));
  choose("Stop Monitoring");
  EXPECT_EQ(labels(), expected_menu("Start Monitoring", "Show Camera Preview", app::NOT_RUNNING));
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !preview_on_screen(); }));

  // A new run leaves the preview hidden.
  choose("Start Monitoring");
  EXPECT_EQ(labels()[0].text, "Stop Monitoring");
  EXPECT_EQ(labels()[1].text, "Show Camera Preview");
  EXPECT_FALSE(app->preview.is_visible());
}

TEST_F(MenuTest, ShowPreviewWhileOffStartsMonitoringAndAWindowManagerCloseLeavesItOn) {
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  set_volume(42);
  make_app();
  choose("Show Camera Preview");
  EXPECT_EQ(labels()[0].text, "Stop Monitoring");
  EXPECT_EQ(labels()[1].text, "Hide Camera Preview");
  ASSERT_TRUE(wait_until(serve_qt_events, preview_on_screen));
  // The task bar and the window switcher show the program's own icon.
  const auto window = test_display().find_window(PREVIEW_TITLE);
  ASSERT_TRUE(window.has_value());
  EXPECT_NE(run_command({"xprop", "-display", test_display().name(), "-id",
                         std::to_string(window->id), "_NET_WM_ICON"})
                .output.find("_NET_WM_ICON(CARDINAL) ="),
            std::string::npos)
      << "the preview window has no icon";

  // The picture of the preview for the documentation.
  ASSERT_TRUE(wait_reads(script->reads_returned() + 3));
  test_display().screenshot(std::string(VANTIRO_SCREENSHOT_DIR) + "/preview_window.png");

  ASSERT_TRUE(test_display().close_window(PREVIEW_TITLE));
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return menu()[1].text == "Show Camera Preview"; }));
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !preview_on_screen(); }));
  EXPECT_TRUE(app->running);
  EXPECT_EQ(menu()[0].text, "Stop Monitoring");
  // The tray loop survives the last window closing, and the worker goes on.
  const int reads = script->reads_returned();
  ASSERT_TRUE(wait_reads(reads + 3));
  EXPECT_EQ(menu()[3].text.rfind("distance ~70 cm", 0), 0u) << menu()[3].text;
}

TEST_F(MenuTest, ShowPreviewWithAFailedCameraNotifiesOnceAndChangesNoLabel) {
  script->fail_open = true;
  make_app();
  choose("Show Camera Preview");
  EXPECT_EQ(notifications.size(), 1u);
  EXPECT_EQ(labels(),
            expected_menu("Start Monitoring", "Show Camera Preview", app::INITIAL_STATUS));
  EXPECT_FALSE(app->preview.is_visible());

  choose("Start Monitoring");
  EXPECT_EQ(notifications.size(), 2u);
  EXPECT_EQ(labels()[0].text, "Start Monitoring");
}

TEST_F(MenuTest, AFailedStartShowsItsMessageAsABalloonOnTheIcon) {
  TrayHost host;
  script->fail_open = true;
  make_app();
  app->icon->show();
  // A balloon needs an icon that a tray host has embedded.
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    const QSystemTrayIcon* icon = tray::qt_icon(*app->icon);
    return icon != nullptr && !icon->geometry().isEmpty();
  }));
  choose("Start Monitoring");

  std::vector<std::string> texts;
  ASSERT_TRUE(wait_until(serve_qt_events, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && widget->inherits("QBalloonTip")) {
        texts.clear();
        for (const QLabel* label : widget->findChildren<QLabel*>()) {
          texts.push_back(label->text().toStdString());
        }
        return true;
      }
    }
    return false;
  })) << "no balloon";
  const auto has = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  EXPECT_TRUE(has(app::APP_NAME)) << "title missing";
  EXPECT_TRUE(has(tray::camera_failure_message())) << "message missing";
}

TEST_F(MenuTest, QuitWhileMonitoringRestoresReleasesHidesAndEndsTheLoop) {
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  set_volume(27);
  make_app();
  choose("Show Camera Preview");
  ASSERT_TRUE(wait_until(serve_qt_events, preview_on_screen));
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() != 27; }));

  // Quit is chosen from inside the running tray loop; run returning is the
  // loop's end.
  QTimer::singleShot(0, [this] { choose("Quit"); });
  app->run();
  EXPECT_EQ(volume(), 27);
  EXPECT_EQ(script->releases(), 1);
  EXPECT_FALSE(app->preview.is_visible());
  EXPECT_TRUE(wait_until(serve_qt_events, [] { return !preview_on_screen(); }));
  EXPECT_FALSE(app->running);
}

TEST_F(MenuTest, QuitWithoutAnyStartLeavesTheVolumeAlone) {
  set_volume(12);
  make_app();
  QTimer::singleShot(0, [this] { choose("Quit"); });
  app->run();
  EXPECT_EQ(volume(), 12);
  EXPECT_EQ(script->opens(), 0);
}

TEST_F(MenuTest, TheSessionsEndWhileMonitoringRestoresTheVolume) {
  // The platform, not Quit, ends the tray loop: the desktop session is over.
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  set_volume(24);
  make_app();
  choose("Start Monitoring");
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() != 24; }));

  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  app->run();
  EXPECT_EQ(volume(), 24);
  EXPECT_FALSE(app->running);
  EXPECT_EQ(script->releases(), 1);
}

TEST_F(MenuTest, SigtermWhileMonitoringQuitsAndRestoresTheVolume) {
  script->frames = {face_frame(96)};
  script->repeat_last = true;
  set_volume(22);
  make_app();
  program::QuitOnSignals quit_on_signals([this] { app->quit(); });
  ASSERT_TRUE(app->start_monitoring());
  ASSERT_TRUE(wait_until(serve_qt_events, [&] { return volume() != 22; }));

  QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
  app->run();
  EXPECT_EQ(volume(), 22);
  EXPECT_FALSE(app->running);
  EXPECT_EQ(script->releases(), 1);
}

}  // namespace
}  // namespace vantiro::test
