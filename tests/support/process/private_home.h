#pragma once

// A home of its own for each helper program a test starts (a panel, a
// notification server, a compositor), so that none reads or writes the
// user's: HOME and the XDG configuration, cache and runtime folders.

#include <filesystem>
#include <string>
#include <vector>

namespace vantiro::test {

// `home`/`name` with its config, cache and (0700) runtime folders made.
std::filesystem::path private_home(const std::filesystem::path& home, const std::string& name);

// The environment lines that point a program at such a home.
std::vector<std::string> private_home_env(const std::filesystem::path& dir);

}  // namespace vantiro::test
