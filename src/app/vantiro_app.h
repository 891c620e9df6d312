#pragma once

// The tray application: the monitoring controller with its worker thread, and
// the tray icon with its menu. Everything public here runs on the main (tray)
// thread; the worker thread is internal.

#include "app/tray.h"
#include "distance/distance.h"
#include "preview/preview.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::app {

inline constexpr double TICK_INTERVAL_SECONDS = 0.05;
// How long a stop waits for the worker before it completes without it.
inline constexpr double STOP_WAIT_SECONDS = 2.0;

struct WorkerRun;

// The status line's text, shared by the tray and the worker thread. Writers
// replace the whole text; readers get a whole copy, so the menu never shows a
// mix of two values.
class StatusText {
 public:
  explicit StatusText(std::string initial) : _text(std::move(initial)) {}
  void set(std::string text) {
    std::lock_guard guard(_lock);
    _text = std::move(text);
  }
  std::string get() const {
    std::lock_guard guard(_lock);
    return _text;
  }

 private:
  mutable std::mutex _lock;
  std::string _text;
};

// What the worker thread touches. Held by shared pointer so that a worker
// that outlived its stop (and perhaps the application object) still finds
// them alive until it ends.
struct WorkerShared {
  explicit WorkerShared(distance::CameraOpener open_camera,
                        const std::filesystem::path& cascade_path);
  distance::DistanceTracker tracker;
  preview::CameraPreviewWindow preview;
  StatusText status;
};

class VantiroApp {
 public:
  // The real program: camera 0 and OpenCV's stock face detector. Needs the
  // TrayRuntime. Throws std::runtime_error naming the file when the face
  // detector or the icon image cannot be loaded.
  VantiroApp();

  // The same with another camera source and detector file (tests, tools).
  explicit VantiroApp(
      distance::CameraOpener open_camera,
      const std::filesystem::path& cascade_path = distance::default_face_cascade_path());

  ~VantiroApp();
  VantiroApp(const VantiroApp&) = delete;
  VantiroApp& operator=(const VantiroApp&) = delete;

  // True when monitoring runs on return; false when the camera could not be
  // had (the notification has then been shown and nothing changed).
  bool start_monitoring();

  // Any state. Returns after at most STOP_WAIT_SECONDS of waiting for the
  // worker plus its own steps; the main thread's events are served meanwhile.
  void stop_monitoring();

  // Shows the icon and runs the tray loop until Quit.
  void run();

  // Whether a worker that outlived its stop is still running; it never holds
  // up the end of the process, but the process must not tear down what that
  // worker may still call into.
  bool worker_alive() const;

  // A whole copy of the status line's text.
  std::string status_text() const { return _shared->status.get(); }

  // The resource directory joined with `relative`.
  static std::filesystem::path resource_path(const std::string& relative);

  // Menu actions, called on the tray thread.
  void _on_toggle_monitoring();
  void _on_toggle_camera();
  void _on_quit();

  // The menu's entries, top to bottom; the labels are functions of the state.
  std::vector<MenuEntry> _build_menu();

 private:
  std::shared_ptr<WorkerShared> _shared;

 public:
  distance::DistanceTracker& tracker;
  preview::CameraPreviewWindow& preview;
  bool running = false;
  std::optional<int> original_volume;

 private:
  StatusText& _status_text;
  // The worker of the current run; empty when none was started or after a stop.
  std::shared_ptr<WorkerRun> _worker_thread;
  // Each start makes a fresh signal instead of clearing the old one, so a
  // worker that outlived its stop keeps seeing its own signal set.
  std::shared_ptr<std::atomic<bool>> _stop_event;
  // The last worker started, kept after the stop so that the next start can
  // tell whether it has ended.
  std::shared_ptr<WorkerRun> _last_run;

 public:
  std::unique_ptr<TrayIcon> icon;

  // The controller's one way to reach the user (message, title). Bound to the
  // tray icon's balloon by the constructor; a caller may wrap it.
  std::function<void(const std::string& message, const std::string& title)> notify;

 private:
  // A start or stop is in progress. Their waits serve the event loop, and with
  // it signals, session requests and menu calls from D-Bus tray hosts; those
  // are deferred until the start or stop has finished, never run inside it.
  bool _in_transition = false;
  std::vector<std::function<void()>> _deferred;
  // True when `action` was deferred because a start or stop is in progress.
  bool _defer_if_busy(std::function<void()> action);
  void _end_transition();

  // Waits for the run's worker to end, at most STOP_WAIT_SECONDS, serving the
  // main thread's events meanwhile. True when it has ended.
  bool _wait_for_end(const std::shared_ptr<WorkerRun>& run);
  static void _worker_loop(std::shared_ptr<WorkerShared> shared, std::shared_ptr<WorkerRun> run);
};

}  // namespace vantiro::app
