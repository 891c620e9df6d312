/*
 * Runs a dbus-daemon on a socket in a fresh temporary folder, waits for the address it prints and
 * exports it, so that this process and children started later meet on that bus. The destructor
 * takes the daemon, the variable and the folder down again. name_has_owner goes through the same
 * variable, so it asks whichever bus is named there when it is called.
 */
#include "bus/private_session_bus.h"

#include "process/environment.h"
#include "process/own_home.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

constexpr auto START_GUARD = std::chrono::seconds(30);

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  // Read before the setenv below overwrites it, for the destructor to put back.
  _saved = get_env("DBUS_SESSION_BUS_ADDRESS");
  std::string dir_template = (fs::temp_directory_path() / "vantiro-bus-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
  if (::mkdtemp(dir_template.data()) == nullptr) {
    throw std::runtime_error("cannot make the bus directory");
  }
  _dir = dir_template;
  const fs::path& dir = _dir;
  // No service directories: nothing is started on demand behind the test's
  // back, and every name on the bus belongs to a process the test started.
  write_text(dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir.string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow user=\"*\"/>"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // Open to a Wayland session's unprivileged user as well.
  ::chmod(dir.c_str(), 0755);
  SpawnOptions options;
  options.set_env = own_home_env(dir);
  options.stdout_file = dir / "address";
  _daemon = std::make_unique<Subprocess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                               "--config-file=" + (dir / "bus.conf").string()},
      options);
  const bool started = wait_until(
      [&] {
        // The newline shows that the whole address has been written. A daemon that has ended stops
        // the wait too, so a failed start is reported without sitting out the 30 s.
        return read_text(dir / "address").find('\n') != std::string::npos || !_daemon->alive();
      },
      START_GUARD);
  const std::string text = read_text(dir / "address");
  // The wait also succeeds when the daemon died, so the newline is checked again.
  if (!started || text.find('\n') == std::string::npos) {
    throw std::runtime_error(
        std::string("dbus-daemon did not start (is the dbus package installed?); it ") +
        (_daemon->alive() ? "still runs" : "ended") + " and printed \"" + text + "\"");
  }
  _address = text.substr(0, text.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The daemon goes first because its socket, configuration and output file lie in the folder
  // removed below.
  _daemon.reset();
  put_env("DBUS_SESSION_BUS_ADDRESS", _saved);
  std::error_code ignored;
  // With an error code, a failed removal does not throw out of the destructor.
  fs::remove_all(_dir, ignored);
}

bool name_has_owner(const std::string& name) {
  const CommandResult reply =
      run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
                  {}, std::chrono::seconds(5));
  // gdbus prints the reply as (true,) or (false,), so looking for the word is enough.
  return reply.succeeded() && reply.output.find("true") != std::string::npos;
}

}  // namespace vantiro::test
