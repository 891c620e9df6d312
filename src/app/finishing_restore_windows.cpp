#include "app/finishing_restore.h"

#include <windows.h>

namespace vantiro::app {

namespace {

// Local\ is the user's own desktop session, like the single-instance mutex.
// The object exists exactly while a finishing copy holds its handle; the
// system closes that with the process, however it ends.
constexpr const wchar_t* MARK_NAME = L"Local\\Vantiro-restoring";

}  // namespace

FinishingRestore::FinishingRestore() {
  HANDLE mark = CreateMutexW(nullptr, FALSE, MARK_NAME);
  if (mark != nullptr) _held = reinterpret_cast<long long>(mark);
}

FinishingRestore::~FinishingRestore() {
  if (_held != -1) CloseHandle(reinterpret_cast<HANDLE>(_held));
}

bool FinishingRestore::another_copy_finishing() {
  HANDLE mark = OpenMutexW(SYNCHRONIZE, FALSE, MARK_NAME);
  if (mark == nullptr) return false;
  CloseHandle(mark);
  return true;
}

}  // namespace vantiro::app
