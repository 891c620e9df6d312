#pragma once

// tint2 as the XEmbed tray host of the tests that start other programs.

#include "process/scratch_folder.h"
#include "process/subprocess.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vantiro::test {

// A window's size and its place on the screen.
struct Geometry {
  int width = 0, height = 0, x = 0, y = 0;
};

// The first window tint2 has embedded whose line in `tree` (the output of
// xwininfo -root -tree) holds `client`, e.g. `("explorer.exe" "explorer.exe")`.
std::optional<Geometry> embedded_in_tint2(const std::string& tree, const std::string& client);

// tint2 showing only a system tray, on the current DISPLAY, reading and
// writing nothing under the user's home.
class TrayHost {
 public:
  TrayHost();

 private:
  // Declared first: tint2 ends before its home goes.
  ScratchFolder _home{"vantiro-tray-host-"};
  std::optional<Subprocess> _tint2;
};

}  // namespace vantiro::test
