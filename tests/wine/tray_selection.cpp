/*
 * Asks the X server for the tray selection's owner over a fresh connection per call.
 */
#include "tray_selection.h"

#include <X11/Xlib.h>

namespace vantiro::test {

bool tray_selection_owned() {
  Display* const display = XOpenDisplay(nullptr);
  // An unreachable display counts as unowned, so callers can poll.
  if (display == nullptr) return false;
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const bool owned = XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return owned;
}

}  // namespace vantiro::test
