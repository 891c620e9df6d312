#pragma once

// What the controller (vantiro_app) and the worker's tick (worker_tick) both
// need: the run's timing bounds and what the worker thread touches. Included
// by both, so that neither includes the other's header for it.

#include "app/status_text.h"
#include "distance/distance.h"
#include "preview/preview.h"

#include <chrono>
#include <filesystem>

namespace vantiro::app {

inline constexpr std::chrono::milliseconds TICK_INTERVAL_SECONDS{50};
// How long a stop waits for the worker before it completes without it.
inline constexpr std::chrono::seconds STOP_WAIT_SECONDS{2};
// How long a start waits for the last run's worker to let go of the camera
// before it tells the user the camera cannot be had: one camera read, which
// the tracker bounds, and the rest of its tick, with room for a loaded
// machine.
inline constexpr std::chrono::seconds CAMERA_RELEASE_WAIT_SECONDS =
    distance::CAMERA_READ_TIMEOUT_SECONDS + std::chrono::seconds{3};
// A camera that has delivered no picture for this long counts as gone (a
// short glitch changes nothing); counted in time, since one read may itself
// block for seconds.
inline constexpr std::chrono::seconds NO_PICTURE_SECONDS{3};
// While the camera counts as gone, the worker opens it afresh at most this
// often, so that one plugged back in resumes monitoring by itself.
inline constexpr std::chrono::seconds REOPEN_INTERVAL_SECONDS{2};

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
