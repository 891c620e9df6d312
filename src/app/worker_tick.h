#pragma once

// One tick of the monitoring worker: the camera's readout turned into the
// preview, the volume and the status line; and what a stop that gave up
// waiting leaves to the worker. For vantiro_app.cpp alone, which runs them
// from VantiroApp::_worker_loop, and for the controller's tests.

#include "app/monitor_run.h"
#include "app/volume_keeper.h"
#include "app/worker_shared.h"

#include <chrono>

namespace vantiro::app {

using Clock = std::chrono::steady_clock;

// The worker's view of the camera's pictures over time.
struct PictureClock {
  Clock::time_point last_picture = Clock::now();
  // A plain pair, not an optional: GCC's -O2 takes an optional time here for
  // one that may be read uninitialised.
  bool reopened = false;
  Clock::time_point last_reopen{};
  bool reported = false;
};

// What a stop that gave up waiting left to this worker.
void clean_up_after_late_stop(WorkerShared& shared, const RunLevels& levels, VolumeKeeper& keeper,
                              bool handed_over);

// One tick's readout handled: preview, volume and status.
void handle_tick(WorkerShared& shared, RunLevels& levels, const MonitorRun& run,
                 PictureClock& clock);

}  // namespace vantiro::app
