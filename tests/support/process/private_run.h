#pragma once

// A /run of the test's own for this thread and every program it starts
// from then on: a folder of the test's bound over /run in a mount namespace
// of the process's own, so that a program that looks for the login
// manager's /run/user/<uid> finds the test's folder (or none), never the
// real one of whoever runs the suite, and nothing of the machine's /run
// (its buses and sound servers) either. Programs started before stay
// outside. Needs root; the mounts go with the guard, the namespace with the
// process.

#include <sys/types.h>

#include <filesystem>

namespace vantiro::test {

class PrivateRun {
 public:
  // Root may make one; the rows that need one skip otherwise.
  static bool possible();

  // `folder` (made if missing, with an empty `user` folder in it) is /run
  // from now on. Throws std::runtime_error when that cannot be done.
  explicit PrivateRun(const std::filesystem::path& folder);
  // The machine's /run again (the namespace stays the process's own).
  ~PrivateRun();
  PrivateRun(const PrivateRun&) = delete;
  PrivateRun& operator=(const PrivateRun&) = delete;

  // Makes /run/user/<uid> as the login manager does (owner `uid`, mode
  // 0700) and returns that path, as the programs started now see it.
  std::filesystem::path make_login_folder(uid_t uid) const;

 private:
  std::filesystem::path _folder;
};

}  // namespace vantiro::test
