#pragma once

// The program around the application object: the Qt runtime, the orderly end
// on quit signals, the tray loop, and the one line on stderr when start-up
// fails. Shared by the real entry point and its test twin.

#include "app/vantiro_app.h"

#include <chrono>
#include <functional>
#include <memory>

namespace vantiro::app {

// Builds the application with `make_app` (inside the Qt runtime), calls
// `before_run` on it if given, runs the tray loop and returns the process's
// exit status. `finish_restore_for` is how long the end goes on putting the
// volume back once its icon is gone; the program's own is RESTORE_RETRY_FOR,
// and only a test twin, which cannot wait a minute for each stall, gives
// another.
int run_program(int argc, char* argv[],
                const std::function<std::unique_ptr<VantiroApp>()>& make_app,
                const std::function<void(VantiroApp&)>& before_run = {},
                std::chrono::seconds finish_restore_for = RESTORE_RETRY_FOR);

}  // namespace vantiro::app
