// Window facilities that destroy a window the user closes, so that probing
// WND_PROP_VISIBLE already tells the close: nothing to watch.

#include "preview/close_watch.h"

namespace vantiro::preview {

struct CloseWatch::State {};

CloseWatch::CloseWatch(const char*) {}
CloseWatch::~CloseWatch() = default;
void CloseWatch::arm() {}
bool CloseWatch::closed() const { return false; }

}  // namespace vantiro::preview
