#pragma once

// Child processes for the tray tests: the program under test, a tray host.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::test {

// A child process with its stderr in a file and extra environment entries
// ("NAME=value"); killed and reaped on scope exit if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file,
        const std::vector<std::string>& extra_env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool alive();
  void signal(int number) const;
  // The wait status once the child has ended (hang guard 30 s).
  std::optional<int> wait_exit();

 private:
  void poll_exit();
  pid_t _pid = -1;
  std::optional<int> _status;
};

// tint2 showing only a system tray, on the current DISPLAY, reading and
// writing nothing under the user's home.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

 private:
  std::filesystem::path _home;
  std::optional<Child> _tint2;
};

}  // namespace vantiro::test
