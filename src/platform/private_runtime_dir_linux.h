#pragma once

// The user's own runtime directory, where the program keeps what no other
// account may take or fake: the single-instance lock and the mark of a
// restore being finished. Linux only.

#include <optional>
#include <string>

namespace vantiro::platform {

// The user's runtime folder when only this user can reach into it: a
// directory of ours, mode 0700, named by an absolute $XDG_RUNTIME_DIR or,
// where that is not set or does not pass, the login manager's
// /run/user/<uid>. Judged by what it resolves to, and handed back resolved
// (no link, no trailing slash): every copy of the user's, whichever way its
// environment names the folder, finds the same path. Nothing otherwise.
std::optional<std::string> private_runtime_dir();

// One try at the lock file `path` in that directory (made 0600 if missing,
// never through a link). A lock, not the file's presence, is what counts:
// the kernel drops it with its holder however that ends, and a holder
// removes the file as it lets go, so a file opened just before that is no
// lock any more (`stale`: try again).
struct LockFileTry {
  enum State { taken, held_elsewhere, stale, failed };
  State state = failed;
  int fd = -1;  // the held descriptor, when taken
};
LockFileTry try_lock_file(const std::string& path);

}  // namespace vantiro::platform
