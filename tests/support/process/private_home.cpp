/*
 * Here HOME is the program's folder itself, with config, cache and runtime inside it. private_home
 * must run first, because private_home_env only builds strings and creates nothing.
 */
#include "process/private_home.h"

#include <sys/stat.h>

namespace vantiro::test {

namespace fs = std::filesystem;

fs::path private_home(const fs::path& home, const std::string& name) {
  const fs::path dir = home / name;
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "cache");
  // Made under the umask, then narrowed by chmod, also when it already existed.
  fs::create_directories(dir / "runtime");
  ::chmod((dir / "runtime").c_str(), 0700);
  return dir;
}

std::vector<std::string> private_home_env(const fs::path& dir) {
  return {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "XDG_CACHE_HOME=" + (dir / "cache").string(),
          "XDG_RUNTIME_DIR=" + (dir / "runtime").string()};
}

}  // namespace vantiro::test
