// Runs the preview tests as the application runs: a QApplication on the main
// thread, on a private X display, with a home directory of its own so that
// any file OpenCV's Qt windows write would show.

#include "preview_test_env.h"

#include <gtest/gtest.h>
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantiro::test {
namespace {

PrivateDisplay* the_display = nullptr;
std::filesystem::path the_config_home;

// Points HOME and XDG_CONFIG_HOME at a fresh directory for this process,
// and puts them back afterwards.
class PrivateHome {
 public:
  PrivateHome() {
    char pattern[] = "/tmp/vantiro-preview-home-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a home directory");
    _home = pattern;
    _save("HOME", _saved_home);
    _save("XDG_CONFIG_HOME", _saved_config);
    ::setenv("HOME", _home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (_home / ".config").c_str(), 1);
  }
  ~PrivateHome() {
    _restore("HOME", _saved_home);
    _restore("XDG_CONFIG_HOME", _saved_config);
    std::error_code ignored;
    std::filesystem::remove_all(_home, ignored);
  }
  const std::filesystem::path& path() const { return _home; }

 private:
  static void _save(const char* name, std::optional<std::string>& into) {
    if (const char* value = std::getenv(name)) into = value;
  }
  static void _restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::filesystem::path _home;
  std::optional<std::string> _saved_home;
  std::optional<std::string> _saved_config;
};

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

  std::optional<vantiro::test::PrivateHome> home;
  std::optional<vantiro::test::PrivateDisplay> display;
  try {
    home.emplace();
    display.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot set up the private display: %s\n", error.what());
    return 1;
  }
  vantiro::test::the_display = &*display;
  vantiro::test::the_config_home = home->path() / ".config";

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
