/*
 * Creates and deletes the display where its type is complete, unlike in the header.
 */
#include "display_guard.h"

#include "display/private_display.h"

namespace vantiro::test {

void DisplayDeleter::operator()(PrivateDisplay* display) const { delete display; }

DisplayGuard start_private_display() { return DisplayGuard(new PrivateDisplay()); }

}  // namespace vantiro::test
