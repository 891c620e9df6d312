#include "app/program.h"

#include "app/quit_signals.h"
#include "app/startup_error.h"
#include "app/tray.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vantiro::app {

int run_program(int argc, char* argv[],
                const std::function<std::unique_ptr<VantiroApp>()>& make_app,
                const std::function<void(VantiroApp&)>& before_run) {
  TrayRuntime runtime(argc, argv);
  try {
    const auto app = make_app();
    QuitOnSignals quit_on_signals([&app] { app->quit(); });
    if (before_run) before_run(*app);
    app->run();
    // A restore the sound server has not taken yet is worth a few seconds of
    // the program's end: without it the user keeps the app's level.
    app->wait_for_restore(QUIT_RESTORE_WAIT);
    // A worker that outlived its stop may still be inside the camera read or
    // a window call: end without tearing down what it could still call into.
    if (app->worker_alive()) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } catch (const std::exception& error) {
    report_startup_error(error.what());
    return 1;
  }
  return 0;
}

}  // namespace vantiro::app
