#pragma once

// The tests' waits on the main thread, where Qt runs: the program's tray,
// its menus and the preview's window calls from the worker are all served
// there, so a wait that only slept would starve them.

#include "process/wait_until.h"

#include <chrono>

namespace vantiro::test {

// Serves the calling thread's Qt event loop for `span`: events are handled
// as they come, and the thread sleeps in between rather than spinning. The
// `between` of wait_until for waits on the main thread:
// wait_until(serve_qt_events, done).
void serve_qt_events(std::chrono::milliseconds span);

}  // namespace vantiro::test
