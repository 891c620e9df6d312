#include <windows.h>

#include "app/single_instance.h"

#include <thread>

namespace vantiro::app {

namespace {

// Local\ is the session's own namespace: another session, and so another
// user, holds a lock of its own.
constexpr const wchar_t* LOCK_NAME = L"Local\\org.vantiro.Vantiro";
// Set by a later copy; the first copy's watcher tells the user.
constexpr const wchar_t* REQUEST_NAME = L"Local\\org.vantiro.Vantiro.AlreadyRunning";

}  // namespace

struct SingleInstance::Impl {
  HANDLE lock = nullptr;
  HANDLE request = nullptr;
  HANDLE stop = nullptr;
  bool first = true;
  std::thread watcher;

  ~Impl() {
    if (watcher.joinable()) {
      SetEvent(stop);
      watcher.join();
    }
    for (HANDLE handle : {request, stop, lock}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
};

SingleInstance::SingleInstance() : _impl(std::make_unique<Impl>()) {
  _impl->lock = CreateMutexW(nullptr, FALSE, LOCK_NAME);
  // The mutex ends with the last handle to it, so a copy that crashed
  // leaves nothing behind.
  if (_impl->lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) _impl->first = false;
  // Auto-reset: one request, one notification.
  _impl->request = CreateEventW(nullptr, FALSE, FALSE, REQUEST_NAME);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::first() const { return _impl->first; }

bool SingleInstance::tell_first() {
  if (_impl->first || _impl->request == nullptr) return false;
  return SetEvent(_impl->request) != 0;
}

void SingleInstance::serve(TrayPost post, std::function<void()> another_started) {
  if (!_impl->first || _impl->request == nullptr || _impl->watcher.joinable()) return;
  _impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (_impl->stop == nullptr) return;
  _impl->watcher =
      std::thread([request = _impl->request, stop = _impl->stop, post = std::move(post),
                   another_started = std::move(another_started)] {
        const HANDLE waited[] = {request, stop};
        while (WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0) {
          post(another_started);
        }
      });
}

}  // namespace vantiro::app
