#pragma once

#include <filesystem>

namespace vantiro::platform {

// The directory that holds the running program's executable file, resolved
// through symbolic links. Throws std::runtime_error if the system cannot say.
std::filesystem::path executable_dir();

}  // namespace vantiro::platform
