#pragma once

// A folder of the test's own under the temporary directory, named by a
// prefix and this process's pid so that test programs running side by side
// do not share one, and removed with everything in it when the folder goes.
// It is made with the usual umask, as create_directories makes it: a test
// that needs it open to another user says so itself.

#include <filesystem>

namespace vantiro::test {

class ScratchFolder {
 public:
  // `prefix` is the start of the folder's name, the pid its end.
  explicit ScratchFolder(const std::filesystem::path& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace vantiro::test
