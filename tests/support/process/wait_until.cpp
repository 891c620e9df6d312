#include "process/wait_until.h"

#include <thread>

namespace vantiro::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const Between& between, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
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

}  // namespace vantiro::test
