#pragma once

namespace vantiro::test {

// Whether a tray host owns the tray selection of the current DISPLAY's
// screen 0. Wine's explorer decides when it starts between docking into such
// a host and showing a taskbar of its own, so a wine program may start only
// once the host is really there. Apart from the test proper, as Xlib's
// macros clash with the test framework's names.
bool tray_selection_owned();

}  // namespace vantiro::test
