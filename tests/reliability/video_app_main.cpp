// The tray program exactly as src/main.cpp puts it together, with a looping
// video file standing in for camera 0 and monitoring switched on through
// the menu's own action as soon as the tray loop runs. Lets the signal tests
// end a monitoring program on a machine without a camera.
//   vantiro-video-app VIDEO

#include "app/quit_signals.h"
#include "app/tray_qt.h"
#include "app/vantiro_app.h"
#include "video_camera.h"

#include <QTimer>

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: vantiro-video-app VIDEO\n";
    return 2;
  }
  const std::string video = argv[1];
  vantiro::app::QtRuntime qt(argc, argv);
  try {
    vantiro::app::VantiroApp app(vantiro::test::looping_video_opener(video));
    vantiro::app::QuitOnSignals quit_on_signals([&app] { app._on_quit(); });
    QTimer::singleShot(0, [&app] { app._on_toggle_monitoring(); });
    app.run();
  } catch (const std::exception& error) {
    std::cerr << "vantiro: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
