#include "tray/camera_message.h"

namespace vantiro::tray {

const char* camera_failure_message() {
  return "Couldn't access the camera. Check that a camera is connected and that no other "
         "program is using it.";
}

}  // namespace vantiro::tray
