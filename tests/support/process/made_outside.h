#pragma once

// What a helper makes where the test run's own folders cannot hold it: the
// X server's socket in /tmp/.X11-unix, the session manager's in
// /tmp/.ICE-unix, a sound server's short-named folder in /tmp. Each entry is
// noted, while it exists, in the file VANTIRO_TEST_MADE_OUTSIDE names
// (scripts/test.sh sets it), so that the run's end check can tell an entry
// the run left behind from one another program made under the same name
// later: a line holds the entry's inode, its birth time and its path.
//
// Without the variable (a test run by hand) nothing is noted.

#include <filesystem>

namespace vantiro::test {

// Notes `entry` if it exists; any thread, any number of processes at once
// (each line is one appending write). Never throws: a note that cannot be
// written costs the check one entry, not the test.
void note_made_outside(const std::filesystem::path& entry) noexcept;

}  // namespace vantiro::test
