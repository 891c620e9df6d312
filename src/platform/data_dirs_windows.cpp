#include "platform/data_dirs.h"
#include "platform/executable_dir.h"

namespace vantiro::platform {

std::vector<std::filesystem::path> data_dirs() {
  // The program's folder is all there is: a copy of a file elsewhere (a
  // build tree, an older unpacked zip) would hide that the folder is
  // incomplete.
  return {executable_dir()};
}

}  // namespace vantiro::platform
