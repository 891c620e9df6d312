// The tray facility (tray.h) on plain Win32: a notification-area icon owned
// by a hidden window of the tray thread, a popup menu built with the menu
// calls, and the thread's own message loop as the tray loop.

#include <windows.h>
// windows.h first: the shell and imaging headers rely on its types.
#include <commctrl.h>
#include <shellapi.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/path_text.h"
#include "platform/shell_win32.h"
#include "tray/tray.h"

namespace vantiro::app {

using Microsoft::WRL::ComPtr;
using platform::program_icon;
using platform::widen;

namespace {

constexpr UINT ICON_ID = 1;
// The shell reports clicks on the icon with this message.
constexpr UINT TRAY_CALLBACK = WM_APP + 1;
// Posted calls are waiting in the poster's queue.
constexpr UINT RUN_POSTED = WM_APP + 2;
// Menu item ids are the entry's index plus this, so 0 stays "nothing chosen".
constexpr UINT FIRST_ITEM_ID = 1;
constexpr const wchar_t* WINDOW_CLASS = L"VantiroTrayWindow";
// Relabels an open menu while labels are kept current.
constexpr UINT_PTR LABEL_TIMER = 1;
constexpr UINT LABEL_INTERVAL_MS = 500;

// The shell's fixed-size text fields take what fits, always terminated.
template <std::size_t N>
void copy_into(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = widen(text);
  const std::size_t count = wide.size() < N - 1 ? wide.size() : N - 1;
  wide.copy(field, count);
  field[count] = L'\0';
}

// COM for the image reader, balanced on the calling thread.
class ComScope {
 public:
  ComScope() : _result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(_result)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT _result;
};

struct DeleteBitmap {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using BitmapHolder = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteBitmap>;

// Decodes the PNG (through its wide-character name) and scales it to the
// small-icon size of the screen.
HICON read_icon(const std::filesystem::path& png_path) {
  // The picture is a file of the program's folder, which the zip brings
  // whole: one that cannot be read was damaged or replaced there.
  const auto fail = [&png_path] {
    return std::runtime_error("Vantiro can't start: it couldn't read its icon image " +
                              path_text(png_path) + ". Unpack the whole zip again.");
  };
  const ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&factory)))) {
    throw std::runtime_error(
        "Vantiro can't start: Windows' image reader (WIC) is not available "
        "to read " +
        path_text(png_path) + ".");
  }
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(factory->CreateDecoderFromFilename(png_path.wstring().c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, &decoder)) ||
      FAILED(decoder->GetFrame(0, &frame))) {
    throw fail();
  }
  const UINT size = static_cast<UINT>(GetSystemMetrics(SM_CXSMICON));
  ComPtr<IWICBitmapScaler> scaler;
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateBitmapScaler(&scaler)) ||
      FAILED(scaler->Initialize(frame.Get(), size, size, WICBitmapInterpolationModeFant)) ||
      FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(scaler.Get(), GUID_WICPixelFormat32bppBGRA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    throw fail();
  }

  // Icons take straight (not premultiplied) alpha in a top-down DIB.
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(size);
  header.bV5Height = -static_cast<LONG>(size);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* pixels = nullptr;
  const HDC screen = GetDC(nullptr);
  BitmapHolder color(CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &pixels, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (!color || pixels == nullptr) throw fail();
  if (FAILED(
          converter->CopyPixels(nullptr, size * 4, size * size * 4, static_cast<BYTE*>(pixels)))) {
    throw fail();
  }
  GdiFlush();
  // The mask is ignored where the colour bitmap has alpha, but must exist.
  BitmapHolder mask(CreateBitmap(static_cast<int>(size), static_cast<int>(size), 1, 1, nullptr));
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color.get();
  info.hbmMask = mask.get();
  const HICON icon = CreateIconIndirect(&info);
  if (icon == nullptr) throw fail();
  return icon;
}

}  // namespace

