// What the application needs before it can show anything: its icon image
// and its face detector. Either missing ends start-up with an error that
// names the file, before any tray icon exists.

#include "app/vantiro_app.h"
#include "camera/fake_camera.h"
#include "process/scratch_folder.h"
#include "tray/tray_qt.h"

#include <gtest/gtest.h>

#include <QPixmap>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;

struct BadIconCase {
  const char* name;
  const char* content;  // nullptr: no file at all
  friend void PrintTo(const BadIconCase& c, std::ostream* out) { *out << c.name; }
};

class BadIconTest : public ::testing::TestWithParam<BadIconCase> {};

TEST_P(BadIconTest, LoadingFailsNamingThePath) {
  const auto& c = GetParam();
  const ScratchFolder dir("vantiro-icon-");
  const fs::path file = dir.path() / "app_icon.png";
  if (c.content != nullptr) {
    std::ofstream(file) << c.content;
  }
  std::string message;
  try {
    tray::IconImage image(file);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_NE(message.find(file.string()), std::string::npos) << c.name << ": " << message;
}

INSTANTIATE_TEST_SUITE_P(Files, BadIconTest,
                         ::testing::Values(BadIconCase{"missing", nullptr},
                                           BadIconCase{"empty", ""},
                                           BadIconCase{"not an image", "not a PNG at all\n"}),
                         [](const auto& test_info) {
                           std::string name = test_info.param.name;
                           std::erase(name, ' ');
                           return name;
                         });

TEST(AppIcon, OffersSharpPicturesAtTwiceTheTraySizes) {
  const QIcon icon =
      tray::qt_icon_image(tray::IconImage(app::VantiroApp::resource_path("app_icon.png")));
  for (const int logical : {16, 22, 24, 32}) {
    // A 2x screen asks for twice the pixels; the icon must have them rather
    // than stretch the 1x picture.
    const QSize physical(2 * logical, 2 * logical);
    EXPECT_EQ(icon.actualSize(physical), physical) << logical << " px at 2x";
    EXPECT_EQ(icon.pixmap(physical).size(), physical) << logical << " px at 2x";
  }
}

TEST(AppStartup, AFaceDetectorThatCannotLoadNamesItsPath) {
  const fs::path missing = fs::temp_directory_path() / "no-such-dir" / "cascade.xml";
  try {
    app::VantiroApp vantiro(fake_camera_opener(std::make_shared<CameraScript>()), missing);
    FAIL() << "the application started without a face detector";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace vantiro::test
