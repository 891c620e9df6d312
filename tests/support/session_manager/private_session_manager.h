#pragma once

// A private X session manager for tests: the XSMP side of a desktop's
// session manager, enough to end a session under a client the way a logout
// does. While it lives, SESSION_MANAGER in this process's environment names
// it (local and unix transports only), so programs started afterwards
// register with it and nothing else; the old value comes back when it goes.
// Its messages are served on a thread of its own.

#include <chrono>
#include <memory>

namespace vantiro::test {

class PrivateSessionManager {
 public:
  // Throws std::runtime_error when it cannot listen.
  PrivateSessionManager();
  ~PrivateSessionManager();
  PrivateSessionManager(const PrivateSessionManager&) = delete;
  PrivateSessionManager& operator=(const PrivateSessionManager&) = delete;

  // Until a client has registered, at most `limit`.
  bool wait_for_client(std::chrono::milliseconds limit);

  // A logout: SaveYourself with shutdown to every client, and once each has
  // answered (or after `limit`), Die. True when every client answered.
  bool end_session(std::chrono::milliseconds limit);

  struct State;

 private:
  std::unique_ptr<State> _state;
};

}  // namespace vantiro::test
