/*
 * Keeps an unset variable apart from an empty one, so that a value saved with get_env can be
 * restored exactly by put_env.
 */
#include "process/environment.h"

#include <cstdlib>

namespace vantiro::test {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace vantiro::test
