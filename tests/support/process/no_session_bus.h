#pragma once

// Points DBUS_SESSION_BUS_ADDRESS where no bus can ever listen, for this
// process and every program it starts afterwards.
//
// Unsetting the variable is not enough: libdbus then tries
// $XDG_RUNTIME_DIR/bus, which on a developer's desktop is the session's own
// bus (the tray icon of a test would appear in the real panel), and then
// autolaunches a bus for the display, which nobody ends. An address that
// cannot exist makes every D-Bus connection fail at once, as on a machine
// without a session bus.

namespace vantiro::test {

inline constexpr const char* NO_SESSION_BUS = "unix:path=/dev/null/no-session-bus";

void use_no_session_bus();

}  // namespace vantiro::test
