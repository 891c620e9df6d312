#pragma once

// The one wait of the tests: a condition polled until it holds or a hang
// guard runs out. `between`, when given, takes the place of the sleep between
// polls: it must serve an event loop (Qt's, for the program's own tray
// thread) for about the step it is handed, so that the loop is neither
// starved nor spun. A wait on the thread that runs Qt reads
// wait_until(serve_qt_events, done) (qt/serve_events.h).

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantiro::test {

// Serves an event loop for about the span it is handed.
using Between = std::function<void(std::chrono::milliseconds)>;

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                const Between& between = {},
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The same wait with `between` first.
bool wait_until(const Between& between, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// What a wait's polls were answered, for the message when its bound runs
// out: the last few different answers, each with how many polls in a row got
// it, so that a slow helper (answers that move on) can be told from a stuck
// one (one answer all along).
class Answers {
 public:
  void saw(std::string answer);
  // E.g. `"alpha" x3, then "Failure: Not supported" x985`, after "N earlier
  // polls, then" when older runs were let go; "no answer" when nothing was
  // seen.
  std::string str() const;

 private:
  std::vector<std::pair<std::string, int>> _runs;
  int _dropped = 0;
};

}  // namespace vantiro::test
