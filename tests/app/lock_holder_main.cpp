// One copy's lock, in a process of its own, for the tests of copies that
// start together or end by a crash: takes the session's lock, prints
// "first" or "later" on a line, and holds what it took until it is ended.
//   vantiro-test-lock-holder

#include "app/single_instance.h"

#include <unistd.h>

#include <cstdio>

int main() {
  const vantiro::app::SingleInstance instance;
  std::printf("%s\n", instance.first() ? "first" : "later");
  std::fflush(stdout);
  while (true) ::pause();
}
