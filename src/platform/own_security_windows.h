#pragma once

// The security this user's named kernel objects are made with, and the check
// that an object found under one of their names is this user's. The session's
// own namespace keeps other desktop sessions out already; this keeps out another
// account's process that runs in this one (a service's helper, a "run as"
// window), which could otherwise make the name first and hold it.

#include <windows.h>

#include <vector>

namespace vantiro::platform {

class OwnSecurity {
 public:
  OwnSecurity();
  OwnSecurity(const OwnSecurity&) = delete;
  OwnSecurity& operator=(const OwnSecurity&) = delete;

  // Only this user may open what is made with these; null where they could
  // not be built, and the object gets the default security instead.
  SECURITY_ATTRIBUTES* attributes();

  // The object was made by this user's processes, not found squatting its
  // name. Needs a handle opened with READ_CONTROL.
  bool owns(HANDLE object) const;

 private:
  std::vector<BYTE> _user;
  // An elevated token makes the Administrators group the owner of what it
  // creates, not the user.
  std::vector<BYTE> _owner;
  std::vector<BYTE> _acl;
  SECURITY_DESCRIPTOR _descriptor{};
  SECURITY_ATTRIBUTES _attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace vantiro::platform
