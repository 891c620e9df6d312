#pragma once

// The optional live window that shows the annotated camera frames.

#include "preview/close_watch.h"

#include <opencv2/core.hpp>

#include <mutex>
#include <thread>

namespace vantiro::preview {

// Keeps the user's wish to see the preview apart from the window itself:
// show() only records the wish, the next frame handed to update_frame()
// creates the window (a plain window without toolbar or status bar, sized
// to the frame), hide() drops the wish and takes the window off the screen,
// and pump_events() notices when the user closed the window.
//
// Threads. Every operation may be called from either thread at any moment;
// the class orders them itself. The worker thread calls is_visible,
// update_frame and pump_events, always from one and the same thread per run
// of monitoring, and hide as its last act; the tray (main) thread calls
// show, hide and is_visible. Once hide() has returned, is_visible() answers
// false, no further frame is shown until the next show(), and the window
// leaves the screen by itself, even when the hide overlapped a frame being
// shown on the worker (the worker then takes the window down again).
//
// Blocking on the main thread. On Linux OpenCV's window facility is built on
// Qt: a call made on a thread other than the QApplication's is carried out by
// the main thread's event loop, and these calls wait for it:
//   - update_frame: the first frame after show() waits twice (create the
//     window, then paint), every later frame once;
//   - pump_events: waits once (the visibility probe); its waitKey(1) only
//     waits up to 1 ms for a key and needs nothing from the main thread.
// show, is_visible and hide never wait for the main thread; hide on the
// worker only posts the destruction to it. So the application's main thread
// must keep its event loop serving while a worker may be inside
// update_frame or pump_events: stopping monitoring must wait for the worker
// in a way that keeps processing events (for example a local QEventLoop or
// repeated processEvents until the worker has signalled its end, within the
// 2-second limit), never with a plain join() or a bare timed wait, or both
// threads stop for good. Once the main loop has ended (Quit) a worker still
// inside one of these calls stays blocked until the process exits; it must
// be detached rather than waited for.
//
// Errors. A failure of OpenCV's destroyWindow or of the visibility probe is
// absorbed (the window counts as gone); failures of painting (imshow) and of
// event processing (waitKey) pass to the caller.
class CameraPreviewWindow {
 public:
  static constexpr const char* WINDOW_NAME = "Vantiro - Live";

  CameraPreviewWindow() = default;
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
  // Call right after update_frame, on the same thread. Where the window
  // system destroys windows only on their own thread (Win32), a hide made on
  // another thread leaves the destruction to the worker's next pump_events,
  // so the worker calls it on every tick that brings a frame, wanted or not;
  // with nothing to do it makes no window call.
  void pump_events();

 private:
  mutable std::mutex _lock;
  bool _visible = false;  // guarded by _lock
  bool _created = false;  // guarded by _lock
  // A hide on another thread left the destruction to the window's owner.
  bool _destroy_pending = false;  // guarded by _lock
  std::thread::id _owner;         // guarded by _lock: the thread that created the window
  CloseWatch _close_watch{WINDOW_NAME};

  static void _destroy_quietly();
  // On the window's own thread: takes over a destruction that a hide on
  // another thread left to it. Call without holding _lock.
  void _carry_out_pending_destroy();
};

}  // namespace vantiro::preview
