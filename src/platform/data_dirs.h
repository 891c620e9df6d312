#pragma once

// Where the program's own data files (its icon picture, its face detector)
// are looked for. The folders differ per system; one implementation each.

#include <filesystem>
#include <string>
#include <vector>

namespace vantiro::platform {

// The folders that may hold the data files, in the order they are tried.
// Linux: beside the executable (a build tree), then <prefix>/share/vantiro
// (an install into any prefix). Windows: beside the executable only, since
// the unpacked zip is the whole program, moved and renamed as one folder.
// Throws std::runtime_error if the system cannot name the executable.
std::vector<std::filesystem::path> data_dirs();

// `name` in the first of data_dirs() that holds it, or in the first of them
// when none does, so that a message about the missing file names the folder
// where it belongs. Throws as data_dirs() does.
std::filesystem::path data_file(const std::string& name);

}  // namespace vantiro::platform
