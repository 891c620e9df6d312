#pragma once

// The optional live window that shows the annotated camera frames.

#include "preview/close_watch.h"
#include "preview/preview_state.h"

#include <opencv2/core.hpp>

#include <mutex>
#include <thread>

namespace vantiro::preview {

// The window "Vantiro - Live". show() only records that the preview is
// wanted; the next frame handed to update_frame() creates the window. Once
// hide() has returned, is_visible() answers false, no frame is shown until
// the next show(), and the window leaves the screen with no further action
// of the user. pump_events() notices a close by the user.
//
// Any operation may come from either thread at any moment. The worker makes
// the window calls (update_frame, pump_events, service on every tick, its
// last hide); a hide on the tray thread destroys the window only where the
// window facility allows it, and otherwise leaves it to the worker. On Linux
// the window calls wait for the main thread's Qt event loop, so the main
// thread must keep serving events while it waits for the worker. Failures of
// the destruction and of the visibility probe are absorbed; those of painting
// and event processing pass to the caller.
class CameraPreviewWindow {
 public:
  static constexpr const char* WINDOW_NAME = "Vantiro - Live";

  CameraPreviewWindow();
  CameraPreviewWindow(const CameraPreviewWindow&) = delete;
  CameraPreviewWindow& operator=(const CameraPreviewWindow&) = delete;

  // Records that the preview is wanted; no window call.
  void show();
  // Drops the wish and destroys the window if one was created.
  void hide();
  // Whether the preview is wanted (not whether a window is on screen yet).
  bool is_visible() const;
  // Shows the frame, unchanged and uncopied, if the preview is wanted;
  // otherwise drops it. Expects a non-empty 8-bit BGR frame.
  void update_frame(const cv::Mat& bgr_frame);
  // Lets the window process its events and notices a close by the user.
  // Call right after update_frame, on the same thread.
  void pump_events();
  // The worker's call on every tick, with a frame or without: where only the
  // window's own thread may destroy it (Win32), it carries out the
  // destruction that a hide on another thread left to it. Otherwise, and
  // with nothing left to do, it makes no window call.
  void service();

 private:
  friend void destroy_only_on_owner_thread(CameraPreviewWindow& preview);

  mutable std::mutex _lock;
  bool _visible = false;          // guarded by _lock: the preview is wanted
  Window _window = Window::none;  // guarded by _lock; none exactly when no window is created
  std::thread::id _owner;         // guarded by _lock: the thread that created the window
  bool _destroy_needs_owner;      // guarded by _lock
  CloseWatch _close_watch{WINDOW_NAME};

  // Moves the state on under the lock; the caller makes the answered call.
  WindowCall _step(Event event, bool user_closed = false, bool probe_open = false);
  static void _destroy_quietly();
};

}  // namespace vantiro::preview
