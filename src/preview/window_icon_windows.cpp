#include "preview/window_icon.h"

// OpenCV's header first, so that windows.h's min and max macros do not
// reach it.
#include <opencv2/highgui/highgui_c.h>

#include "platform/shell_win32.h"

#include <windows.h>

namespace vantiro::preview {

void show_program_icon(const char* window_name) {
  // Drawn once for the screen's scaling and kept for the process's life:
  // the preview window may be made many times.
  using platform::program_icon;
  static const HICON small = program_icon(LIM_SMALL);
  static const HICON large = program_icon(LIM_LARGE);
  if (small == nullptr || large == nullptr) return;
  // OpenCV hands out its image area; the title bar and the taskbar button
  // belong to the top-level frame around it.
  const auto image = static_cast<HWND>(cvGetWindowHandle(window_name));
  if (image == nullptr) return;
  const HWND frame = GetAncestor(image, GA_ROOT);
  if (frame == nullptr) return;
  SendMessageW(frame, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  SendMessageW(frame, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
}

}  // namespace vantiro::preview
