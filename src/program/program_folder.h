#pragma once

// The Windows program is one folder, unpacked from its zip: the executable
// with its data files beside it. Windows only.

#include "app/vantiro_app.h"

#include <memory>

namespace vantiro::program {

// Throws std::runtime_error for the first data file that the program's
// folder lacks, with a message for the person who started the program:
// which file, which folder, and what to do. Throws too when the system
// cannot name the folder.
void require_program_files();

// The application, from the program's folder: require_program_files()
// first, then the application, whose data files may be there and still
// not load (cut short, overwritten). Every such file gets the advice that a
// missing one gets; the icon's own message has it already, and a face
// detector that does not load is told the same way here. Other start-up
// errors pass unchanged.
std::unique_ptr<app::VantiroApp> app_from_program_folder();

}  // namespace vantiro::program
