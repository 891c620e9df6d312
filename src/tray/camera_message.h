#pragma once

namespace vantiro::tray {

// The notification texts for a camera that cannot be opened. Windows points
// at its camera privacy settings; systems without them get a general hint.
// Both are declared on every system, so that a test that runs beside the
// other system's program can look for its text.
inline constexpr const char* CAMERA_MESSAGE_WINDOWS =
    "Couldn't access the camera. Check Settings > Privacy & Security > Camera and make "
    "sure desktop apps are allowed.";
inline constexpr const char* CAMERA_MESSAGE_LINUX =
    "Couldn't access the camera. Check that a camera is connected and that no other "
    "program is using it.";

// The one of this system.
const char* camera_failure_message();

}  // namespace vantiro::tray
