#include "process/scratch_folder.h"

#include <unistd.h>

#include <string>
#include <system_error>

namespace vantiro::test {

ScratchFolder::ScratchFolder(const std::filesystem::path& prefix)
    : _path(std::filesystem::temp_directory_path() /
            (prefix.native() + std::to_string(::getpid()))) {
  std::filesystem::create_directories(_path);
}

ScratchFolder::~ScratchFolder() {
  // A folder that is already gone, or half gone, must not end the test.
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

}  // namespace vantiro::test
