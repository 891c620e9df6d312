#pragma once

// tint2 as the XEmbed tray host of the tests that start other programs.

#include "process/subprocess.h"

#include <filesystem>
#include <optional>

namespace vantiro::test {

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
  std::optional<Subprocess> _tint2;
};

}  // namespace vantiro::test
