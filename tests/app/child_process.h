#pragma once

// Child processes for the tray tests: the program under test, a tray host.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::test {

// Polls `done` every 50 ms until it holds; false once the hang guard runs out.
bool poll_until(const std::function<bool()>& done, int guard_seconds = 30);

// The whole content of a text file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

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
