/*
 * Overwrites this process's session bus address, even one already set.
 */
#include "process/no_session_bus.h"

#include <cstdlib>

namespace vantiro::test {

void use_no_session_bus() { ::setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, 1); }

}  // namespace vantiro::test
