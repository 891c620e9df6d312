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

}  // namespace vantiro::platform
