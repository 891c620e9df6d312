#include "program/program.h"

#include "app/finishing_restore.h"
#include "app/texts.h"
#include "program/quit_signals.h"
#include "program/single_instance.h"
#include "program/texts.h"
#include "tray/startup_error.h"
#include "tray/tray.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

namespace vantiro::program {

namespace {

// The icon goes within QUIT_RESTORE_WAIT of the Quit: the wait for a pending
// restore ends this much earlier, for the icon's removal to reach the
// desktop.
constexpr std::chrono::milliseconds ICON_REMOVAL_ALLOWANCE{1000};

// What is left of the time until `end`; nothing once it has passed.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

// The display-lost action refers to the application; it goes with it.
struct DisplayLostHook {
  tray::TrayRuntime& runtime;
  ~DisplayLostHook() { runtime.on_display_lost({}); }
};

}  // namespace

int run_program(int argc, char* argv[],
                const std::function<std::unique_ptr<app::VantiroApp>()>& make_app,
                const std::function<void(app::VantiroApp&)>& before_run,
                std::chrono::seconds finish_restore_for) {
  // Before anything else: a second copy shows nothing and touches no volume.
  SingleInstance instance;
  if (!instance.first()) {
    instance.tell_first();
    std::cerr << "vantiro: already running in this session\n";
    return 0;
  }
  try {
    tray::TrayRuntime runtime(argc, argv);
    const auto app = make_app();
    QuitOnSignals quit_on_signals([&app] { app->quit(); });
    // The toolkit ends the process when the display goes; the volume comes
    // back first.
    runtime.on_display_lost([&app] { app->restore_before_sudden_end(); });
    const DisplayLostHook unhook{runtime};
    instance.serve(app->icon->poster(), [&app] { app->notify(ALREADY_RUNNING, app::APP_NAME); });
    if (before_run) before_run(*app);
    app->run();
    // A restore the sound server has not taken yet is worth a few seconds of
    // the program's end: without it the user keeps the app's level. Counted
    // from the Quit, whose stop (a worker's last call, the restore's first
    // try) may already have waited for a stalled server.
    const auto quit_at = app->quit_chosen_at().value_or(std::chrono::steady_clock::now());
    if (!app->wait_for_restore(
            left_until(quit_at + app::QUIT_RESTORE_WAIT - ICON_REMOVAL_ALLOWANCE))) {
      // Still not taken: the program is gone for the user (no icon, and a
      // new copy may start), and finishes the restore quietly, only over its
      // own last writes. A new copy leaves the devices alone meanwhile.
      const app::FinishingRestore finishing;
      app->remove_icon();
      instance.release();
      if (!app->wait_for_restore(
              left_until(quit_at + app::QUIT_RESTORE_WAIT + finish_restore_for))) {
        std::cerr << "vantiro: couldn't put the volume back: the sound server did not answer for "
                  << (app::QUIT_RESTORE_WAIT + finish_restore_for).count() << " s\n";
      }
    }
    // A worker that outlived its stop may still be inside the camera read or
    // a window call: end without tearing down what it could still call into.
    if (app->worker_alive()) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } catch (const std::exception& error) {
    tray::report_startup_error(error.what());
    return 1;
  }
  return 0;
}

}  // namespace vantiro::program
