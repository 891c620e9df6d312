#include "app/finishing_restore.h"

#include <windows.h>

#include "platform/own_security_windows.h"

namespace vantiro::app {

namespace {

// Local\ is the user's own desktop session, like the single-instance mutex,
// and like it the mark is made for this user alone and counts only when this
// user made it: another account's process in the session that took the name
// first would otherwise keep every new copy from touching a device. The
// object exists exactly while a finishing copy holds its handle; the system
// closes that with the process, however it ends.
constexpr const wchar_t* MARK_NAME = L"Local\\Vantiro-restoring";

}  // namespace

FinishingRestore::FinishingRestore() {
  platform::OwnSecurity security;
  HANDLE mark = CreateMutexW(security.attributes(), FALSE, MARK_NAME);
  if (mark == nullptr) return;
  // Under a squatter's object the mark would announce nothing to our copies.
  if (GetLastError() == ERROR_ALREADY_EXISTS && !security.owns(mark)) {
    CloseHandle(mark);
    return;
  }
  _held = reinterpret_cast<long long>(mark);
}

FinishingRestore::~FinishingRestore() {
  if (_held != -1) CloseHandle(reinterpret_cast<HANDLE>(_held));
}

bool FinishingRestore::another_copy_finishing() {
  HANDLE mark = OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, MARK_NAME);
  if (mark == nullptr) return false;
  const bool ours = platform::OwnSecurity().owns(mark);
  CloseHandle(mark);
  return ours;
}

}  // namespace vantiro::app
