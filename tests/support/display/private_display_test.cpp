// What a private display leaves behind in /tmp, and the home every test
// program starts in.

#include "display/private_display.h"
#include "process/unix_sockets.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using vantiro::test::PrivateDisplay;

fs::path socket_of(const PrivateDisplay& display) {
  return "/tmp/.X11-unix/X" + display.name().substr(1);
}

// A killed server cannot remove its socket itself; the display does,
// whether it goes normally or after kill_server.
TEST(PrivateDisplayLeftovers, NoSocketStaysOnceTheDisplayIsGone) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "server killed first" : "display ended normally");
    fs::path socket;
    {
      PrivateDisplay display;
      socket = socket_of(display);
      ASSERT_TRUE(fs::exists(socket));
      if (killed) {
        display.kill_server();
        // What a killed X server leaves: the proof that the display cleans up.
        ASSERT_TRUE(fs::exists(socket));
      }
    }
    EXPECT_FALSE(fs::exists(socket));
  }
}

// Once our server is dead, the next server to pick the number may already
// listen there: its socket stays.
TEST(PrivateDisplayLeftovers, ASocketThatAnswersIsLeftAlone) {
  fs::path socket;
  int listener = -1;
  {
    PrivateDisplay display;
    socket = socket_of(display);
    display.kill_server();
    ASSERT_TRUE(fs::remove(socket));
    listener = vantiro::test::bind_unix_socket(socket.string());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
  }
  EXPECT_TRUE(fs::exists(socket));
  ::close(listener);
  fs::remove(socket);
}

// Every test program starts in folders of its own, which what it starts
// inherits, and none of them is the user's.
TEST(TestProgramHome, HomeAndXdgFoldersAreTheProgramsOwn) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path user_home = fs::weakly_canonical(user->pw_dir);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    SCOPED_TRACE(name);
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr);
    const fs::path folder = fs::weakly_canonical(value);
    EXPECT_TRUE(fs::is_directory(folder));
    const auto [end, _] = std::mismatch(user_home.begin(), user_home.end(), folder.begin());
    EXPECT_NE(end, user_home.end()) << folder << " lies in the user's home";
  }
  struct stat runtime {};
  ASSERT_EQ(::stat(std::getenv("XDG_RUNTIME_DIR"), &runtime), 0);
  EXPECT_EQ(runtime.st_mode & 0777, 0700u);
}

}  // namespace
