/*
 * Reads whole text files and runs a tint2 panel in a home directory named by process id, removed
 * once the panel object is gone.
 */
#include "tray/child_process.h"

#include "process/own_home.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vantiro::test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TrayHost::TrayHost()
    : _home(fs::temp_directory_path() / ("vantiro-tray-host-" + std::to_string(::getpid()))) {
  fs::create_directories(_home);
  _tint2.emplace(std::vector<std::string>{"tint2", "-c", VANTIRO_TINT2RC},
                 SpawnOptions{.set_env = own_home_env(_home), .stderr_file = _home / "tint2.err"});
}

TrayHost::~TrayHost() {
  _tint2.reset();
  std::error_code ignored;
  fs::remove_all(_home, ignored);
}

}  // namespace vantiro::test
