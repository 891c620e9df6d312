#include "preview/window_icon.h"

// OpenCV's header first, so that windows.h's min and max macros do not
// reach it.
#include <opencv2/highgui/highgui_c.h>

#include <windows.h>
// windows.h first: the common controls header relies on its types.
#include <commctrl.h>

namespace vantiro::preview {

namespace {

// The program's icon group in its resources (resources/windows/vantiro.rc).
constexpr WORD ICON_RESOURCE = 1;

// Drawn once for the screen's scaling and kept for the process's life: the
// preview window may be made many times. Null where the executable carries
// no icon (the test programs).
HICON program_icon(int metric) {
  HICON icon = nullptr;
  if (FAILED(LoadIconMetric(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ICON_RESOURCE), metric,
                            &icon))) {
    return nullptr;
  }
  return icon;
}

}  // namespace

void show_program_icon(const char* window_name) {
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
