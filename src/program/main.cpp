/*
 * Passes a factory, not an object, so the single-copy check comes before any application exists.
 */
#include "program/program.h"

#include <memory>

int main(int argc, char* argv[]) {
  return vantiro::program::run_program(argc, argv,
                                       [] { return std::make_unique<vantiro::app::VantiroApp>(); });
}
