#pragma once

// Whether a tray host can find the program's icon by its theme name. A host
// looks a name up in the icon themes under the desktop's data folders only;
// told a name it cannot find there, some draw nothing at all (Plasma) or a
// placeholder (LXQt), even when pixmaps came with it.

#include <filesystem>
#include <string>
#include <vector>

namespace vantiro::tray {

// The folders desktops search for icon themes, in order: `data_home`
// ($XDG_DATA_HOME, else `home`/.local/share), then each of `data_dirs`
// ($XDG_DATA_DIRS, else /usr/local/share and /usr/share). Relative entries
// are ignored, as the base directory rules say (a relative $XDG_DATA_HOME
// leaves its default); null or empty means unset.
std::vector<std::filesystem::path> icon_search_folders(const char* data_home, const char* data_dirs,
                                                       const char* home);

// "vantiro" when `png_path` is an installed program's picture
// (<share>/vantiro/app_icon.png, with the hicolor theme's
// <share>/icons/hicolor/256x256/apps/vantiro.png beside it) and <share> is
// one of `folders`; empty otherwise, so that hosts get the pixmaps alone.
std::string installed_icon_name(const std::filesystem::path& png_path,
                                const std::vector<std::filesystem::path>& folders);

}  // namespace vantiro::tray
