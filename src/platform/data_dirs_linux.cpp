#include "platform/data_dirs.h"
#include "platform/executable_dir.h"

namespace vantiro::platform {

std::vector<std::filesystem::path> data_dirs() {
  const auto exe_dir = executable_dir();
  // An installed program keeps its data in <prefix>/share/vantiro, whatever
  // the prefix; a build tree keeps it beside the executable.
  return {exe_dir, exe_dir.parent_path() / "share" / "vantiro"};
}

}  // namespace vantiro::platform
