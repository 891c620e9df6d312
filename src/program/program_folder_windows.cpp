/*
 * Checks that the data files are present before the application is built, and turns a missing file
 * or an unreadable face detector into a std::runtime_error, whose text run_program reports as the
 * startup error. The check does not look at contents: damage to the detector shows only when the
 * constructor throws DetectorFileError.
 */
#include "program/program_folder.h"

#include "common/path_text.h"
#include "distance/distance.h"
#include "platform/data_dirs.h"
#include "program/texts.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantiro::program {

namespace {

// What the zip holds besides the executable and its texts.
constexpr const char* DATA_FILES[] = {"app_icon.png", "haarcascade_frontalface_default.xml"};

std::string missing_file_message(const std::filesystem::path& folder, const std::string& file) {
  return "Vantiro can't start: the file " + file + " is missing from its folder, " +
         common::path_text(folder) + ". " + UNPACK_AGAIN;
}

std::string unreadable_detector_message(const std::filesystem::path& file) {
  return "Vantiro can't start: it couldn't read its face detector " + common::path_text(file) +
         ". " + UNPACK_AGAIN;
}

}  // namespace

void require_program_files() {
  // Windows looks in the program's folder only: data_dirs() is that folder.
  const auto folder = platform::data_dirs().front();
  // The first gap ends the loop: with both files gone, only app_icon.png is named.
  for (const char* file : DATA_FILES) {
    std::error_code error;
    // With an error_code this returns false instead of throwing, so a file that cannot be examined
    // is reported as missing too.
    if (!std::filesystem::is_regular_file(folder / file, error)) {
      throw std::runtime_error(missing_file_message(folder, file));
    }
  }
}

std::unique_ptr<app::VantiroApp> app_from_program_folder() {
  require_program_files();
  try {
    return std::make_unique<app::VantiroApp>();
  } catch (const distance::DetectorFileError& error) {
    throw std::runtime_error(unreadable_detector_message(error.file()));
  }
}

}  // namespace vantiro::program
