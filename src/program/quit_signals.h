#pragma once

// Ends the program the orderly way when the system asks it to (SIGINT,
// SIGTERM, SIGHUP on POSIX), so that the user's volume is put back. The
// handler itself only wakes the main thread; `on_quit` runs there, from the
// event loop.

#include <functional>
#include <memory>

namespace vantiro::program {

class QuitOnSignals {
 public:
  // Needs a running-capable QApplication. One instance at a time.
  explicit QuitOnSignals(std::function<void()> on_quit);
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

  struct State;

 private:
  std::unique_ptr<State> _state;
};

}  // namespace vantiro::program
