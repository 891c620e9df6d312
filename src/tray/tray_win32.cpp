// The tray facility (tray.h) on plain Win32: a notification-area icon owned
// by a hidden window of the tray thread, its popup menu built with the menu
// calls, the balloon, and what the window hears from the shell and the
// session. Beside it: the icon's picture (icon_engine_win32.cpp) and the
// thread's message loop (tray_runtime_win32.cpp).

#include <windows.h>
// windows.h first: the shell header relies on its types.
#include <shellapi.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/shell_win32.h"
#include "tray/tray_win32.h"

namespace vantiro::tray {

using platform::widen;

namespace {

constexpr UINT ICON_ID = 1;
// The shell reports clicks on the icon with this message.
constexpr UINT TRAY_CALLBACK = WM_APP + 1;
static_assert(TRAY_CALLBACK != RUN_POSTED);
// Menu item ids are the entry's index plus this, so 0 stays "nothing chosen".
constexpr UINT FIRST_ITEM_ID = 1;
constexpr const wchar_t* WINDOW_CLASS = L"VantiroTrayWindow";
// Relabels an open menu while labels are kept current.
constexpr UINT_PTR LABEL_TIMER = 1;
constexpr std::chrono::milliseconds LABEL_INTERVAL_MS{500};

// The shell's fixed-size text fields take what fits, always terminated.
template <std::size_t N>
void copy_into(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = widen(text);
  const std::size_t count = wide.size() < N - 1 ? wide.size() : N - 1;
  wide.copy(field, count);
  field[count] = L'\0';
}

NOTIFYICONDATAW icon_data(const TrayIcon::Impl& impl, UINT flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = impl.window;
  data.uID = ICON_ID;
  data.uFlags = flags;
  return data;
}

void add_icon(TrayIcon::Impl& impl) {
  // NIF_SHOWTIP: with the version-4 protocol the hover title is shown
  // only when asked for.
  NOTIFYICONDATAW data = icon_data(impl, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  data.uCallbackMessage = TRAY_CALLBACK;
  data.hIcon = impl.image.impl().icon;
  copy_into(data.szTip, impl.title);
  impl.added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (impl.added) {
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
}

void remove_icon(TrayIcon::Impl& impl) {
  if (!impl.added) return;
  NOTIFYICONDATAW data = icon_data(impl, 0);
  Shell_NotifyIconW(NIM_DELETE, &data);
  impl.added = false;
}

void update_labels(const TrayIcon::Impl& impl) {
  for (std::size_t i = 0; i < impl.entries.size(); ++i) {
    const auto& entry = impl.entries[i];
    if (entry.separator || !entry.label) continue;
    std::wstring text = widen(entry.label());
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_STRING;
    item.dwTypeData = text.data();
    SetMenuItemInfoW(impl.menu, static_cast<UINT>(i), TRUE, &item);
  }
}

void open_menu(TrayIcon::Impl& impl, POINT anchor) {
  // Without the foreground the menu would stay open after a click
  // elsewhere.
  SetForegroundWindow(impl.window);
  // The menu's own loop serves the timer; a closed menu needs none, since
  // its labels are computed when it opens (WM_INITMENUPOPUP, which the
  // menu sends because it is tracked with notifications).
  impl.menu_open = true;
  if (impl.keep_current)
    SetTimer(impl.window, LABEL_TIMER, static_cast<UINT>(LABEL_INTERVAL_MS.count()), nullptr);
  const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(impl.menu, TPM_RIGHTBUTTON | TPM_RETURNCMD,
                                                         anchor.x, anchor.y, impl.window, nullptr));
  impl.menu_open = false;
  KillTimer(impl.window, LABEL_TIMER);
  // Lets the menu's closing finish before the action runs (a known
  // requirement of menus opened from the notification area).
  PostMessageW(impl.window, WM_NULL, 0, 0);
  if (chosen < FIRST_ITEM_ID) return;
  const std::size_t index = chosen - FIRST_ITEM_ID;
  if (index < impl.entries.size() && impl.entries[index].action) {
    impl.entries[index].action();
  }
}

void end_session(TrayIcon::Impl& impl) {
  if (impl.session_end) impl.session_end();
  impl.loop_ended = true;
}

LRESULT handle(TrayIcon::Impl& impl, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == impl.taskbar_created && impl.taskbar_created != 0) {
    // Explorer restarted: its new notification area knows no icons.
    impl.added = false;
    if (impl.wanted) add_icon(impl);
    return 0;
  }
  switch (message) {
    case TRAY_CALLBACK:
      // Version 4: the event is in the low word of lparam, the anchor in
      // wparam. The menu is the icon's only interface, so a left click
      // (NIN_SELECT) opens it as a right click or the menu key
      // (WM_CONTEXTMENU) does. Enter (NIN_KEYSELECT) is left alone: the
      // shell may send it twice for one press, which would open the menu
      // again as soon as it closed.
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
          if (impl.waiting == 0) {
            open_menu(impl, POINT{static_cast<short>(LOWORD(wparam)),
                                  static_cast<short>(HIWORD(wparam))});
          }
          break;
        default:
          break;
      }
      return 0;
    case RUN_POSTED:
      run_posted(*impl.post);
      return 0;
    case WM_TIMER:
      if (wparam == LABEL_TIMER) update_labels(impl);
      return 0;
    case WM_INITMENUPOPUP:
      if (reinterpret_cast<HMENU>(wparam) == impl.menu) update_labels(impl);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // FALSE: the shutdown was cancelled and monitoring goes on.
      if (wparam != FALSE) end_session(impl);
      return 0;
    case WM_CLOSE:
      // A polite close request (taskkill without /F) is a quit request:
      // the user's volume is put back before the program ends.
      end_session(impl);
      return 0;
    default:
      return DefWindowProcW(impl.window, message, wparam, lparam);
  }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Set right after creation; the creation messages go to the default.
  auto* impl = reinterpret_cast<TrayIcon::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (impl == nullptr || impl->window != window) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return handle(*impl, message, wparam, lparam);
}

}  // namespace

