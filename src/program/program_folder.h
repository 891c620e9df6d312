#pragma once

// The Windows program is one folder, unpacked from its zip: the executable
// with its data files beside it. Windows only.

namespace vantiro::app {

// Throws std::runtime_error for the first data file that the program's
// folder lacks, with a message for the person who started the program:
// which file, which folder, and what to do. Throws too when the system
// cannot name the folder.
void require_program_files();

}  // namespace vantiro::app