struct TrayRuntime::Impl {};

// Win32 needs no per-process toolkit object.
TrayRuntime::TrayRuntime(int&, char**) : _impl(std::make_unique<Impl>()) {}
TrayRuntime::~TrayRuntime() = default;
// The desktop of a Windows session does not go away under a running program.
void TrayRuntime::on_display_lost(std::function<void()>) {}

struct IconImage::Impl {
  // The notification area's size, and the balloon's (null: none).
  HICON icon = nullptr;
  HICON large = nullptr;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (icon != nullptr) DestroyIcon(icon);
    if (large != nullptr) DestroyIcon(large);
  }
};

IconImage::IconImage(const std::filesystem::path& png_path) {
  auto impl = std::make_shared<Impl>();
  // The file is the picture's one source on every system, so a missing or
  // broken one fails start-up alike everywhere. Where the executable also
  // carries it at every size, Windows' own choice for the screen's scaling
  // is shown instead of one scaled picture.
  impl->icon = read_icon(png_path);
  if (const HICON small = program_icon(LIM_SMALL)) {
    DestroyIcon(impl->icon);
    impl->icon = small;
    impl->large = program_icon(LIM_LARGE);
  }
  _impl = std::move(impl);
}

IconImage::~IconImage() = default;
IconImage::IconImage(const IconImage&) = default;
IconImage& IconImage::operator=(const IconImage&) = default;

struct TrayPost::State {
  std::mutex lock;
  // Cleared, under the lock, when the icon's window goes; from then on
  // nothing is queued.
  HWND window = nullptr;
  std::deque<std::function<void()>> calls;
};

void TrayPost::operator()(std::function<void()> action) const {
  if (!_state) return;
  std::lock_guard guard(_state->lock);
  if (_state->window == nullptr) return;
  const bool wake = _state->calls.empty();
  _state->calls.push_back(std::move(action));
  // One wake message serves every call queued before it is handled.
  if (wake) PostMessageW(_state->window, RUN_POSTED, 0, 0);
}

struct TrayIcon::Impl {
  std::vector<MenuEntry> entries;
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

  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    data.uFlags = flags;
    return data;
  }

  void add_icon() {
    // NIF_SHOWTIP: with the version-4 protocol the hover title is shown
    // only when asked for.
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = TRAY_CALLBACK;
    data.hIcon = image.impl().icon;
    copy_into(data.szTip, title);
    added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (added) {
      data.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
  }

  void remove_icon() {
    if (!added) return;
    NOTIFYICONDATAW data = icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    added = false;
  }

  void update_labels() {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      if (entry.separator || !entry.label) continue;
      std::wstring text = widen(entry.label());
      MENUITEMINFOW item{};
      item.cbSize = sizeof item;
      item.fMask = MIIM_STRING;
      item.dwTypeData = text.data();
      SetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &item);
    }
  }

  void run_posted() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard guard(post->lock);
      calls.swap(post->calls);
    }
    for (auto& call : calls) call();
  }

  void open_menu(POINT anchor) {
    // Without the foreground the menu would stay open after a click
    // elsewhere.
    SetForegroundWindow(window);
    // The menu's own loop serves the timer; a closed menu needs none, since
    // its labels are computed when it opens (WM_INITMENUPOPUP, which the
    // menu sends because it is tracked with notifications).
    menu_open = true;
    if (keep_current) SetTimer(window, LABEL_TIMER, LABEL_INTERVAL_MS, nullptr);
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD,
                                                           anchor.x, anchor.y, window, nullptr));
    menu_open = false;
    KillTimer(window, LABEL_TIMER);
    // Lets the menu's closing finish before the action runs (a known
    // requirement of menus opened from the notification area).
    PostMessageW(window, WM_NULL, 0, 0);
    if (chosen < FIRST_ITEM_ID) return;
    const std::size_t index = chosen - FIRST_ITEM_ID;
    if (index < entries.size() && entries[index].action) {
      entries[index].action();
    }
  }

  void end_session() {
    if (session_end) session_end();
    loop_ended = true;
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created && taskbar_created != 0) {
      // Explorer restarted: its new notification area knows no icons.
      added = false;
      if (wanted) add_icon();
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
            if (waiting == 0) {
              open_menu(
                  POINT{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))});
            }
            break;
          default:
            break;
        }
        return 0;
      case RUN_POSTED:
        run_posted();
        return 0;
      case WM_TIMER:
        if (wparam == LABEL_TIMER) update_labels();
        return 0;
      case WM_INITMENUPOPUP:
        if (reinterpret_cast<HMENU>(wparam) == menu) update_labels();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // FALSE: the shutdown was cancelled and monitoring goes on.
        if (wparam != FALSE) end_session();
        return 0;
      case WM_CLOSE:
        // A polite close request (taskkill without /F) is a quit request:
        // the user's volume is put back before the program ends.
        end_session();
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Set right after creation; the creation messages go to the default.
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (impl == nullptr || impl->window != window) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    return impl->handle(message, wparam, lparam);
  }
};

