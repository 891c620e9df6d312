/*
 * Starts tint2 as a tray in a scratch home and finds, in the window tree printed by xwininfo,
 * where it has embedded a client's window.
 */
#include "tray_hosts/tint2_host.h"

#include "process/own_home.h"

#include <unistd.h>

#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vantiro::test {

namespace fs = std::filesystem;

std::optional<Geometry> embedded_in_tint2(const std::string& tree, const std::string& client) {
  std::istringstream lines(tree);
  std::string line;
  std::optional<std::size_t> host_indent;
  const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  while (std::getline(lines, line)) {
    const auto indent = line.find_first_not_of(' ');
    // Deeper indentation means a descendant, so a line at or left of tint2's own ends its subtree.
    // A blank line yields npos and does not.
    if (host_indent && indent <= *host_indent) host_indent.reset();
    if (line.find("(\"tint2\" \"Tint2\")") != std::string::npos) {
      host_indent = indent;
      continue;
    }
    std::smatch m;
    if (host_indent && line.find(client) != std::string::npos &&
        std::regex_search(line, m, geometry)) {
      // "22x22+0+0  +1890+1058" gives 22, 22, 1890 and 1058: the position relative to the parent
      // is skipped.
      return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    }
  }
  return std::nullopt;
}

TrayHost::TrayHost() {
  _tint2.emplace(std::vector<std::string>{"tint2", "-c", VANTIRO_TINT2RC},
                 SpawnOptions{.set_env = own_home_env(_home.path()),
                              .stderr_file = _home.path() / "tint2.err"});
}

}  // namespace vantiro::test
