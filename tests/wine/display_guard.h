#pragma once

// The private display for the wine tray test, started in a translation unit
// of its own: the display helper and the subprocess helper both declare a
// `CommandResult`, so no file of this test includes both.

#include <memory>

namespace vantiro::test {

class PrivateDisplay;

struct DisplayDeleter {
  void operator()(PrivateDisplay* display) const;
};
using DisplayGuard = std::unique_ptr<PrivateDisplay, DisplayDeleter>;

// Starts Xvfb with a window manager and points DISPLAY at it.
DisplayGuard start_private_display();

}  // namespace vantiro::test
