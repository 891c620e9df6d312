#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using vantiro::app::SingleInstance;

// Display names no private display of another test uses.
std::string display(int n) { return ":" + std::to_string(700000 + (::getpid() % 100000) * 2 + n); }

void set_session(const std::optional<std::string>& x11, const std::optional<std::string>& wayland) {
  if (x11) {
    ::setenv("DISPLAY", x11->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  if (wayland) {
    ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
  } else {
    ::unsetenv("WAYLAND_DISPLAY");
  }
}

struct Sessions {
  const char* name;
  std::optional<std::string> first_display;
  std::optional<std::string> second_display;
  std::optional<std::string> wayland;
  // Whether the second copy finds the first one's lock.
  bool same_session;
};

// By name: the default printout holds addresses, which change from build to build.
void PrintTo(const Sessions& c, std::ostream* out) { *out << c.name; }

class SessionLock : public ::testing::TestWithParam<Sessions> {};

TEST_P(SessionLock, ALaterCopyDefersOnlyToOneOfItsOwnSession) {
  const Sessions& sessions = GetParam();
  set_session(sessions.first_display, sessions.wayland);
  const SingleInstance first;
  ASSERT_TRUE(first.first());
  set_session(sessions.second_display, sessions.wayland);
  const SingleInstance second;
  EXPECT_EQ(second.first(), !sessions.same_session);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionLock,
    ::testing::Values(Sessions{"SameDisplay", display(0), display(0), std::nullopt, true},
                      Sessions{"SameDisplayOtherScreen", display(0), display(0) + ".0",
                               std::nullopt, true},
                      Sessions{"OtherDisplay", display(0), display(1), std::nullopt, false},
                      // Nothing to share, and a copy that cannot run must say why rather
                      // than defer to another that cannot run either.
                      Sessions{"NoDisplay", std::nullopt, std::nullopt, std::nullopt, false},
                      Sessions{"SameWayland", std::nullopt, std::nullopt,
                               "/tmp/vantiro-lock-test-" + std::to_string(::getpid()), true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
