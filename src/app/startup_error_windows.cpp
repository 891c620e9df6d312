#include "app/startup_error.h"

#include <windows.h>

#include <iostream>

namespace vantiro::app {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace

void report_startup_error(const std::string& message) {
  // A program started from Explorer has no console; stderr is for the ones
  // started from a terminal or a script.
  std::cerr << "vantiro: " << message << '\n';
  const std::wstring text = widen(message);
  // Topmost and in the foreground: there is no window of the program's own
  // for the box to sit on.
  MessageBoxW(nullptr, text.c_str(), L"Vantiro",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace vantiro::app
