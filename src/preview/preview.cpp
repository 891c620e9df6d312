#include "preview/preview.h"

#include "preview/window_owner.h"

#include <opencv2/highgui.hpp>

namespace vantiro::preview {

void CameraPreviewWindow::_destroy_quietly() {
  try {
    cv::destroyWindow(WINDOW_NAME);
  } catch (const cv::Exception&) {
    // A window that cannot be destroyed is one that is already gone.
  }
}

void CameraPreviewWindow::show() {
  std::lock_guard guard(_lock);
  _visible = true;
}

void CameraPreviewWindow::hide() {
  _carry_out_pending_destroy();
  bool destroy = false;
  {
    std::lock_guard guard(_lock);
    _visible = false;
    destroy = _created;
    // Cleared before the window call, not after: the worker may finish a
    // frame meanwhile, and it must see that no window is wanted any more.
    _created = false;
    if (destroy && destroy_needs_owner_thread() && std::this_thread::get_id() != _owner) {
      _destroy_pending = true;
      destroy = false;
    }
  }
  if (!destroy) return;
  try {
    _destroy_quietly();
  } catch (...) {
    // Not OpenCV's failure: keep the record so that the next hide tries again.
    std::lock_guard guard(_lock);
    _created = true;
    throw;
  }
}

bool CameraPreviewWindow::is_visible() const {
  std::lock_guard guard(_lock);
  return _visible;
}

void CameraPreviewWindow::_carry_out_pending_destroy() {
  {
    std::lock_guard guard(_lock);
    if (!_destroy_pending || std::this_thread::get_id() != _owner) return;
    _destroy_pending = false;
  }
  _destroy_quietly();
}

void CameraPreviewWindow::update_frame(const cv::Mat& bgr_frame) {
  _carry_out_pending_destroy();
  bool first_frame = false;
  {
    std::lock_guard guard(_lock);
    if (!_visible) return;
    // The user closed the window and pump_events has not noticed yet:
    // painting now would bring the window back.
    if (_created && _close_watch.closed()) return;
    first_frame = !_created;
    if (first_frame) {
      _owner = std::this_thread::get_id();
      // A destruction left to an earlier run's worker ended with that
      // worker's windows; it must not take down the new one.
      _destroy_pending = false;
    }
  }

  // The window calls run outside the lock: on Linux they wait for the main
  // thread, and the main thread may itself be waiting to hide.
  if (first_frame) {
    _close_watch.arm();
    // Without GUI_NORMAL the Qt back end adds a toolbar and a status bar;
    // the preview is a plain window the size of the frame.
    cv::namedWindow(WINDOW_NAME, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  }
  try {
    cv::imshow(WINDOW_NAME, bgr_frame);
  } catch (...) {
    // No record of a window is kept after a failed first frame, so the
    // window created for it must not stay behind.
    if (first_frame) _destroy_quietly();
    throw;
  }

  bool hidden_meanwhile = false;
  {
    std::lock_guard guard(_lock);
    hidden_meanwhile = !_visible;
    if (!hidden_meanwhile) _created = true;
  }
  // A hide that overlapped this frame may have found no window to destroy,
  // or destroyed it before this imshow showed it again.
  if (hidden_meanwhile) _destroy_quietly();
}

void CameraPreviewWindow::pump_events() {
  _carry_out_pending_destroy();
  {
    std::lock_guard guard(_lock);
    if (!_created) return;
  }
  // Keys pressed in the preview do nothing.
  (void)cv::waitKey(1);
  double probe = 0;
  try {
    probe = cv::getWindowProperty(WINDOW_NAME, cv::WND_PROP_VISIBLE);
  } catch (const cv::Exception&) {
    probe = 0;
  }
  const bool closed_by_user = _close_watch.closed();

  bool shown_again = false;
  {
    std::lock_guard guard(_lock);
    if (_created && (probe < 1 || closed_by_user)) {
      _visible = false;
      _created = false;
      // The close raced with an imshow already on its way, which showed the
      // window again; it must still leave the screen.
      shown_again = probe >= 1;
    }
  }
  if (shown_again) _destroy_quietly();
}

}  // namespace vantiro::preview