TrayIcon::TrayIcon(const std::string& name, const IconImage& image, const std::string& title,
                   std::vector<MenuEntry> entries)
    : _impl(std::make_unique<Impl>(image)) {
  _impl->entries = std::move(entries);
  _impl->title = title;
  _impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = WINDOW_CLASS;
  // A second icon in the same process finds the class already there.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("cannot register the tray icon's window class");
  }
  // A hidden top-level window, not a message-only one: only top-level
  // windows hear TaskbarCreated and the session's end.
  const std::wstring window_name = widen(name);
  _impl->window = CreateWindowExW(0, WINDOW_CLASS, window_name.c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, nullptr);
  if (_impl->window == nullptr) {
    throw std::runtime_error("cannot create the tray icon's window");
  }
  SetWindowLongPtrW(_impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(_impl.get()));

  _impl->menu = CreatePopupMenu();
  for (std::size_t i = 0; i < _impl->entries.size(); ++i) {
    const auto& entry = _impl->entries[i];
    if (entry.separator) {
      AppendMenuW(_impl->menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT flags = static_cast<UINT>(MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED));
    AppendMenuW(_impl->menu, flags, FIRST_ITEM_ID + i, L"");
  }
  update_labels(*_impl);
  {
    std::lock_guard guard(_impl->post->lock);
    _impl->post->window = _impl->window;
  }
}

TrayIcon::~TrayIcon() {
  {
    std::lock_guard guard(_impl->post->lock);
    _impl->post->window = nullptr;
    _impl->post->calls.clear();
  }
  remove_icon(*_impl);
  DestroyMenu(_impl->menu);
  DestroyWindow(_impl->window);
}

// The shell takes the icon away within the call.
void TrayIcon::withdraw() {
  _impl->wanted = false;
  remove_icon(*_impl);
}

void TrayIcon::refresh_menu() { update_labels(*_impl); }

// Explorer's hover text keeps the title alone: it is read when the pointer
// rests on the icon and is not renewed while it is shown.
void TrayIcon::set_hover_detail(std::function<std::string()>) {}

void TrayIcon::keep_labels_current(bool on) {
  _impl->keep_current = on;
  if (!_impl->menu_open) return;
  if (on) {
    SetTimer(_impl->window, LABEL_TIMER, static_cast<UINT>(LABEL_INTERVAL_MS.count()), nullptr);
  } else {
    KillTimer(_impl->window, LABEL_TIMER);
  }
}

void TrayIcon::notify(const std::string& message, const std::string& title) {
  NOTIFYICONDATAW data = icon_data(*_impl, NIF_INFO);
  copy_into(data.szInfo, message);
  copy_into(data.szInfoTitle, title);
  // The program's own icon beside the title, as notifications of tray
  // programs have it, rather than the generic "i".
  const auto& image = _impl->image.impl();
  data.dwInfoFlags = NIIF_USER | (image.large != nullptr ? NIIF_LARGE_ICON : 0u);
  data.hBalloonIcon = image.large != nullptr ? image.large : image.icon;
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::show() {
  _impl->wanted = true;
  if (!_impl->added) add_icon(*_impl);
}

void TrayIcon::on_session_end(std::function<void()> action) {
  _impl->session_end = std::move(action);
}

}  // namespace vantiro::tray
