/*
 * Reads a file by streaming its whole buffer into a string, and writes one by opening it
 * truncated, creating it when absent.
 */
#include "process/text_file.h"

#include <fstream>
#include <sstream>

namespace vantiro::test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
}

}  // namespace vantiro::test
