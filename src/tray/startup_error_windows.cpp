#include "tray/startup_error.h"

#include "platform/shell_win32.h"

#include <windows.h>

#include <iostream>

namespace vantiro::tray {

void report_startup_error(const std::string& message) {
  // A program started from Explorer has no console; stderr is for the ones
  // started from a terminal or a script.
  std::cerr << "vantiro: " << message << '\n';
  const std::wstring text = platform::widen(message);
  // Topmost and in the foreground: there is no window of the program's own
  // for the box to sit on.
  MessageBoxW(nullptr, text.c_str(), L"Vantiro",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace vantiro::tray
