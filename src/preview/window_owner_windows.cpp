/*
 * On Windows a window can be destroyed only by the thread that created it.
 */
#include "preview/window_owner.h"

namespace vantiro::preview {

bool destroy_needs_owner_thread() { return true; }

}  // namespace vantiro::preview
