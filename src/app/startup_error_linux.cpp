/*
 * Writes a startup failure to stderr, which is unit-buffered and needs no flush.
 */
#include "app/startup_error.h"

#include <iostream>

namespace vantiro::app {

void report_startup_error(const std::string& message) {
  std::cerr << "vantiro: " << message << '\n';
}

}  // namespace vantiro::app
