/*
 * Builds security attributes granting access to this process's user alone, and checks whether a
 * kernel object's owner is that user or the token's default owner. The constructor copies both
 * SIDs and links list and descriptor by pointer, so the object must outlive any use of
 * attributes().
 */
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include "platform/own_security_windows.h"

namespace vantiro::platform {

namespace {

// One of this process's token's SIDs (TokenUser or TokenOwner), copied out.
std::vector<BYTE> token_sid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Without a buffer this call only reports the size needed; the SID read later points into
  // `info`, hence the copy.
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

}  // namespace

OwnSecurity::OwnSecurity() : _user(token_sid(TokenUser)), _owner(token_sid(TokenOwner)) {
  if (_user.empty()) return;
  // The ACE's size already counts the SID's first DWORD, so that is taken off: a 28-byte SID gives
  // 8 + 12 - 4 + 28 = 44.
  const DWORD acl_size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(_user.data());
  _acl.resize(acl_size);
  PACL list = reinterpret_cast<PACL>(_acl.data());
  if (InitializeAcl(list, acl_size, ACL_REVISION) &&
      AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, _user.data()) &&
      InitializeSecurityDescriptor(&_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&_descriptor, TRUE, list, FALSE)) {
    // Set only after every step succeeded; attributes() tests this pointer.
    _attributes.lpSecurityDescriptor = &_descriptor;
  }
}

SECURITY_ATTRIBUTES* OwnSecurity::attributes() {
  return _attributes.lpSecurityDescriptor != nullptr ? &_attributes : nullptr;
}

bool OwnSecurity::owns(HANDLE object) const {
  PSID object_owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &object_owner, nullptr,
                      nullptr, nullptr, &found) != ERROR_SUCCESS) {
    return false;
  }
  // Either SID counts: an elevated process's new objects can belong to the Administrators group
  // instead of the user.
  const bool ours = object_owner != nullptr &&
                    ((!_user.empty() && EqualSid(object_owner, const_cast<BYTE*>(_user.data()))) ||
                     (!_owner.empty() && EqualSid(object_owner, const_cast<BYTE*>(_owner.data()))));
  // `object_owner` points into this block, so it is freed after the comparisons.
  LocalFree(found);
  return ours;
}

}  // namespace vantiro::platform
