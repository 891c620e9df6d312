#include "process/private_run.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("private /run: " + what + ": " + std::strerror(errno));
}

}  // namespace

bool PrivateRun::possible() { return ::geteuid() == 0; }

PrivateRun::PrivateRun(const fs::path& folder) : _folder(folder) {
  fs::create_directories(_folder / "user");
  // Only this thread moves to the new namespace; what it starts follows.
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  // Nothing mounted here may reach the machine's own namespace. In a chroot
  // "/" is no mount point of its own (EINVAL); there the folder's own mount,
  // /run, is made private, which is all the bind below sits on.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
      (errno != EINVAL || ::mount("none", "/run", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
    fail("make / (or /run) private");
  }
  if (::mount(_folder.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) fail("bind");
}

PrivateRun::~PrivateRun() { ::umount2("/run", MNT_DETACH); }

fs::path PrivateRun::make_login_folder(uid_t uid) const {
  const std::string name = std::to_string(uid);
  const fs::path folder = _folder / "user" / name;
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  if (::chown(folder.c_str(), uid, static_cast<gid_t>(-1)) != 0) fail("chown " + folder.string());
  return fs::path("/run/user") / name;
}

}  // namespace vantiro::test
