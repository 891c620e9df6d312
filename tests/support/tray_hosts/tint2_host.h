#pragma once

// What the tray tests that start other programs share: reading what a child
// wrote, and a tray host.

#include "process/subprocess.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vantiro::test {

// The whole content of a text file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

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
