#pragma once

// Shared by the tray application's tests: a real VantiroApp on the process's
// private display, with a scripted camera and a private sound server.

#include "app/texts.h"
#include "app/vantiro_app.h"
#include "camera/fake_camera.h"
#include "pulse/private_pulse.h"
#include "qt/serve_events.h"
#include "tray/tray_qt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantiro::test {

// What a stop may take at most: the program's wait for the worker, and room
// for its own short steps around that wait.
inline constexpr std::chrono::milliseconds STOP_BOUND =
    app::STOP_WAIT_SECONDS + std::chrono::milliseconds(500);

struct MenuLine {
  std::string text;  // empty for a separator
  bool enabled = false;
  bool separator = false;
  bool operator==(const MenuLine&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MenuLine& line);

struct Notification {
  std::string message;
  std::string title;
  bool operator==(const Notification&) const = default;
};

// Its waits run on the main thread, where the tray, its menus and the
// preview's window calls from the worker are carried out, so they serve its
// events: wait_until(serve_qt_events, done).
class AppTest : public ::testing::Test {
 protected:
  AppTest();
  ~AppTest() override;

  // Builds the app on the current script; call after filling it.
  app::VantiroApp& make_app();
  // Builds the app on `camera`, with every balloon it shows witnessed in
  // `notifications`.
  app::VantiroApp& make_app_on(distance::CameraOpener camera);

  // The menu as the user sees it: opened, read, closed.
  std::vector<MenuLine> menu();
  // The menu's entries as they stand, without opening it: the labels the
  // app's own last refresh left there.
  std::vector<MenuLine> labels();
  // Chooses the entry labelled `label` in the opened menu, as a click does.
  void choose(const std::string& label);
  // Chooses the entry labelled either way in the opened menu: for an entry
  // whose label follows a state that may change while the menu opens.
  void choose_either(const std::string& label, const std::string& other_label);

  // Until `n` reads have returned (or begun), serving the main thread's
  // events meanwhile: the preview's window calls need them.
  bool wait_reads(int n, bool begun = false);

  int volume() const;
  void set_volume(int pct);

  PrivatePulse pulse;
  std::shared_ptr<CameraScript> script = std::make_shared<CameraScript>();
  std::unique_ptr<app::VantiroApp> app;
  std::vector<Notification> notifications;
};

}  // namespace vantiro::test
