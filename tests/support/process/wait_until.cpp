/*
 * Polls a condition against a deadline on the steady clock, and condenses what the polls were
 * answered into a short text for a failure message.
 */
#include "process/wait_until.h"

#include <cstddef>
#include <thread>

namespace vantiro::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const Between& between, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Checked after the condition, so even a limit of zero polls once, and a condition met in a
    // slow last poll still counts.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (between) {
      between(step);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
}

bool wait_until(const Between& between, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  return wait_until(done, limit, between);
}

namespace {

// Older runs than these are only counted; longer answers are cut.
constexpr std::size_t KEPT_RUNS = 4;
constexpr std::size_t KEPT_CHARS = 300;

}  // namespace

void Answers::saw(std::string answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
  // Cut before the comparison, so answers that differ only past the kept length count as one run.
  if (answer.size() > KEPT_CHARS) answer = answer.substr(0, KEPT_CHARS) + "...";
  if (!_runs.empty() && _runs.back().first == answer) {
    ++_runs.back().second;
    return;
  }
  // The oldest run goes but its polls stay counted: with runs of 3, 1, 2 and 5, a new answer adds
  // 3 to _dropped.
  if (_runs.size() == KEPT_RUNS) {
    _dropped += _runs.front().second;
    _runs.erase(_runs.begin());
  }
  _runs.emplace_back(std::move(answer), 1);
}

std::string Answers::str() const {
  if (_runs.empty()) return "no answer";
  std::string text = _dropped > 0 ? std::to_string(_dropped) + " earlier polls, then " : "";
  for (std::size_t i = 0; i < _runs.size(); ++i) {
    text +=
        (i > 0 ? ", then \"" : "\"") + _runs[i].first + "\" x" + std::to_string(_runs[i].second);
  }
  return text;
}

}  // namespace vantiro::test
