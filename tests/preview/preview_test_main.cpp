// Runs the preview tests as the application runs: a QApplication on the main
// thread, on a private X display, in the home and XDG folders every test
// program gets before its main (fresh and empty), so that any file OpenCV's
// Qt windows write would show.

#include "preview_test_env.h"

#include "process/environment.h"

#include <gtest/gtest.h>
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace vantiro::test {
namespace {

PrivateDisplay* the_display = nullptr;
std::filesystem::path the_config_home;

}  // namespace

PrivateDisplay& test_display() { return *the_display; }
const std::filesystem::path& config_home() { return the_config_home; }

Worker::Worker()
    : _thread([this] {
        std::unique_lock lock(_lock);
        for (;;) {
          _wake.wait(lock, [this] { return _quit || !_tasks.empty(); });
          if (_tasks.empty()) return;
          auto task = std::move(_tasks.front());
          lock.unlock();
          task();
          lock.lock();
          _tasks.pop_front();
          _wake.notify_all();
        }
      }) {}

Worker::~Worker() {
  {
    std::lock_guard lock(_lock);
    _quit = true;
  }
  _wake.notify_all();
  // The worker may be inside a window call that needs the main thread.
  wait_until(serve_qt_events, [this] {
    std::lock_guard lock(_lock);
    return _tasks.empty();
  });
  _thread.join();
}

void Worker::run(std::function<void()> task) {
  post(std::move(task));
  wait();
}

void Worker::post(std::function<void()> task) {
  {
    std::lock_guard lock(_lock);
    _tasks.push_back(std::move(task));
  }
  _wake.notify_all();
}

void Worker::wait() {
  const bool finished = wait_until(serve_qt_events, [this] {
    std::lock_guard lock(_lock);
    return _tasks.empty();
  });
  if (!finished) {
    std::fprintf(stderr, "a task on the worker thread hung; giving up\n");
    std::fflush(stderr);
    std::_Exit(3);
  }
}

}  // namespace vantiro::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  std::optional<vantiro::test::PrivateDisplay> display;
  try {
    display.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot set up the private display: %s\n", error.what());
    return 1;
  }
  vantiro::test::the_display = &*display;
  vantiro::test::the_config_home = vantiro::test::get_env("XDG_CONFIG_HOME").value_or("");

  int result = 0;
  {
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    result = RUN_ALL_TESTS();
  }

  // Whatever a test did, no settings may have been written, not even while
  // the application shut down. (Caches such as fontconfig's are not
  // settings and go elsewhere.)
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(vantiro::test::the_config_home, error)) {
    std::fprintf(stderr, "written to the configuration directory: %s\n", entry.path().c_str());
    result = 1;
  }
  return result;
}
