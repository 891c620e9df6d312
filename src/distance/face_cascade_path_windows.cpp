#include "distance/distance.h"

#include "platform/data_dirs.h"

namespace vantiro::distance {

// No folder of the build machine is compiled in: under wine it could stand
// in for a file missing from the program's folder, and a message would name
// it instead of that folder.
std::filesystem::path default_face_cascade_path() {
  return platform::data_file("haarcascade_frontalface_default.xml");
}

}  // namespace vantiro::distance
