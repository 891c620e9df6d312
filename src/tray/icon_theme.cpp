/*
 * Turns the desktop's environment values into an ordered folder list, then tests whether a
 * picture's own share folder is in it. The name comes back only when the path's shape, the theme's
 * file and the folder list all agree.
 */
#include "tray/icon_theme.h"

#include <sstream>
#include <system_error>

namespace vantiro::tray {

namespace fs = std::filesystem;

namespace {

bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::vector<fs::path> icon_search_folders(const char* data_home, const char* data_dirs,
                                          const char* home) {
  std::vector<fs::path> folders;
  // A relative value counts as unset: the default applies.
  if (set(data_home) && fs::path(data_home).is_absolute()) {
    folders.emplace_back(data_home);
  } else if (set(home) && fs::path(home).is_absolute()) {
    folders.push_back(fs::path(home) / ".local" / "share");
  }
  // The defaults replace only an unset list: "share::/opt/share" yields just /opt/share, and
  // "share" alone adds nothing.
  std::istringstream list(set(data_dirs) ? data_dirs : "/usr/local/share:/usr/share");
  std::string entry;
  while (std::getline(list, entry, ':')) {
    if (!entry.empty() && fs::path(entry).is_absolute()) folders.emplace_back(entry);
  }
  return folders;
}

std::string installed_icon_name(const fs::path& png_path, const std::vector<fs::path>& folders) {
  std::error_code error;
  const fs::path data_dir = fs::absolute(png_path, error).parent_path();
  if (error || data_dir.filename() != "vantiro" || data_dir.parent_path().filename() != "share") {
    return {};
  }
  const fs::path share = data_dir.parent_path();
  if (!fs::exists(share / "icons" / "hicolor" / "256x256" / "apps" / "vantiro.png", error)) {
    return {};
  }
  // By identity, not by spelling: /usr/share/ and a symlink to it count.
  for (const auto& folder : folders) {
    // A folder that cannot be examined compares false through the error code, so the search moves
    // on instead of throwing.
    if (fs::equivalent(folder, share, error)) return "vantiro";
  }
  return {};
}

}  // namespace vantiro::tray
