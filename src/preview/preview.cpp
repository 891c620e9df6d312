#include "preview/preview.h"

#include "preview/window_icon.h"
#include "preview/window_owner.h"

#include <opencv2/highgui.hpp>

namespace vantiro::preview {

void destroy_only_on_owner_thread(CameraPreviewWindow& preview) {
  std::lock_guard guard(preview._lock);
  preview._destroy_needs_owner = true;
}

CameraPreviewWindow::CameraPreviewWindow() : _destroy_needs_owner(destroy_needs_owner_thread()) {}

void CameraPreviewWindow::_destroy_quietly() {
  try {
    cv::destroyWindow(WINDOW_NAME);
  } catch (const cv::Exception&) {
    // A window that cannot be destroyed is one that is already gone.
  }
}

WindowCall CameraPreviewWindow::_step(Event event, bool user_closed, bool probe_open) {
  std::lock_guard guard(_lock);
  const bool own_thread = !_destroy_needs_owner || std::this_thread::get_id() == _owner;
  const Step step = next_step({_visible, _window}, {event, own_thread, user_closed, probe_open});
  _visible = step.next.visible;
  _window = step.next.window;
  if (step.call == WindowCall::create) _owner = std::this_thread::get_id();
  return step.call;
}

void CameraPreviewWindow::show() { (void)_step(Event::show); }

void CameraPreviewWindow::hide() {
  if (_step(Event::hide) != WindowCall::destroy) return;
  try {
    _destroy_quietly();
  } catch (...) {
    (void)_step(Event::destroy_failed);
    throw;
  }
}

bool CameraPreviewWindow::is_visible() const {
  std::lock_guard guard(_lock);
  return _visible;
}

// The window calls below run outside the lock: on Linux they wait for the
// main thread, and the main thread may itself be waiting to hide.

void CameraPreviewWindow::update_frame(const cv::Mat& bgr_frame) {
  const WindowCall call = _step(Event::frame, _close_watch.closed());
  if (call == WindowCall::destroy) _destroy_quietly();
  if (call != WindowCall::create && call != WindowCall::paint) return;
  try {
    if (call == WindowCall::create) {
      _close_watch.arm();
      // Without GUI_NORMAL the Qt back end adds a toolbar and a status bar;
      // the preview is a plain window the size of the frame.
      cv::namedWindow(WINDOW_NAME, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
      show_program_icon(WINDOW_NAME);
    }
    cv::imshow(WINDOW_NAME, bgr_frame);
  } catch (...) {
    if (_step(Event::failed) == WindowCall::destroy) _destroy_quietly();
    throw;
  }
  if (_step(Event::shown) == WindowCall::destroy) _destroy_quietly();
}

void CameraPreviewWindow::pump_events() {
  const WindowCall call = _step(Event::pump);
  if (call == WindowCall::destroy) _destroy_quietly();
  if (call != WindowCall::pump) return;
  try {
    // Keys pressed in the preview do nothing.
    (void)cv::waitKey(1);
  } catch (...) {
    if (_step(Event::failed) == WindowCall::destroy) _destroy_quietly();
    throw;
  }
  double probe = 0;
  try {
    probe = cv::getWindowProperty(WINDOW_NAME, cv::WND_PROP_VISIBLE);
  } catch (const cv::Exception&) {
    probe = 0;
  }
  if (_step(Event::pumped, _close_watch.closed(), probe >= 1) == WindowCall::destroy) {
    _destroy_quietly();
  }
}

void CameraPreviewWindow::service() {
  if (_step(Event::service) == WindowCall::destroy) _destroy_quietly();
}

}  // namespace vantiro::preview
