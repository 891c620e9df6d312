// Checks the per-session named objects of the Windows build against another
// account's process in the same session that makes their names first: the
// single-instance lock and the mark of a copy still finishing its restore.
// Such a squatter must neither keep the program from running nor keep a new
// copy from touching the volume, while the program's own objects keep
// working. The squatter is played by an object whose owner is another
// account (LocalSystem), which only a process allowed to name another owner
// may make: under wine any process; on Windows an administrator's.
//
// Usage: named_objects_windows_test [--require-squatter]
// Where no such object can be made, the squatter's checks are skipped (with a
// line saying so); with --require-squatter that case fails instead. Prints one
// line per failure and ends with "N passed, N failed".

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/finishing_restore.h"
#include "cross/check.h"
#include "program/single_instance.h"

namespace {

using vantiro::app::FinishingRestore;
using vantiro::cross::check;
using vantiro::cross::report;
using vantiro::program::SingleInstance;

bool require_squatter = false;

// The names another account can read off the program as well as we can.
constexpr const wchar_t* LOCK_NAME = L"Local\\org.vantiro.Vantiro";
constexpr const wchar_t* MARK_NAME = L"Local\\Vantiro-restoring";

// A mutex under `name` owned by LocalSystem that everyone may open, as
// another account would leave it; null (with the reason printed, and the
// squatter's checks skipped) where this process may not make one.
HANDLE squat(const wchar_t* name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Owner LocalSystem; everyone may do anything with it.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    std::printf("cannot build the squatter's descriptor (%lu)\n", GetLastError());
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HANDLE object = CreateMutexW(&attributes, FALSE, name);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (object == nullptr || error == ERROR_ALREADY_EXISTS) {
    std::printf("cannot make the squatter's object (%lu)\n", error);
    if (object != nullptr) CloseHandle(object);
    return nullptr;
  }
  // Made, but is it really another's? Otherwise the checks below prove nothing.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  PSID system = nullptr;
  bool others = false;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &found) == ERROR_SUCCESS &&
      ConvertStringSidToSidW(L"S-1-5-18", &system)) {
    others = owner != nullptr && EqualSid(owner, system);
  }
  if (system != nullptr) LocalFree(system);
  if (found != nullptr) LocalFree(found);
  if (!others) {
    std::printf("the squatter's object did not get another owner\n");
    CloseHandle(object);
    return nullptr;
  }
  return object;
}

void check_the_mark() {
  check(!FinishingRestore::another_copy_finishing(), "no copy is finishing at first");
  {
    FinishingRestore finishing;
    check(FinishingRestore::another_copy_finishing(), "a finishing copy is seen");
  }
  check(!FinishingRestore::another_copy_finishing(), "the mark ends with its holder");

  HANDLE squatter = squat(MARK_NAME);
  if (squatter == nullptr) {
    check(!require_squatter, "another account's mark could be made");
    std::printf("skipped: the checks against another account's mark\n");
    return;
  }
  check(!FinishingRestore::another_copy_finishing(), "another account's mark is no copy finishing");
  {
    // Under a taken name a finishing copy cannot announce itself; a new copy
    // then goes on as without the mark rather than wait on the squatter.
    FinishingRestore finishing;
    check(!FinishingRestore::another_copy_finishing(),
          "with another account's mark, a finishing copy still keeps no copy waiting");
  }
  CloseHandle(squatter);
  check(!FinishingRestore::another_copy_finishing(), "nothing is left after the squatter");
}

void check_the_lock() {
  {
    SingleInstance first;
    check(first.first(), "the first copy takes the lock");
    SingleInstance second;
    check(!second.first(), "a second copy finds the first");
  }
  SingleInstance again;
  check(again.first(), "the lock ends with its holder");
  again.release();

  HANDLE squatter = squat(LOCK_NAME);
  if (squatter == nullptr) {
    check(!require_squatter, "another account's lock could be made");
    std::printf("skipped: the checks against another account's lock\n");
    return;
  }
  SingleInstance under_squatter;
  check(under_squatter.first(), "another account's lock does not keep the program from running");
  under_squatter.release();
  CloseHandle(squatter);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    require_squatter = require_squatter || std::strcmp(argv[i], "--require-squatter") == 0;
  }
  check_the_mark();
  check_the_lock();
  return report();
}
