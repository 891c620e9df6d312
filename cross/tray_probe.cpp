// A helper for the tray test under wine, run in the same wine session as the
// program under test, since what wine draws can only be asked from inside.
//
//   tray_probe windows        one line per visible top-level window:
//                             its class, a tab, its text (UTF-8)
//   tray_probe menu ENTRY...  opens a popup menu at the mouse pointer with
//                             these entries ("-" a separator, a leading "~"
//                             a disabled item) and returns when it closes
//
// Wine keeps a menu's items inside the process that made it, so the test
// reads the program's menu by comparing its picture with this reference
// menu drawn by the same wine with the expected labels.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<std::size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

std::wstring widen(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 1) return {};
  std::wstring out(static_cast<std::size_t>(length - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), length);
  return out;
}

BOOL CALLBACK print_window(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t window_class[256] = {};
  GetClassNameW(window, window_class, 256);
  wchar_t text[1024] = {};
  DWORD_PTR copied = 0;
  // Another process's window: a hung one must not hang the probe.
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                      2000, &copied);
  std::printf("%s\t%s\n", narrow(window_class).c_str(), narrow(text).c_str());
  return TRUE;
}

int show_menu(int count, char** entries) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"TrayProbe";
  RegisterClassW(&window_class);
  const HWND window = CreateWindowExW(0, L"TrayProbe", L"TrayProbe", WS_OVERLAPPED, 0, 0, 0, 0,
                                      nullptr, nullptr, window_class.hInstance, nullptr);
  const HMENU menu = CreatePopupMenu();
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(entries[i], "-") == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const bool disabled = entries[i][0] == '~';
    const std::wstring label = widen(entries[i] + (disabled ? 1 : 0));
    AppendMenuW(menu, static_cast<UINT>(MF_STRING | (disabled ? MF_GRAYED : MF_ENABLED)),
                static_cast<UINT_PTR>(i + 1), label.c_str());
  }
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(window);
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, window,
                   nullptr);
  DestroyMenu(menu);
  DestroyWindow(window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "windows") == 0) {
    EnumWindows(print_window, 0);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "menu") == 0) {
    return show_menu(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "usage: tray_probe windows | tray_probe menu ENTRY...\n");
  return 2;
}
