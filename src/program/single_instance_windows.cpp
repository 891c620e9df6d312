#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include "program/single_instance.h"

#include <chrono>
#include <thread>
#include <vector>

namespace vantiro::app {

namespace {

// Local\ is the session's own namespace: another session, and so another
// user, holds a lock of its own.
constexpr const wchar_t* LOCK_NAME = L"Local\\org.vantiro.Vantiro";
// Set by a later copy; the first copy's watcher tells the user.
constexpr const wchar_t* REQUEST_NAME = L"Local\\org.vantiro.Vantiro.AlreadyRunning";
// Requests closer together than this are told to the user once: the
// notification of the first is still on screen.
constexpr DWORD NOTIFY_SPACING_MS = 3000;

// One of this process's token's SIDs (TokenUser or TokenOwner), copied out.
std::vector<BYTE> token_sid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  std::vector<BYTE> sid;
  if (size != 0 && GetTokenInformation(token, kind, info.data(), size, &size)) {
    PSID found = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    sid.resize(GetLengthSid(found));
    if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), found)) sid.clear();
  }
  CloseHandle(token);
  return sid;
}

// Who this process is, and the security its named objects are made with:
// only this user may open them. The Local\ namespace keeps other sessions
// out already; the descriptor keeps out another account's process that runs
// in this one (a service's helper, a "run as" window).
struct OwnSecurity {
  std::vector<BYTE> user = token_sid(TokenUser);
  // An elevated token makes the Administrators group the owner of what it
  // creates, not the user.
  std::vector<BYTE> owner = token_sid(TokenOwner);
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

  OwnSecurity() {
    if (user.empty()) return;
    const DWORD acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user.data());
    acl.resize(acl_size);
    PACL list = reinterpret_cast<PACL>(acl.data());
    if (InitializeAcl(list, acl_size, ACL_REVISION) &&
        AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, user.data()) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)) {
      attributes.lpSecurityDescriptor = &descriptor;
    }
  }
  OwnSecurity(const OwnSecurity&) = delete;
  OwnSecurity& operator=(const OwnSecurity&) = delete;

  // Unusable: the objects would get the default security, which other
  // accounts' processes in this session may be granted.
  bool usable() const { return attributes.lpSecurityDescriptor != nullptr; }

  // The object was made by this user's processes, not found squatting its
  // name.
  bool owns(HANDLE object) const {
    PSID object_owner = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &object_owner,
                        nullptr, nullptr, nullptr, &found) != ERROR_SUCCESS) {
      return false;
    }
    const bool ours = object_owner != nullptr &&
                      ((!user.empty() && EqualSid(object_owner, const_cast<BYTE*>(user.data()))) ||
                       (!owner.empty() && EqualSid(object_owner, const_cast<BYTE*>(owner.data()))));
    LocalFree(found);
    return ours;
  }
};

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
  OwnSecurity security;
  SECURITY_ATTRIBUTES* const attributes = security.usable() ? &security.attributes : nullptr;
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
          // A flood of requests meanwhile leaves the event set once.
          if (WaitForSingleObject(stop, NOTIFY_SPACING_MS) != WAIT_TIMEOUT) return;
        }
      });
}

}  // namespace vantiro::app
