/*
 * Returns the header's Linux text, a literal that callers never free.
 */
#include "tray/camera_message.h"

namespace vantiro::tray {

const char* camera_failure_message() { return CAMERA_MESSAGE_LINUX; }

}  // namespace vantiro::tray
