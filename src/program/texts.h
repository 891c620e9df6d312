#pragma once

// What the program's shell says to the user, for the program and for the
// tests that run it as a process of its own: those include this header, not
// the program's.

namespace vantiro::program {

// A second copy's wish, told by the first copy's icon.
inline constexpr const char* ALREADY_RUNNING = "Vantiro is already running.";

// The advice that ends each message about the Windows program's folder.
inline constexpr const char* UNPACK_AGAIN = "Unpack the whole zip again.";

}  // namespace vantiro::program
