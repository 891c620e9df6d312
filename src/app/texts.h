#pragma once

// What the controller says to the user: the notifications' title and texts,
// and the status line's fixed texts (the readout's own line is built in
// worker_tick.cpp). Kept here once, for the program and for the tests that
// look for them on a menu, in a tooltip or in a notification.

namespace vantiro::app {

inline constexpr const char* APP_NAME = "Vantiro";

inline constexpr const char* INITIAL_STATUS =
    "Distance and volume will show here once camera access is granted.";
inline constexpr const char* STARTING_CAMERA = "Starting camera...";
inline constexpr const char* NOT_RUNNING = "Not running.";
inline constexpr const char* NO_PICTURE = "The camera sends no picture.";
inline constexpr const char* VOLUME_NOT_SET = "Couldn't set system volume.";

inline constexpr const char* STOPPED_BY_ERROR = "Monitoring stopped because of an error.";

}  // namespace vantiro::app
