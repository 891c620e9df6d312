#pragma once

// How a failed start reaches the person who started the program: a program
// started from a desktop menu has no terminal, so stderr alone would leave
// them with nothing. One implementation per platform.

#include <string>

namespace vantiro::tray {

// Writes "vantiro: MESSAGE" to stderr and also shows MESSAGE where a person
// sees it (a message box on Windows, a desktop notification on Linux when a
// session bus offers one). Returns once shown or given up; never throws.
void report_startup_error(const std::string& message);

}  // namespace vantiro::tray
