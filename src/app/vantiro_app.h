#pragma once

// The tray application: the monitoring controller with its worker thread, and
// the tray icon with its menu. Everything public here runs on the main (tray)
// thread; the worker thread is internal.

#include "app/monitor_run.h"
#include "app/status_text.h"
#include "app/volume_keeper.h"
#include "app/worker_shared.h"
#include "distance/distance.h"
#include "preview/preview.h"
#include "tray/tray.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantiro::app {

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
  // had (the notification has then been shown and nothing changed), or when
  // a stop came while this start waited for an earlier worker to end. That
  // wait, for a worker that outlived its stop and may still hold the camera,
  // serves the main thread's events and lasts CAMERA_RELEASE_WAIT_SECONDS
  // at most.
  bool start_monitoring();

  // Any state. The status line, the menu and the volume say "stopped"
  // first; then it waits at most STOP_WAIT_SECONDS for the worker, serving
  // the main thread's events, and afterwards puts back only over our own
  // last write, so that a level the user sets during that wait stays.
  // Called during another start or stop (from the events that one serves),
  // it acts at once, without a wait of its own.
  void stop_monitoring();

  // Shows the icon and runs the tray loop until Quit.
  void run();

  // The same as choosing Quit: stops monitoring, then ends the tray loop.
  // For the program's quit signals; deferred while a start or stop runs.
  void quit();

  // Waits at most `limit` for a restore that the sound server has not taken
  // yet (a stop retries it in the background), blocking the tray thread.
  // For the program's end: Quit, the quit signals and the session's end.
  // True when nothing is left to put back.
  bool wait_for_restore(std::chrono::milliseconds limit = QUIT_RESTORE_WAIT);

  // Whether a stop's restore is still waiting for the sound server.
  bool restore_pending() const;

  // When Quit was first chosen (from the menu or by a quit signal); empty
  // until then. The program's end counts its bounds from this moment, so
  // that the stop Quit makes first is inside them.
  std::optional<std::chrono::steady_clock::time_point> quit_chosen_at() const {
    return _quit_chosen_at;
  }

  // For the program's end, after the tray loop: takes the icon out of the
  // tray while the process still finishes a restore. Nothing may use the
  // icon afterwards; notify does nothing.
  void remove_icon();

  // For a process that is about to end without its tray loop's end (the
  // display has gone): stops the worker's sets, puts the volume back and
  // waits for it like Quit does, without a window or tray call. Any thread;
  // the application is of no further use afterwards.
  void restore_before_sudden_end();

  // Whether a worker that outlived its stop is still running; it never holds
  // up the end of the process, but the process must not tear down what that
  // worker may still call into.
  bool worker_alive() const;

  // A whole copy of the status line's text.
  std::string status_text() const { return _status_text.get(); }

  // The data file `relative`, where the program looks for it
  // (platform/data_dirs.h).
  static std::filesystem::path resource_path(const std::string& relative);

  distance::DistanceTracker& tracker;
  preview::CameraPreviewWindow& preview;
  bool running = false;
  // The whole percent the first device of the current or last run had when
  // it started (a restore still pending when it started included).
  std::optional<int> original_volume;
  std::unique_ptr<tray::TrayIcon> icon;

  // The controller's one way to reach the user (message, title). Bound to the
  // tray icon's balloon by the constructor; a caller may wrap it.
  std::function<void(const std::string& message, const std::string& title)> notify;

 private:
  explicit VantiroApp(std::shared_ptr<WorkerShared> shared);

  // The tracker, the preview and the status text, kept alive for a worker
  // that outlives its stop.
  std::shared_ptr<WorkerShared> _shared;
  StatusText& _status_text;
  // The worker of the current run; empty when none was started or after a stop.
  std::shared_ptr<MonitorRun> _worker_thread;
  // Each start makes a fresh signal instead of clearing the old one, so a
  // worker that outlived its stop keeps seeing its own signal set.
  std::shared_ptr<std::atomic<bool>> _stop_event;
  // The last worker started, kept after its stop so that the next start can
  // tell whether it has ended.
  std::shared_ptr<MonitorRun> _last_run;
  // Counts stops, so that a start can tell that one came during its wait.
  unsigned long _stops = 0;
  std::optional<std::chrono::steady_clock::time_point> _quit_chosen_at;
  TransitionGuard _transitions;
  // Every device the current or last run touched, with its own level.
  std::shared_ptr<RunLevels> _levels =
      std::make_shared<RunLevels>(std::vector<volume::DeviceLevel>{});
  // Puts them back, and keeps trying while the sound server does not answer.
  std::shared_ptr<VolumeKeeper> _keeper = VolumeKeeper::make();
  // What a sudden end needs of the run in progress. The toolkit may report
  // a lost display on a thread of its own, so this is kept apart from the
  // tray thread's state, under its own lock.
  struct CurrentRun {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<MonitorRun> run;
    std::shared_ptr<RunLevels> levels;
  };
  std::mutex _current_lock;
  CurrentRun _current;  // guarded by _current_lock; empty while not monitoring

  static void _worker_loop(const std::shared_ptr<WorkerShared>& shared, RunLevels& levels,
                           VolumeKeeper& keeper, MonitorRun& run);
  // The tray thread's answer to a worker that an error ended.
  void _on_worker_failed(const std::shared_ptr<MonitorRun>& run);

  // The menu's entries, top to bottom; the labels are functions of the state.
  std::vector<tray::MenuEntry> _build_menu();
  // Menu actions, called on the tray thread.
  void _on_toggle_monitoring();
  void _on_toggle_camera();
  void _on_quit();
};

}  // namespace vantiro::app
