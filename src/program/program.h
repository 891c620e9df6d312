#pragma once

// The program around the application object: one copy per session
// (single_instance.h), the toolkit's runtime (TrayRuntime in tray.h), the
// orderly end on quit signals, the tray loop, the restore finished after the
// icon is gone, and a failed start told where the person who started the
// program sees it (startup_error.h). Shared by the entry points of both
// platforms and by their test twin.

#include "app/vantiro_app.h"

#include <chrono>
#include <functional>
#include <memory>

namespace vantiro::program {

// Builds the application with `make_app` (inside the toolkit's runtime), calls
// `before_run` on it if given, runs the tray loop and returns the process's
// exit status. `finish_restore_for` is how long the end goes on putting the
// volume back once its icon is gone; the program's own is RESTORE_RETRY_FOR,
// and only a test twin, which cannot wait a minute for each stall, gives
// another.
int run_program(int argc, char* argv[],
                const std::function<std::unique_ptr<app::VantiroApp>()>& make_app,
                const std::function<void(app::VantiroApp&)>& before_run = {},
                std::chrono::seconds finish_restore_for = app::RESTORE_RETRY_FOR);

}  // namespace vantiro::program
