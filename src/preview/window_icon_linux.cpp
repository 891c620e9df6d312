#include "preview/window_icon.h"

namespace vantiro::preview {

// OpenCV's Qt windows take the application's window icon, which the tray
// sets for the whole program.
void show_program_icon(const char*) {}

}  // namespace vantiro::preview
