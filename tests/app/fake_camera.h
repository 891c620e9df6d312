#pragma once

// Cameras for the controller tests. One CameraScript is shared by every
// camera its opener makes, so a test sees the whole history across starts:
// which frames were read, whether a read overlapped a release, whether two
// reads ever ran at once.

#include "distance/distance.h"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vantiro::test {

struct CameraScript {
  // Frames delivered in order across all cameras; an empty Mat is a failed
  // read. Past the end: the last frame again if `repeat_last`, else failed
  // reads, as from an unplugged camera.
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

  int opens() const;
  int reads_begun() const;
  int reads_returned() const;
  int releases() const;
  bool read_after_release() const;
  bool release_during_read() const;
  int most_concurrent_reads() const;

  // Internal to FakeCamera.
  mutable std::mutex lock;
  std::condition_variable changed;
  bool gate_open = false;
  int opened = 0;
  int begun = 0;
  int returned = 0;
  int released = 0;
  int reading_now = 0;
  int most_reading = 0;
  bool late_read = false;
  bool overlap = false;
  bool unplugged = false;
  int unplugs = 0;
  std::vector<OpenAttempt> attempts;
};

// An opener for DistanceTracker that makes FakeCameras driven by `script`.
distance::CameraOpener fake_camera_opener(std::shared_ptr<CameraScript> script);

}  // namespace vantiro::test
