// Every test here shares one private X display and one Qt application: Qt
// connects to the display once per process.

#include "display/private_display.h"
#include "display/test_display.h"
#include "process/no_session_bus.h"
#include "tray/tray_qt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace vantiro::test {
namespace {
PrivateDisplay* the_display = nullptr;
}
PrivateDisplay& test_display() { return *the_display; }
}  // namespace vantiro::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  // Qt would otherwise offer its tray icon and menus on the session's bus.
  vantiro::test::use_no_session_bus();
  vantiro::test::PrivateDisplay display;
  vantiro::test::the_display = &display;
  vantiro::tray::TrayRuntime runtime(argc, argv);
  return RUN_ALL_TESTS();
}
