#pragma once

#include "display/private_display.h"

namespace vantiro::test {

// The private display this test program runs on, started before Qt.
PrivateDisplay& test_display();

}  // namespace vantiro::test
