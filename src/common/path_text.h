#pragma once

// A path as UTF-8 text, for messages. path::string() gives the system's
// narrow encoding, which on Windows is the ANSI code page: a folder named
// "José" or "Łukasz" would come out garbled there, or throw.

#include <filesystem>
#include <string>

namespace vantiro::common {

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vantiro::common
