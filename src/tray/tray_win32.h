#pragma once

// The Win32 side of the tray facility (tray.h): what its implementation
// holds, shared by the icon and its menu (tray_win32.cpp), the icon's picture
// (icon_engine_win32.cpp) and the tray thread's message loop
// (tray_runtime_win32.cpp). The program itself uses tray.h only.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace vantiro::tray {

struct IconImage::Impl {
  // The notification area's size, and the balloon's (null: none).
  HICON icon = nullptr;
  HICON large = nullptr;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
};

struct TrayPost::State {
  std::mutex lock;
  // Cleared, under the lock, when the icon's window goes; from then on
  // nothing is queued.
  HWND window = nullptr;
  std::deque<std::function<void()>> calls;
};

// Sent to the icon's window when posted calls are waiting in its queue.
inline constexpr UINT RUN_POSTED = WM_APP + 2;

// Runs, on the tray thread, every call posted before it (on RUN_POSTED).
void run_posted(TrayPost::State& post);

struct TrayIcon::Impl {
  std::vector<MenuEntry> entries;
  // Hidden; it owns the icon and hears the shell and the session.
  HWND window = nullptr;
  HMENU menu = nullptr;
  // The image's icon handle stays valid as long as this copy is held.
  IconImage image;
  std::string title;
  std::shared_ptr<TrayPost::State> post = std::make_shared<TrayPost::State>();
  std::function<void()> session_end;
  UINT taskbar_created = 0;
  bool wanted = false;
  bool added = false;
  bool loop_ended = false;
  bool keep_current = false;
  bool menu_open = false;
  // Inside wait_serving_events: clicks on the icon are not served there.
  int waiting = 0;

  explicit Impl(const IconImage& picture) : image(picture) {}
};

}  // namespace vantiro::tray
