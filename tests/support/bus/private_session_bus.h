#pragma once

// A private D-Bus session bus for the tests that need one: the tray hosts,
// the notification server and the program under test meet there, never on
// the user's own bus.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vantiro::test {

class Subprocess;

// dbus-daemon --session of its own; while it lives DBUS_SESSION_BUS_ADDRESS
// names it (for this process and what it starts), then gets its old value.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return _address; }

 private:
  std::filesystem::path _dir;
  std::unique_ptr<Subprocess> _daemon;
  std::string _address;
  std::optional<std::string> _saved;
};

// Whether a program holds `name` on the session bus DBUS_SESSION_BUS_ADDRESS
// names (false also when the bus does not answer within 5 s).
bool name_has_owner(const std::string& name);

}  // namespace vantiro::test
