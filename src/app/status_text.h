#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vantiro::app {

// The status line's text, shared by the tray and the worker thread. Writers
// replace the whole text; readers get a whole copy, so the menu never shows a
// mix of two values.
//
// While monitoring runs it also keeps the time of the camera's last picture:
// once that is `silence` old, readers get `silent_text` whatever the worker
// last wrote, since the worker itself may be held in one camera read for a
// while (distance::CAMERA_READ_TIMEOUT_SECONDS on V4L2). The first reader to see the
// silence, the worker or the tray, runs `on_silence`, once per silence.
class StatusText {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StatusText(std::string initial) : _text(std::move(initial)) {}
  void set(std::string text) {
    std::lock_guard guard(_lock);
    _text = std::move(text);
  }
  std::string get() const {
    std::string text;
    std::function<void()> tell;
    _read(text, tell);
    if (tell) tell();
    return text;
  }
  // From now on, until stop_watching, the clock runs from now.
  void watch_pictures(std::string silent_text, Clock::duration silence,
                      std::function<void()> on_silence) {
    std::lock_guard guard(_lock);
    _silent_text = std::move(silent_text);
    _silence = silence;
    _on_silence = std::move(on_silence);
    _last_picture = Clock::now();
    _told = false;
  }
  // True when this picture ends a silence that was told.
  bool picture_arrived() {
    std::lock_guard guard(_lock);
    _last_picture = Clock::now();
    return std::exchange(_told, false);
  }
  void stop_watching() {
    std::lock_guard guard(_lock);
    _silent_text.reset();
    _told = false;
  }

 private:
  // The text to show, and `on_silence` when that is the silent text shown
  // for the first time.
  void _read(std::string& text, std::function<void()>& tell) const {
    std::lock_guard guard(_lock);
    if (_silent_text && Clock::now() - _last_picture >= _silence) {
      text = *_silent_text;
      if (!std::exchange(_told, true)) tell = _on_silence;
      return;
    }
    text = _text;
  }

  mutable std::mutex _lock;
  std::string _text;
  std::optional<std::string> _silent_text;
  Clock::duration _silence{};
  std::function<void()> _on_silence;
  Clock::time_point _last_picture;
  mutable bool _told = false;
};

}  // namespace vantiro::app
