// The tray program as the real entry point puts it together (run_program), with a looping
// video file standing in for camera 0 and monitoring switched on through
// the menu's own action as soon as the tray loop runs. Lets the signal tests
// end a monitoring program on a machine without a camera.
//   vantiro-video-app VIDEO

#include "app/program.h"
#include "app/tray_qt.h"
#include "camera/video_camera.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: vantiro-video-app VIDEO\n";
    return 2;
  }
  const std::string video = argv[1];
  return vantiro::app::run_program(
      argc, argv,
      [&video] {
        return std::make_unique<vantiro::app::VantiroApp>(
            vantiro::test::looping_video_opener(video));
      },
      [](vantiro::app::VantiroApp& app) {
        // "Start Monitoring", the menu's first entry.
        QTimer::singleShot(0,
                           [&app] { vantiro::app::qt_menu(*app.icon).actions().at(0)->trigger(); });
      });
}
