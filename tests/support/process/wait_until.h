#pragma once

// The one wait of the tests: a condition polled until it holds or a hang
// guard runs out. `between`, when given, takes the place of the sleep between
// polls: it must serve an event loop (Qt's, for the program's own tray
// thread) for about the step it is handed, so that the loop is neither
// starved nor spun. A wait on the thread that runs Qt reads
// wait_until(serve_qt_events, done) (qt/serve_events.h).

#include <chrono>
#include <functional>

namespace vantiro::test {

// Serves an event loop for about the span it is handed.
using Between = std::function<void(std::chrono::milliseconds)>;

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                const Between& between = {},
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The same wait with `between` first.
bool wait_until(const Between& between, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vantiro::test
