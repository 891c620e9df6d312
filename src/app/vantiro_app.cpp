#include "app/vantiro_app.h"

#include "app/camera_message.h"
#include "app/tray.h"
#include "common/rounding.h"
#include "platform/executable_dir.h"
#include "volume/volume.h"

#include <chrono>
#include <thread>
#include <utility>

namespace vantiro::app {

namespace {

constexpr const char* APP_NAME = "Vantiro";
constexpr const char* INITIAL_STATUS =
    "Distance and volume will show here once camera access is granted.";
constexpr const char* NOT_RUNNING = "Not running.";

}  // namespace

// One run of the worker thread, shared by the tray thread and that worker.
// `lock` orders the two around the tracker: the worker enters a tick only
// under it with its stop signal clear, and a stop that gave up waiting
// decides under it who releases the camera.
struct WorkerRun {
  std::shared_ptr<std::atomic<bool>> stop;
  std::mutex lock;
  bool in_tick = false;
  bool ended = false;
  // Set by a stop that gave up while this worker was inside a tick, perhaps
  // blocked in the camera read: the worker releases the camera itself once
  // the read returns, and puts the volume back again, since anything it set
  // meanwhile would otherwise win over the stop's restore.
  bool owes_cleanup = false;
  std::optional<int> restore_volume;
  // Wakes a tray-thread wait; called under `lock`, cleared by the waiter.
  std::function<void()> on_end;
};

WorkerShared::WorkerShared(distance::CameraOpener open_camera,
                           const std::filesystem::path& cascade_path)
    : tracker(std::move(open_camera), cascade_path), status(INITIAL_STATUS) {}

VantiroApp::VantiroApp() : VantiroApp(distance::camera_zero()) {}

VantiroApp::VantiroApp(distance::CameraOpener open_camera,
                       const std::filesystem::path& cascade_path)
    : _shared(std::make_shared<WorkerShared>(std::move(open_camera), cascade_path)),
      tracker(_shared->tracker),
      preview(_shared->preview),
      _status_text(_shared->status) {
  const IconImage image(resource_path("app_icon.png"));
  icon = std::make_unique<TrayIcon>(APP_NAME, image, APP_NAME, _build_menu());
  notify = [this](const std::string& message, const std::string& title) {
    icon->notify(message, title);
  };
}

VantiroApp::~VantiroApp() {
  // A test or tool that drops the application mid-run still gets the volume
  // back and the camera released.
  if (running) {
    stop_monitoring();
  }
}

std::filesystem::path VantiroApp::resource_path(const std::string& relative) {
  const auto exe_dir = platform::executable_dir();
  // An installed program keeps its data in <prefix>/share/vantiro; a build
  // tree or an unpacked archive keeps it beside the executable.
  const auto installed = exe_dir.parent_path() / "share" / "vantiro" / relative;
  std::error_code error;
  if (!std::filesystem::exists(exe_dir / relative, error) &&
      std::filesystem::exists(installed, error)) {
    return installed;
  }
  return exe_dir / relative;
}

bool VantiroApp::worker_alive() const {
  if (!_last_run) return false;
  std::lock_guard guard(_last_run->lock);
  return !_last_run->ended;
}

bool VantiroApp::_defer_if_busy(std::function<void()> action) {
  if (!_in_transition) return false;
  _deferred.push_back(std::move(action));
  return true;
}

void VantiroApp::_end_transition() {
  _in_transition = false;
  // Run from the event loop, after the action that made the transition has
  // finished (and refreshed the menu).
  for (auto& action : std::exchange(_deferred, {})) {
    icon->poster()(std::move(action));
  }
}

bool VantiroApp::start_monitoring() {
  if (running || _in_transition) {
    return running;
  }
  _in_transition = true;
  struct EndTransition {
    VantiroApp& app;
    ~EndTransition() { app._end_transition(); }
  } end_transition{*this};
  // A worker that outlived its stop may still be inside the camera read;
  // the camera is not free until it has ended, and two workers never run.
  if (_last_run && !_wait_for_end(_last_run)) {
    notify(camera_failure_message(), APP_NAME);
    return false;
  }
  _last_run.reset();
  if (!tracker.start()) {
    notify(camera_failure_message(), APP_NAME);
    return false;
  }
  try {
    original_volume = volume::get_system_volume();
  } catch (...) {
    original_volume.reset();
  }
  running = true;
  _status_text.set("Starting camera...");
  _stop_event = std::make_shared<std::atomic<bool>>(false);
  auto run = std::make_shared<WorkerRun>();
  run->stop = _stop_event;
  _worker_thread = run;
  _last_run = run;
  // Detached: a worker never holds up the end of the process.
  std::thread(&VantiroApp::_worker_loop, _shared, run).detach();
  return true;
}

void VantiroApp::stop_monitoring() {
  if (_in_transition) {
    return;
  }
  _in_transition = true;
  struct EndTransition {
    VantiroApp& app;
    ~EndTransition() { app._end_transition(); }
  } end_transition{*this};

  running = false;
  if (_stop_event) {
    _stop_event->store(true);
  }
  if (_worker_thread) {
    _wait_for_end(_worker_thread);
    _worker_thread.reset();
  }
  // The last worker, of this run or of one whose stop already gave up
  // waiting, may still be blocked in the camera read: then it releases the
  // camera itself when the read returns, and puts back the volume once more.
  bool worker_releases_camera = false;
  if (_last_run) {
    std::lock_guard guard(_last_run->lock);
    if (!_last_run->ended && (_last_run->in_tick || _last_run->owes_cleanup)) {
      _last_run->owes_cleanup = true;
      _last_run->restore_volume = original_volume;
      worker_releases_camera = true;
    }
  }
  if (!worker_releases_camera) {
    tracker.stop();
  }
  if (preview.is_visible()) {
    preview.hide();
  }
  if (original_volume) {
    try {
      volume::set_system_volume(*original_volume);
    } catch (...) {
      // The stop completes all the same; there is no one to tell.
    }
  }
  _status_text.set(NOT_RUNNING);
}

bool VantiroApp::_wait_for_end(const std::shared_ptr<WorkerRun>& run) {
  {
    std::lock_guard guard(run->lock);
    if (run->ended) {
      return true;
    }
    run->on_end = icon->waker();
  }
  // The worker's window calls are carried out on this thread by OpenCV's Qt
  // back end, so the wait must keep serving events: a plain join deadlocks.
  const bool ended = icon->wait_serving_events(
      std::chrono::milliseconds(static_cast<int>(STOP_WAIT_SECONDS * 1000)), [&run] {
        std::lock_guard guard(run->lock);
        return run->ended;
      });
  std::lock_guard guard(run->lock);
  run->on_end = nullptr;
  return ended || run->ended;
}

namespace {

// One readout handled: preview, volume and status.
void handle_tick(WorkerShared& shared, const WorkerRun& run) {
  auto readout = shared.tracker.read();
  if (!readout) {
    return;
  }
  // A stop may have come while the read blocked; from then on the stop owns
  // the preview, the volume and the status line.
  if (run.stop->load()) {
    return;
  }
  if (shared.preview.is_visible()) {
    shared.preview.update_frame(readout->frame);
    shared.preview.pump_events();
  } else {
    // Where only this thread may destroy its window, a hide from the tray
    // is carried out here; otherwise this makes no window call.
    shared.preview.pump_events();
  }
  if (!readout->face_found) {
    shared.status.set("No one detected in frame.");
    return;
  }
  const int pct = round_half_even(readout->level * 100.0);
  try {
    volume::set_system_volume(pct);
    const std::string distance_text =
        readout->distance_cm ? std::to_string(*readout->distance_cm) + " cm" : "...";
    shared.status.set("distance ~" + distance_text + " | volume " + std::to_string(pct) + "%");
  } catch (...) {
    shared.status.set("Couldn't set system volume.");
  }
}

}  // namespace

void VantiroApp::_worker_loop(std::shared_ptr<WorkerShared> shared,
                              std::shared_ptr<WorkerRun> run) {
  const auto pause = std::chrono::duration<double>(TICK_INTERVAL_SECONDS);
  bool hide_preview = true;
  try {
    for (;;) {
      {
        std::lock_guard guard(run->lock);
        if (run->stop->load() || run->owes_cleanup) {
          break;
        }
        run->in_tick = true;
      }
      handle_tick(*shared, *run);
      {
        std::lock_guard guard(run->lock);
        run->in_tick = false;
        if (run->owes_cleanup) {
          break;
        }
      }
      std::this_thread::sleep_for(pause);
    }
  } catch (...) {
    // An error from the read or the preview ends this worker alone, without
    // the final hide; the next stop proceeds as usual.
    hide_preview = false;
    std::lock_guard guard(run->lock);
    run->in_tick = false;
  }

  std::unique_lock guard(run->lock);
  const bool owes_cleanup = run->owes_cleanup;
  const auto restore_volume = run->restore_volume;
  guard.unlock();
  if (owes_cleanup) {
    shared->tracker.stop();
    if (restore_volume) {
      try {
        volume::set_system_volume(*restore_volume);
      } catch (...) {
        // As at a stop: nothing to tell anyone.
      }
    }
    shared->status.set(NOT_RUNNING);
  }
  if (hide_preview) {
    try {
      shared->preview.hide();
    } catch (...) {
      // The stop hides the preview again if it is still wanted.
    }
  }
  guard.lock();
  run->ended = true;
  if (run->on_end) {
    run->on_end();
  }
}

std::vector<MenuEntry> VantiroApp::_build_menu() {
  return {
      MenuEntry{[this] { return running ? "Stop Monitoring" : "Start Monitoring"; }, true,
                [this] { _on_toggle_monitoring(); }},
      MenuEntry{
          [this] { return preview.is_visible() ? "Hide Camera Preview" : "Show Camera Preview"; },
          true, [this] { _on_toggle_camera(); }},
      MenuEntry::make_separator(),
      MenuEntry{[this] { return status_text(); }, false, {}},
      MenuEntry::make_separator(),
      MenuEntry{[] { return std::string("Quit"); }, true, [this] { _on_quit(); }},
  };
}

void VantiroApp::_on_toggle_monitoring() {
  if (_defer_if_busy([this] { _on_toggle_monitoring(); })) return;
  if (running) {
    stop_monitoring();
  } else {
    start_monitoring();
  }
  icon->refresh_menu();
}

void VantiroApp::_on_toggle_camera() {
  if (_defer_if_busy([this] { _on_toggle_camera(); })) return;
  if (!running && !start_monitoring()) {
    icon->refresh_menu();
    return;
  }
  if (preview.is_visible()) {
    preview.hide();
  } else {
    preview.show();
  }
  icon->refresh_menu();
}

void VantiroApp::_on_quit() {
  if (_defer_if_busy([this] { _on_quit(); })) return;
  stop_monitoring();
  icon->end_loop();
}

void VantiroApp::run() {
  // The end of the desktop session gets the same stop as Quit, so the
  // user's volume is put back before the session manager ends the process.
  icon->on_session_end([this] { stop_monitoring(); });
  icon->show();
  icon->run_loop();
}

}  // namespace vantiro::app
