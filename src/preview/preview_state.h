#pragma once

// The preview's state and the one function that moves it on. The class
// calls next_step under its lock and makes the window call it answers after
// releasing the lock; nothing here touches a window, so the whole protocol
// can be checked without a display.

#include <cstdint>

namespace vantiro::preview {

class CameraPreviewWindow;

// Where the window stands. In the three busy states the window's own thread
// is inside a window call, outside the lock; another thread's hide then
// leaves the destruction to the end of that call, which is sure to come.
enum class Window : std::uint8_t {
  none,      // no window since the preview was last hidden or closed
  opening,   // busy: the first frame is creating the window
  open,      // on screen, and no call on it under way
  painting,  // busy: a later frame is replacing the image
  pumping,   // busy: its events are being processed and its visibility probed
};

struct PreviewState {
  bool visible = false;  // the preview is wanted
  Window window = Window::none;

  friend bool operator==(const PreviewState&, const PreviewState&) = default;
};

enum class Event : std::uint8_t {
  show,            // show()
  hide,            // hide()
  frame,           // update_frame() begins
  shown,           // the frame's window calls returned
  pump,            // pump_events() begins
  pumped,          // the event processing and the probe returned
  failed,          // the busy state's window call threw
  service,         // service(): the worker's call on every tick
  destroy_failed,  // hide()'s destruction threw something other than OpenCV's error
};

struct Input {
  Event event = Event::show;
  // The calling thread may make any call on the window there is: it
  // created it, or the window facility lets any thread do so (Qt). False
  // only where a window belongs to the thread that created it (Win32).
  bool own_thread = true;
  // frame, pumped: the close watch saw the user close the window.
  bool user_closed = false;
  // pumped: the visibility probe answered 1 or more.
  bool probe_open = false;
};

// The window call to make once the lock is released.
enum class WindowCall : std::uint8_t {
  none,
  create,   // arm the close watch, create the window, show the frame
  paint,    // show the frame in the window there is
  pump,     // process the window's events, probe its visibility
  destroy,  // destroy the window, absorbing OpenCV's error
};

struct Step {
  PreviewState next;
  WindowCall call = WindowCall::none;

  friend bool operator==(const Step&, const Step&) = default;
};

Step next_step(PreviewState state, const Input& input);

// Makes `preview` destroy its window only from the thread that created it,
// as on Win32, whatever the platform. Call before its first use.
void destroy_only_on_owner_thread(CameraPreviewWindow& preview);

}  // namespace vantiro::preview
