#pragma once

namespace vantiro::preview {

// Gives the window facility's window of this name the program's icon in its
// title bar and taskbar button, where the facility does not do so itself.
// Call on the thread that created the window, right after creating it.
// Never throws; a window left with the generic icon is no failure.
void show_program_icon(const char* window_name);

}  // namespace vantiro::preview
