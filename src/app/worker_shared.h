#pragma once

// What the controller (vantiro_app) and the worker's tick (worker_tick) both
// need: the run's timing bounds and what the worker thread touches. Included
// by both, so that neither includes the other's header for it.

#include "app/status_text.h"
#include "distance/distance.h"
#include "preview/preview.h"

#include <filesystem>

namespace vantiro::app {

inline constexpr double TICK_INTERVAL_SECONDS = 0.05;
// How long a stop waits for the worker before it completes without it.
inline constexpr double STOP_WAIT_SECONDS = 2.0;
// How long a start waits for the last run's worker to let go of the camera
// before it tells the user the camera cannot be had: one camera read, which
// the tracker bounds, and the rest of its tick, with room for a loaded
// machine.
inline constexpr double CAMERA_RELEASE_WAIT_SECONDS = distance::CAMERA_READ_TIMEOUT_SECONDS + 3.0;
// A camera that has delivered no picture for this long counts as gone (a
// short glitch changes nothing); counted in time, since one read may itself
// block for seconds.
inline constexpr double NO_PICTURE_SECONDS = 3.0;
// While the camera counts as gone, the worker opens it afresh at most this
// often, so that one plugged back in resumes monitoring by itself.
inline constexpr double REOPEN_INTERVAL_SECONDS = 2.0;

// What the worker thread touches. Held by shared pointer so that a worker
// that outlived its stop (and perhaps the application object) still finds
// them alive until it ends.
struct WorkerShared {
  WorkerShared(distance::CameraOpener open_camera, const std::filesystem::path& cascade_path);
  distance::DistanceTracker tracker;
  preview::CameraPreviewWindow preview;
  StatusText status;
};

}  // namespace vantiro::app