TrayIcon::TrayIcon(const std::string& name, const IconImage& image, const std::string& title,
                   std::vector<MenuEntry> entries)
    : _impl(std::make_unique<Impl>(image)) {
  _impl->entries = std::move(entries);
  _impl->title = title;
  _impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Impl::window_proc;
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
  _impl->update_labels();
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
  _impl->remove_icon();
  DestroyMenu(_impl->menu);
  DestroyWindow(_impl->window);
}

// The shell takes the icon away within the call.
void TrayIcon::withdraw() {
  _impl->wanted = false;
  _impl->remove_icon();
}

void TrayIcon::refresh_menu() { _impl->update_labels(); }

// Explorer's hover text keeps the title alone: it is read when the pointer
// rests on the icon and is not renewed while it is shown.
void TrayIcon::set_hover_detail(std::function<std::string()>) {}

void TrayIcon::keep_labels_current(bool on) {
  _impl->keep_current = on;
  if (!_impl->menu_open) return;
  if (on) {
    SetTimer(_impl->window, LABEL_TIMER, LABEL_INTERVAL_MS, nullptr);
  } else {
    KillTimer(_impl->window, LABEL_TIMER);
  }
}

void TrayIcon::notify(const std::string& message, const std::string& title) {
  NOTIFYICONDATAW data = _impl->icon_data(NIF_INFO);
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
  if (!_impl->added) _impl->add_icon();
}

void TrayIcon::run_loop() {
  _impl->loop_ended = false;
  MSG message;
  while (!_impl->loop_ended) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void TrayIcon::end_loop() {
  _impl->loop_ended = true;
  // Wakes a GetMessage that is not the caller's own.
  PostMessageW(_impl->window, WM_NULL, 0, 0);
}

void TrayIcon::on_session_end(std::function<void()> action) {
  _impl->session_end = std::move(action);
}

TrayPost TrayIcon::poster() const { return TrayPost(_impl->post); }

bool TrayIcon::wait_serving_events(std::chrono::milliseconds limit,
                                   const std::function<bool()>& done) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ++_impl->waiting;
  // Posted and sent messages, timers and painting are served; keyboard and
  // mouse input waits in the queue, so no menu action runs inside the wait.
  constexpr UINT SERVED = static_cast<UINT>(PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE | PM_QS_PAINT);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()),
                                QS_POSTMESSAGE | QS_SENDMESSAGE | QS_PAINT | QS_TIMER,
                                MWMO_INPUTAVAILABLE);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | SERVED)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  --_impl->waiting;
  return done();
}

std::function<void()> TrayIcon::waker() const {
  // An empty posted call is enough: the wait wakes for it and tests `done`.
  return [post = poster()] { post([] {}); };
}

}  // namespace vantiro::app
