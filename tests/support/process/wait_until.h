#pragma once

// The one wait of the tests: a condition polled until it holds or a hang
// guard runs out. `between`, when given, takes the place of the sleep between
// polls: it must serve an event loop (Qt's, for the program's own tray
// thread) for about the step it is handed, so that the loop is neither
// starved nor spun.

#include <chrono>
#include <functional>

namespace vantiro::test {

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                const std::function<void(std::chrono::milliseconds)>& between = {},
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace vantiro::test
