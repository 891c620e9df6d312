#pragma once

namespace vantiro::preview {

// Whether the window facility can destroy a window only on the thread that
// created it. Win32 can: destroying it from another thread sends the owner
// a message and waits until the owner handles it, and the worker that owns
// the preview handles window messages only while it paints. OpenCV's Qt
// back end carries every window call out on the GUI thread anyway.
bool destroy_needs_owner_thread();

}  // namespace vantiro::preview
