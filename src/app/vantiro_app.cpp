#include "app/vantiro_app.h"

#include "app/finishing_restore.h"
#include "app/texts.h"
#include "app/worker_tick.h"
#include "platform/data_dirs.h"
#include "tray/camera_message.h"
#include "tray/tray.h"
#include "volume/volume.h"

#include <chrono>
#include <iostream>
#include <thread>
#include <utility>

namespace vantiro::app {

WorkerShared::WorkerShared(distance::CameraOpener open_camera,
                           const std::filesystem::path& cascade_path)
    : tracker(std::move(open_camera), cascade_path), status(INITIAL_STATUS) {}

VantiroApp::VantiroApp() : VantiroApp(distance::camera_zero()) {}

VantiroApp::VantiroApp(distance::CameraOpener open_camera,
                       const std::filesystem::path& cascade_path)
    : VantiroApp(std::make_shared<WorkerShared>(std::move(open_camera), cascade_path)) {}

VantiroApp::VantiroApp(std::shared_ptr<WorkerShared> shared)
    : tracker(shared->tracker),
      preview(shared->preview),
      _shared(std::move(shared)),
      _status_text(_shared->status) {
  const tray::IconImage image(resource_path("app_icon.png"));
  icon = std::make_unique<tray::TrayIcon>(APP_NAME, image, APP_NAME, _build_menu());
  icon->set_hover_detail([this] { return status_text(); });
  notify = [this](const std::string& message, const std::string& title) {
    icon->notify(message, title);
  };
  _transitions = TransitionGuard(icon->poster());
}

VantiroApp::~VantiroApp() {
  // A test or tool that drops the application mid-run still gets the volume
  // back and the camera released.
  if (running) {
    stop_monitoring();
  }
}

std::filesystem::path VantiroApp::resource_path(const std::string& relative) {
  return platform::data_file(relative);
}

bool VantiroApp::worker_alive() const { return _last_run && !_last_run->ended(); }

bool VantiroApp::start_monitoring() {
  if (running) {
    return true;
  }
  // A start never runs inside another start or stop: the camera may be
  // about to be released there.
  if (_transitions.busy()) {
    return false;
  }
  const auto transition = _transitions.begin();
  // A worker that outlived its stop may still be inside the camera read;
  // the camera is not free until it has ended, and two workers never run.
  // The read is bounded, so the wait covers it: the user hears of the camera
  // only when it is not the program's own last run that holds it.
  if (_last_run) {
    const auto stops = _stops;
    const bool ended = _last_run->wait_for_end(*icon, CAMERA_RELEASE_WAIT_SECONDS);
    if (_stops != stops) {
      // Stopped while waiting: the stop has the last word.
      return false;
    }
    if (!ended) {
      notify(tray::camera_failure_message(), APP_NAME);
      return false;
    }
  }
  _last_run.reset();
  if (!tracker.start()) {
    notify(tray::camera_failure_message(), APP_NAME);
    return false;
  }
  // A restore the sound server has not taken yet holds the user's levels;
  // the devices still have what the last run set.
  auto levels = _keeper->take_pending();
  // While a copy that quit is still putting its levels back, the device
  // holds that copy's level; the first set after it is done reads the
  // user's.
  if (levels.empty() && !FinishingRestore::another_copy_finishing()) {
    try {
      levels.push_back(volume::read_system_level());
    } catch (const volume::VolumeError&) {
      // The first set records the device's level all the same.
    }
  }
  if (levels.empty()) {
    original_volume.reset();
  } else {
    original_volume = levels.front().percent;
  }
  _levels = std::make_shared<RunLevels>(std::move(levels));
  running = true;
  _status_text.set(STARTING_CAMERA);
  // For a user who started the program from a terminal: once when the
  // camera goes, not at every attempt to open it again.
  _status_text.watch_pictures(NO_PICTURE, NO_PICTURE_SECONDS, [] {
    std::cerr << "The camera sends no picture; trying to open it again every "
              << REOPEN_INTERVAL_SECONDS.count() << " s.\n";
  });
  // The status line changes by itself from now on; tray hosts that read the
  // menu on their own must see it current.
  icon->keep_labels_current(true);
  _stop_event = std::make_shared<std::atomic<bool>>(false);
  // The tray thread learns of a worker ended by an error through a posted
  // call; it never waits for one.
  auto run = MonitorRun::launch(
      _stop_event,
      [shared = _shared, levels = _levels, keeper = _keeper](MonitorRun& self) {
        _worker_loop(shared, *levels, *keeper, self);
      },
      [this, post = icon->poster()](const std::shared_ptr<MonitorRun>& failed) {
        post([this, failed] { _on_worker_failed(failed); });
      });
  _worker_thread = run;
  _last_run = run;
  {
    std::lock_guard guard(_current_lock);
    _current = {_stop_event, run, _levels};
  }
  return true;
}

void VantiroApp::stop_monitoring() {
  // Inside another start or stop (the session's end can arrive among the
  // events that its wait serves) the stop acts at once, without a wait of
  // its own: deferred, it could be lost with the process, and a start in
  // progress must not win over it.
  const bool nested = _transitions.busy();
  const auto transition = _transitions.begin();
  ++_stops;

  running = false;
  if (_stop_event) {
    _stop_event->store(true);
  }
  // The user sees the stop and has the level back before any wait for the
  // worker: a worker stuck in the camera read sets nothing once it returns,
  // and a level the user sets from now on is the user's.
  _status_text.stop_watching();
  _status_text.set(NOT_RUNNING);
  icon->refresh_menu();
  // Whatever the server does not take now is retried in the background; the
  // stop completes all the same.
  _keeper->put_back(_levels->all());
  if (const auto run = std::exchange(_worker_thread, nullptr); run && !nested) {
    run->wait_for_end(*icon, STOP_WAIT_SECONDS);
  }
  // The last worker, of this run or of one whose stop already gave up
  // waiting, may still be blocked in the camera read: then it releases the
  // camera itself when the read returns, and puts back the levels once more.
  if (!_last_run || !_last_run->hand_over_cleanup()) {
    tracker.stop();
  }
  if (preview.is_visible()) {
    preview.hide();
  }
  // A set of the worker's that was in flight when the stop came may have
  // landed after the put-back above (and may have been the run's first, so
  // that its device was recorded only now): that one is undone, a level the
  // user set meanwhile is not.
  _keeper->put_back_over_our_own(_levels->all());
  {
    std::lock_guard guard(_current_lock);
    _current = {};
  }
  // That tick may have written its own line too.
  _status_text.set(NOT_RUNNING);
  icon->keep_labels_current(false);
}

bool VantiroApp::wait_for_restore(std::chrono::milliseconds limit) {
  return _keeper->wait_until_restored(limit);
}

bool VantiroApp::restore_pending() const { return _keeper->pending(); }

void VantiroApp::remove_icon() {
  notify = [](const std::string&, const std::string&) {};
  icon->withdraw();
  icon.reset();
}

void VantiroApp::restore_before_sudden_end() {
  CurrentRun current;
  {
    std::lock_guard guard(_current_lock);
    current = std::exchange(_current, {});
  }
  if (current.run) {
    current.stop->store(true);
    // A set of the worker's that lands after the restore would win: wait,
    // boundedly and without serving events, until it has left its tick. A
    // worker blocked in the camera read takes the cleanup over instead.
    const auto give_up_at = Clock::now() + STOP_WAIT_SECONDS;
    while (!current.run->ended() && current.run->hand_over_cleanup() && Clock::now() < give_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _keeper->put_back(current.levels->all());
  }
  _keeper->wait_until_restored(QUIT_RESTORE_WAIT);
}

void VantiroApp::_on_worker_failed(const std::shared_ptr<MonitorRun>& run) {
  if (_transitions.defer_if_busy([this, run] { _on_worker_failed(run); })) return;
  // A stop has already dealt with this run.
  if (run != _worker_thread) return;
  stop_monitoring();
  _status_text.set(STOPPED_BY_ERROR);
  notify(STOPPED_BY_ERROR, APP_NAME);
  icon->refresh_menu();
}

void VantiroApp::_worker_loop(const std::shared_ptr<WorkerShared>& shared, RunLevels& levels,
                              VolumeKeeper& keeper, MonitorRun& run) {
  PictureClock clock;
  try {
    while (run.enter_tick()) {
      handle_tick(*shared, levels, run, clock);
      if (!run.leave_tick()) {
        break;
      }
      std::this_thread::sleep_for(TICK_INTERVAL_SECONDS);
    }
  } catch (...) {
    // An error from the read or the preview ends this worker without the
    // final hide; the tray thread is told, and stops monitoring. The tick is
    // left in the same step as the look for a hand-over: a stop from then
    // on releases the camera itself.
    clean_up_after_late_stop(*shared, levels, keeper, run.leave_tick_on_error());
    throw;
  }
  clean_up_after_late_stop(*shared, levels, keeper, run.handed_over_cleanup());
  shared->preview.hide();
}

std::vector<tray::MenuEntry> VantiroApp::_build_menu() {
  return {
      tray::MenuEntry{[this] { return running ? "Stop Monitoring" : "Start Monitoring"; }, true,
                      [this] { _on_toggle_monitoring(); }},
      tray::MenuEntry{
          [this] { return preview.is_visible() ? "Hide Camera Preview" : "Show Camera Preview"; },
          true, [this] { _on_toggle_camera(); }},
      tray::MenuEntry::make_separator(),
      tray::MenuEntry{[this] { return status_text(); }, false, {}},
      tray::MenuEntry::make_separator(),
      tray::MenuEntry{[] { return std::string("Quit"); }, true, [this] { _on_quit(); }},
  };
}

void VantiroApp::_on_toggle_monitoring() {
  if (_transitions.defer_if_busy([this] { _on_toggle_monitoring(); })) return;
  if (running) {
    stop_monitoring();
  } else {
    start_monitoring();
  }
  icon->refresh_menu();
}

void VantiroApp::_on_toggle_camera() {
  if (_transitions.defer_if_busy([this] { _on_toggle_camera(); })) return;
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
  // The first choice counts, also one deferred behind a start or stop.
  if (!_quit_chosen_at) _quit_chosen_at = std::chrono::steady_clock::now();
  if (_transitions.defer_if_busy([this] { _on_quit(); })) return;
  stop_monitoring();
  icon->end_loop();
}

void VantiroApp::quit() { _on_quit(); }

void VantiroApp::run() {
  // The end of the desktop session gets the same stop as Quit, so the
  // user's volume is put back before the session manager ends the process.
  icon->on_session_end([this] {
    stop_monitoring();
    wait_for_restore();
  });
  icon->show();
  icon->run_loop();
}

}  // namespace vantiro::app
