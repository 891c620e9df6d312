// One copy's lock, in a process of its own, for the tests of copies that
// start together, end by a crash or end while another starts: takes the
// session's lock, prints "first" or "later" on a line, and holds what it
// took until it is ended, or, given a number of milliseconds, gives it up
// after that long (as a copy that quits does) and prints "released".
//   vantiro-test-lock-holder [RELEASE_AFTER_MS]
// With "serve", a first copy serves its lock as the program's tray thread
// does, for tests that act against it as later copies or other processes.
// With "serve-starved", it then uses up every descriptor it may open and
// prints "full", then once per 50 ms tick how often its event loop woke
// meanwhile ("wakeups N"); after 60 ticks it gives the descriptors back and
// prints "freed".
//   vantiro-test-lock-holder serve|serve-starved

#include "program/single_instance.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int STARVED_TICKS = 60;

// Every descriptor this process may still open, held.
std::vector<int> use_up_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> held;
  for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) held.push_back(fd);
  return held;
}

int serve(int argc, char* argv[], vantiro::program::SingleInstance& instance, bool starved) {
  QCoreApplication application(argc, argv);
  instance.serve(vantiro::tray::TrayPost(), [] {});
  if (!starved) return QCoreApplication::exec();
  std::vector<int> held = use_up_descriptors();
  std::printf("full\n");
  std::fflush(stdout);
  long wakeups = 0;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   [&wakeups] { ++wakeups; });
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    std::printf("wakeups %ld\n", wakeups);
    wakeups = 0;
    if (++ticks == STARVED_TICKS) {
      for (const int fd : held) ::close(fd);
      held.clear();
      std::printf("freed\n");
    }
    std::fflush(stdout);
  });
  tick.start(std::chrono::milliseconds(50));
  return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  vantiro::program::SingleInstance instance;
  std::printf("%s\n", instance.first() ? "first" : "later");
  std::fflush(stdout);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" || mode == "serve-starved") {
    if (instance.first()) return serve(argc, argv, instance, mode == "serve-starved");
  } else if (argc > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[1])));
    instance.release();
    std::printf("released\n");
    std::fflush(stdout);
  }
  while (true) ::pause();
}
