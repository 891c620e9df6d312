#pragma once

// The lookup behind private_runtime_dir() with what it reads from the
// process handed in, so that a test can point it at folders of its own.

#include <sys/types.h>

#include <optional>
#include <string>

namespace vantiro::platform {

// Where the login manager makes each user's runtime folder, `<root>/<uid>`.
inline constexpr const char* LOGIN_RUNTIME_ROOT = "/run/user";

// The runtime folder named by `xdg_runtime_dir` (nullptr: not set) when only
// `uid` can reach into it, otherwise `<login_runtime_root>/<uid>` when that
// one passes the same checks, otherwise nothing. A folder named through
// links is judged, and handed back, as the path it resolves to.
std::optional<std::string> private_runtime_dir(const char* xdg_runtime_dir,
                                               const std::string& login_runtime_root, uid_t uid);

}  // namespace vantiro::platform
