#pragma once

// The Windows test programs' own tally: they need no test framework, so they
// also run under wine. Each failed check prints one line; the last line is
// "N passed, N failed".

#include <cstdio>
#include <string>

namespace vantiro::cross {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// Prints the tally; the program's exit status.
inline int report() {
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace vantiro::cross
