// The tray thread's runtime on Win32: no per-process toolkit object, only the
// thread's own message queue, so this is the loop over it, the waits that
// serve it, and the calls other threads post into it.

#include "tray/tray_win32.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace vantiro::tray {

struct TrayRuntime::Impl {};

// Win32 needs no per-process toolkit object.
TrayRuntime::TrayRuntime(int&, char**) : _impl(std::make_unique<Impl>()) {}
TrayRuntime::~TrayRuntime() = default;
// The desktop of a Windows session does not go away under a running program.
void TrayRuntime::on_display_lost(std::function<void()>) {}

void TrayPost::operator()(std::function<void()> action) const {
  if (!_state) return;
  std::lock_guard guard(_state->lock);
  if (_state->window == nullptr) return;
  const bool wake = _state->calls.empty();
  _state->calls.push_back(std::move(action));
  // One wake message serves every call queued before it is handled.
  if (wake) PostMessageW(_state->window, RUN_POSTED, 0, 0);
}

void run_posted(TrayPost::State& post) {
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard guard(post.lock);
    calls.swap(post.calls);
  }
  for (auto& call : calls) call();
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

}  // namespace vantiro::tray
