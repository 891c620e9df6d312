#pragma once

// Whole text files, as the tests read what a child wrote and write the
// configuration of a program they start.

#include <filesystem>
#include <string>

namespace vantiro::test {

// The whole content of a text file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// Replaces the file's content with `text`.
void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace vantiro::test
