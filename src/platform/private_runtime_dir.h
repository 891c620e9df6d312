#pragma once

// The user's own runtime directory, where the program keeps what no other
// account may take or fake: the single-instance lock and the mark of a
// restore being finished. Linux only.

#include <optional>
#include <string>

namespace vantiro::platform {

// $XDG_RUNTIME_DIR when only this user can reach into it: an absolute path
// to a directory (not a link another account could turn elsewhere) of ours,
// mode 0700. Nothing otherwise.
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
