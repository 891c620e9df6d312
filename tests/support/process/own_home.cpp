/*
 * One table pairs each variable with its folder, and both the creation of the folders and the
 * environment entries are derived from it, so the two cannot drift apart. use_own_home builds on
 * own_home_env, which builds on own_home.
 */
#include "process/own_home.h"

#include <cstdlib>
#include <utility>

namespace vantiro::test {

namespace {

const std::vector<std::pair<std::string, std::string>>& folders() {
  static const std::vector<std::pair<std::string, std::string>> list{
      {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
      {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "runtime"}};
  return list;
}

}  // namespace

std::filesystem::path own_home(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const auto& entry : folders()) fs::create_directories(root / entry.second);
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  return root;
}

std::vector<std::string> own_home_env(const std::filesystem::path& root) {
  own_home(root);
  std::vector<std::string> env;
  for (const auto& [name, folder] : folders()) env.push_back(name + "=" + (root / folder).string());
  return env;
}

void use_own_home(const std::filesystem::path& root) {
  for (const auto& entry : own_home_env(root)) {
    // Splits at the first equals sign, since the names hold none; one in the root path therefore
    // stays part of the value.
    const auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

}  // namespace vantiro::test
