// Where the tray icon's theme name is given: only for an install whose share
// folder is one the desktop searches, by the base directory rules' defaults
// and their relative-entry rule.

#include "tray/icon_theme.h"
#include "process/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace vantiro::tray {
namespace {

namespace fs = std::filesystem;

// One environment for icon_search_folders. The strings are passed as arguments, so no case changes
// the process's own environment; null stands for an unset variable, as distinct from an empty one.
// The order in `expected` counts, because vectors compare element by element.
struct FoldersCase {
  const char* name;
  const char* data_home;
  const char* data_dirs;
  const char* home;
  std::vector<fs::path> expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const FoldersCase& c, std::ostream* out) { *out << c.name; }
};

// In RelativeEntriesIgnored, "data" is not absolute, so the home's .local/share takes its place;
// "share:/opt/v/share::" keeps only /opt/v/share, and since one entry is left the /usr defaults
// stay out. NoHome has nothing to build a data home from, so the list starts with /a.
const FoldersCase FOLDERS_CASES[] = {
    {"NothingSet",
     nullptr,
     nullptr,
     "/home/u",
     {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
    {"EmptyCountsAsUnset",
     "",
     "",
     "/home/u",
     {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
    {"DataHomeBeforeHome", "/data", "/a:/b", "/home/u", {"/data", "/a", "/b"}},
    {"RelativeEntriesIgnored",
     "data",
     "share:/opt/v/share::",
     "/home/u",
     {"/home/u/.local/share", "/opt/v/share"}},
    {"NoHome", nullptr, "/a", nullptr, {"/a"}},
};

class IconSearchFoldersTest : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(IconSearchFoldersTest, FollowTheBaseDirectoryRules) {
  const auto& c = GetParam();
  EXPECT_EQ(icon_search_folders(c.data_home, c.data_dirs, c.home), c.expected);
}

// The case name becomes part of the test's name, so it must be unique in the table and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Environments, IconSearchFoldersTest, ::testing::ValuesIn(FOLDERS_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The parent folders come first because an ofstream creates none and would fail silently.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "png";
}

// The picture as the program finds it, in layouts of a scratch folder.
struct PlaceCase {
  const char* name;
  // The picture, relative to the scratch folder.
  const char* picture;
  // The hicolor theme's copy, relative to it; none when null.
  const char* themed;
  // The searched folders, relative to it.
  std::vector<const char*> searched;
  // Empty when no theme name may be given.
  std::string expected;
  friend void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }
};

// InstalledOutsideEverySearchedFolder has its themed copy beside it, but under a share folder that
// is not searched. ABuildTree is the reverse: a themed copy lies in a searched folder, yet the
// picture does not belong to that install, so the name stays empty.
const PlaceCase PLACE_CASES[] = {
    {"InstalledOnTheDataPath",
     "usr/share/vantiro/app_icon.png",
     "usr/share/icons/hicolor/256x256/apps/vantiro.png",
     {"home/.local/share", "usr/share"},
     "vantiro"},
    {"InstalledIntoDataHome",
     "home/.local/share/vantiro/app_icon.png",
     "home/.local/share/icons/hicolor/256x256/apps/vantiro.png",
     {"home/.local/share"},
     "vantiro"},
    {"InstalledOutsideEverySearchedFolder",
     "opt/vantiro/share/vantiro/app_icon.png",
     "opt/vantiro/share/icons/hicolor/256x256/apps/vantiro.png",
     {"usr/share"},
     ""},
    {"SearchedThroughASymlink",
     "usr/share/vantiro/app_icon.png",
     "usr/share/icons/hicolor/256x256/apps/vantiro.png",
     {"linked-share"},
     "vantiro"},
    {"InstalledWithoutTheThemedIcon", "usr/share/vantiro/app_icon.png", nullptr, {"usr/share"}, ""},
    {"ABuildTree",
     "build/app_icon.png",
     "usr/share/icons/hicolor/256x256/apps/vantiro.png",
     {"usr/share"},
     ""},
};

class InstalledIconNameTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(InstalledIconNameTest, OnlyWhereHostsFindTheTheme) {
  const auto& c = GetParam();
  const test::ScratchFolder scratch("vantiro-icon-theme-");
  const fs::path& root = scratch.path();
  touch(root / c.picture);
  if (c.themed != nullptr) touch(root / c.themed);
  // Needed as the link's target even where a case puts nothing there; an existing folder is no
  // error.
  fs::create_directories(root / "usr" / "share");
  fs::create_directory_symlink(root / "usr" / "share", root / "linked-share");
  std::vector<fs::path> searched;
  // A searched folder may be missing on disk: InstalledOnTheDataPath lists home/.local/share first
  // without creating it, and usr/share must still be found.
  for (const char* folder : c.searched) searched.push_back(root / folder);
  EXPECT_EQ(installed_icon_name(root / c.picture, searched), c.expected) << c.picture;
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstalledIconNameTest, ::testing::ValuesIn(PLACE_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace vantiro::tray
