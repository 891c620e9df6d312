/*
 * Returns its own literal, word for word the same as CAMERA_MESSAGE_WINDOWS in the header.
 */
#include "tray/camera_message.h"

namespace vantiro::tray {

const char* camera_failure_message() {
  return "Couldn't access the camera. Check Settings > Privacy & Security > Camera and make "
         "sure desktop apps are allowed.";
}

}  // namespace vantiro::tray
