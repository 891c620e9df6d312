/*
 * Creates the Qt runtime before the application so that it outlives it; an exception from building
 * or running the application becomes exit status 1.
 */
#include "app/quit_signals.h"
#include "app/tray_qt.h"
#include "app/vantiro_app.h"

#include <exception>
#include <iostream>

int main(int argc, char* argv[]) {
  vantiro::app::QtRuntime qt(argc, argv);
  try {
    vantiro::app::VantiroApp app;
    vantiro::app::QuitOnSignals quit_on_signals([&app] { app._on_quit(); });
    app.run();
  } catch (const std::exception& error) {
    std::cerr << "vantiro: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
