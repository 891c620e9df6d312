#include "tray_hosts/tint2_host.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace vantiro::test {

namespace fs = std::filesystem;

TrayHost::TrayHost()
    : _home(fs::temp_directory_path() / ("vantiro-tray-host-" + std::to_string(::getpid()))) {
  fs::create_directories(_home);
  _tint2.emplace(std::vector<std::string>{"tint2", "-c", VANTIRO_TINT2RC},
                 SpawnOptions{.set_env = {"HOME=" + _home.string(),
                                          "XDG_CONFIG_HOME=" + (_home / "config").string(),
                                          "XDG_CACHE_HOME=" + (_home / "cache").string()},
                              .stderr_file = _home / "tint2.err"});
}

TrayHost::~TrayHost() {
  _tint2.reset();
  std::error_code ignored;
  fs::remove_all(_home, ignored);
}

}  // namespace vantiro::test
