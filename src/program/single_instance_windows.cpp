#include "program/single_instance.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/own_security_windows.h"

namespace vantiro::program {

namespace {

// Local\ is the session's own namespace: another session, and so another
// user, holds a lock of its own.
constexpr const wchar_t* LOCK_NAME = L"Local\\org.vantiro.Vantiro";
// Set by a later copy; the first copy's watcher tells the user.
constexpr const wchar_t* REQUEST_NAME = L"Local\\org.vantiro.Vantiro.AlreadyRunning";
// Requests closer together than this are told to the user once: the
// notification of the first is still on screen.
constexpr std::chrono::milliseconds NOTIFY_SPACING_MS{3000};

}  // namespace

struct SingleInstance::Impl {
  HANDLE lock = nullptr;
  HANDLE request = nullptr;
  HANDLE stop = nullptr;
  bool first = true;
  std::thread watcher;

  ~Impl() { let_go(); }

  void let_go() {
    if (watcher.joinable()) {
      SetEvent(stop);
      watcher.join();
    }
    for (HANDLE* handle : {&request, &stop, &lock}) {
      if (*handle != nullptr) CloseHandle(*handle);
      *handle = nullptr;
    }
  }
};

SingleInstance::SingleInstance() : _impl(std::make_unique<Impl>()) {
  platform::OwnSecurity security;
  SECURITY_ATTRIBUTES* const attributes = security.attributes();
  _impl->lock = CreateMutexW(attributes, FALSE, LOCK_NAME);
  // The mutex ends with the last handle to it, so a copy that crashed
  // leaves nothing behind. One that another account made first (or that
  // this user may not open) is no copy to defer to: running unguarded beats
  // not running.
  if (_impl->lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    _impl->first = !security.owns(_impl->lock);
  }
  // Auto-reset: one request, one notification.
  _impl->request = CreateEventW(attributes, FALSE, FALSE, REQUEST_NAME);
  // Another account's event would pass our requests to it, or its own
  // floods to us.
  if (_impl->request != nullptr && GetLastError() == ERROR_ALREADY_EXISTS &&
      !security.owns(_impl->request)) {
    CloseHandle(_impl->request);
    _impl->request = nullptr;
  }
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::first() const { return _impl->first; }

void SingleInstance::release() {
  if (_impl->first) _impl->let_go();
}

bool SingleInstance::tell_first() {
  if (_impl->first || _impl->request == nullptr) return false;
  return SetEvent(_impl->request) != 0;
}

void SingleInstance::serve(tray::TrayPost post, std::function<void()> another_started) {
  if (!_impl->first || _impl->request == nullptr || _impl->watcher.joinable()) return;
  _impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (_impl->stop == nullptr) return;
  _impl->watcher = std::thread([request = _impl->request, stop = _impl->stop,
                                post = std::move(post),
                                another_started = std::move(another_started)] {
    const HANDLE waited[] = {request, stop};
    while (WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0) {
      post(another_started);
      // A flood of requests meanwhile leaves the event set once.
      if (WaitForSingleObject(stop, static_cast<DWORD>(NOTIFY_SPACING_MS.count())) != WAIT_TIMEOUT)
        return;
    }
  });
}

}  // namespace vantiro::program
