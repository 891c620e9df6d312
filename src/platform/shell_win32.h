#pragma once

// Windows only: the UTF-8 the program speaks turned into the UTF-16 the
// system's wide calls take and back, and the program's own icon from its
// resources. Header-only, for the few Win32 sources of several modules.

#include <windows.h>
// windows.h first: the common controls header relies on its types.
#include <commctrl.h>

#include <string>

namespace vantiro::platform {

inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

inline std::string narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<std::size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

// The program's icon group in its resources (resources/windows/vantiro.rc).
inline constexpr WORD PROGRAM_ICON_RESOURCE = 1;

// The executable's own icon, drawn by Windows at `metric`'s size for the
// current scaling from the best of its pictures; null when the executable
// carries none (the test programs). Needs comctl32.
inline HICON program_icon(int metric) {
  HICON icon = nullptr;
  if (FAILED(LoadIconMetric(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(PROGRAM_ICON_RESOURCE),
                            metric, &icon))) {
    return nullptr;
  }
  return icon;
}

}  // namespace vantiro::platform
