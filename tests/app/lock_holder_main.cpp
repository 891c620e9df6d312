// One copy's lock, in a process of its own, for the tests of copies that
// start together, end by a crash or end while another starts: takes the
// session's lock, prints "first" or "later" on a line, and holds what it
// took until it is ended, or, given a number of milliseconds, gives it up
// after that long (as a copy that quits does) and prints "released".
//   vantiro-test-lock-holder [RELEASE_AFTER_MS]

#include "program/single_instance.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char* argv[]) {
  vantiro::app::SingleInstance instance;
  std::printf("%s\n", instance.first() ? "first" : "later");
  std::fflush(stdout);
  if (argc > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[1])));
    instance.release();
    std::printf("released\n");
    std::fflush(stdout);
  }
  while (true) ::pause();
}
