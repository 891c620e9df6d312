#pragma once

// Cameras for the controller tests. One CameraScript is shared by every
// camera its opener makes: it says what they deliver and, being their
// witness, sees the whole history across starts.

#include "camera/camera_witness.h"
#include "distance/distance.h"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vantiro::test {

struct CameraScript : CameraWitness {
  // Frames delivered in order across all cameras; an empty Mat is a failed
  // read. Past the end: the last frame again if `repeat_last`, else failed
  // reads, as from an unplugged camera. Change them only while no camera
  // reads.
  std::vector<cv::Mat> frames;
  bool repeat_last = false;
  // The read with this index (0-based, counted across cameras) blocks until
  // open_gate().
  std::optional<int> block_at;
  // Cameras refuse to open.
  bool fail_open = false;
  // The read with this index throws cv::Exception.
  std::optional<int> throw_at;

  void open_gate();
  // Internal to FakeCamera: blocks until open_gate() (or the hang guard).
  void wait_for_gate();

  // A camera unplugged: every camera opened so far delivers nothing from now
  // on, and opens fail until plug_in(); a camera opened after that works.
  void unplug();
  void plug_in();
  // Every call of the opener, a refused one included, with its capture API.
  struct OpenAttempt {
    std::chrono::steady_clock::time_point at;
    int api_preference;
  };
  std::vector<OpenAttempt> open_attempts() const;

  // Internal to the opener and FakeCamera.
  bool note_open_attempt(int api_preference);
  int unplugs() const;

 private:
  std::mutex _gate_lock;
  std::condition_variable _gate_changed;
  bool _gate_open = false;
  mutable std::mutex _plug_lock;
  bool _unplugged = false;
  int _unplugs = 0;
  std::vector<OpenAttempt> _attempts;
};

// An opener for DistanceTracker that makes FakeCameras driven by `script`.
distance::CameraOpener fake_camera_opener(std::shared_ptr<CameraScript> script);

}  // namespace vantiro::test
