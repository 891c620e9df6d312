#pragma once

namespace vantiro::tray {

// The notification text for a camera that cannot be opened. Windows points at
// its camera privacy settings; systems without them get a general hint.
const char* camera_failure_message();

}  // namespace vantiro::tray
