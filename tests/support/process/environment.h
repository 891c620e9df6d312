#pragma once

// This process's environment variables, read and put back: the private
// servers name themselves there while they live and give the old value back
// when they go.

#include <optional>
#include <string>

namespace vantiro::test {

// The variable's value; nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Sets the variable to `value`, or unsets it for nothing.
void put_env(const char* name, const std::optional<std::string>& value);

}  // namespace vantiro::test
