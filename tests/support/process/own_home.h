#pragma once

// The folders a program keeps its own files in (HOME and the XDG base
// directories), made for one private world under a folder of the test's,
// so that settings, caches and sockets written by a server, a tray host,
// the program under test or a library running inside the test process
// never land in the home of the user who runs the suite, nor in /tmp, and
// go when the test's scratch folder goes.
//
// The runtime folder is 0700, as libraries check it must be; the others are
// made with the usual umask.

#include <filesystem>
#include <string>
#include <vector>

namespace vantiro::test {

// Makes `root`/home, config, cache, data, state and runtime; returns `root`.
std::filesystem::path own_home(const std::filesystem::path& root);

// Makes them as own_home does, and returns
// the NAME=value entries that point a program at them (for
// SpawnOptions::set_env).
std::vector<std::string> own_home_env(const std::filesystem::path& root);

// The same entries set in this process, so that what it starts afterwards
// inherits them.
void use_own_home(const std::filesystem::path& root);

}  // namespace vantiro::test
