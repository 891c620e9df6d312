#pragma once

// Notices that the user closed a top-level window of OpenCV's window
// facility through the window manager (its close button, or any other
// WM_DELETE_WINDOW).
//
// Why it exists: with OpenCV's Qt back end, a window closed by the user is
// only hidden, and the next imshow under the same name shows it again. When
// a QApplication runs on the main thread, the close is handled there at any
// moment, usually while the worker sleeps between frames, so by the time the
// worker probes WND_PROP_VISIBLE its own imshow has already brought the
// window back and the close is lost. The watch records the close as it
// happens, on the thread that handles it.
//
// Platforms whose window facility reports a close reliably use an
// implementation that never reports one.

#include <memory>

namespace vantiro::preview {

class CloseWatch {
 public:
  explicit CloseWatch(const char* window_name);
  ~CloseWatch();
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // Starts a new watch for a window about to be created: closes seen
  // earlier are forgotten. Call on the thread that creates the window,
  // before the call that creates it. Never blocks.
  void arm();

  // Whether the user has closed the window since the last arm(). Any thread.
  bool closed() const;

  // Defined by each platform's implementation, and shared with whatever
  // there sees the close.
  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace vantiro::preview
