/*
 * Drives a real tray application from a test, with its sound server and camera script held by the
 * fixture. A test sets the volume and script, builds the app, then picks menu entries and waits on
 * camera reads while Qt events are served. Menu calls dereference the app, so one must be built
 * first.
 */
#include "app_fixture/app_test.h"

#include "qt/serve_events.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include <ostream>
#include <string>
#include <utility>

namespace vantiro::test {

std::ostream& operator<<(std::ostream& out, const MenuLine& line) {
  if (line.separator) {
    return out << "----";
  }
  return out << '"' << line.text << '"' << (line.enabled ? "" : " (disabled)");
}

AppTest::AppTest() { set_volume(100); }

// Ends the app while the notification list still exists: that member is declared after the app, so
// it would otherwise be destroyed first, and the hook writes to it.
AppTest::~AppTest() { app.reset(); }

app::VantiroApp& AppTest::make_app() { return make_app_on(fake_camera_opener(script)); }

app::VantiroApp& AppTest::make_app_on(distance::CameraOpener camera) {
  app = std::make_unique<app::VantiroApp>(std::move(camera));
  // Keep the real binding to the tray's balloon and witness every call.
  auto balloon = app->notify;
  // Captures the earlier callback by value, because this assignment replaces it.
  app->notify = [this, balloon](const std::string& message, const std::string& title) {
    notifications.push_back({message, title});
    balloon(message, title);
  };
  return *app;
}

std::vector<MenuLine> AppTest::menu() {
  QMenu& qmenu = tray::qt_menu(*app->icon);
  qmenu.popup(QPoint(10, 10));
  // popup() returns without waiting for a choice, so pending events are served before the labels
  // are read.
  QCoreApplication::processEvents();
  auto lines = labels();
  qmenu.hide();
  QCoreApplication::processEvents();
  return lines;
}

std::vector<MenuLine> AppTest::labels() {
  std::vector<MenuLine> lines;
  for (QAction* action : tray::qt_menu(*app->icon).actions()) {
    if (action->isSeparator()) {
      lines.push_back({"", false, true});
    } else {
      lines.push_back({action->text().toStdString(), action->isEnabled(), false});
    }
  }
  return lines;
}

void AppTest::choose(const std::string& label) { choose_either(label, label); }

void AppTest::choose_either(const std::string& label, const std::string& other_label) {
  QMenu& qmenu = tray::qt_menu(*app->icon);
  qmenu.popup(QPoint(10, 10));
  QCoreApplication::processEvents();
  QAction* chosen = nullptr;
  for (QAction* action : qmenu.actions()) {
    const std::string text = action->text().toStdString();
    if (text == label || text == other_label) {
      chosen = action;
    }
  }
  // A failed assertion returns from this helper only, leaving the menu open. For labels A and B it
  // reads: no menu entry "A" nor "B".
  ASSERT_NE(chosen, nullptr) << "no menu entry \"" << label
                             << (other_label != label ? "\" nor \"" + other_label : "") << "\"";
  ASSERT_TRUE(chosen->isEnabled()) << chosen->text().toStdString();
  qmenu.hide();
  chosen->trigger();
  QCoreApplication::processEvents();
}

bool AppTest::wait_reads(int n, bool begun) {
  return test::wait_until(serve_qt_events, [&] {
    // At least n, as reads can pass n between two checks.
    return (begun ? script->reads_begun() : script->reads_returned()) >= n;
  });
}

int AppTest::volume() const { return pulse.sink_percents().at(0); }

void AppTest::set_volume(int pct) {
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", std::to_string(pct) + "%"});
}

}  // namespace vantiro::test
