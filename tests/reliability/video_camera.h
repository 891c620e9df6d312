#pragma once

// A video file played as camera 0, looping at its end, for the reliability
// tests and the test build of the program. A shared CameraWitness sees every
// camera its opener makes, so a test can check the controller's promises
// across many runs: who read the camera and when, whether a read came after
// the release or overlapped it, how many workers were ever alive at once.
// The witness can also inject faults into chosen reads: a failed read, an
// empty image, a read that blocks as V4L2 does on an unplugged camera.

#include "distance/distance.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantiro::test {

enum class CameraFault {
  none,
  fail,   // read() returns false
  empty,  // read() returns true with an empty image
  block,  // read() sleeps for CameraWitness::block_for, then delivers a frame
};

struct CameraWitness {
  // The fault for the read with this index (0-based, counted across
  // cameras). Empty: no faults. Set it before monitoring starts.
  std::function<CameraFault(int index)> faults;
  std::chrono::milliseconds block_for{5000};

  // Snapshots, each taken under the lock.
  int opens() const;
  int releases() const;
  int held() const;       // opened and not yet released
  int most_held() const;  // most cameras held at once, ever
  int reads_begun() const;
  int reads_returned() const;
  int most_concurrent_reads() const;
  bool read_after_release() const;
  bool release_during_read() const;
  // Most worker threads alive at once: a thread counts from its first read
  // until it ends. A thread that read once is never counted again after a
  // newer one has read, so "1" means the workers followed one another.
  int most_workers_alive() const;
  // A worker read after a newer worker had read.
  bool older_worker_read() const;

  // Internal to the camera.
  mutable std::mutex lock;
  std::condition_variable changed;
  int opened = 0;
  int released = 0;
  int held_now = 0;
  int most_held_now = 0;
  int begun = 0;
  int returned = 0;
  int reading_now = 0;
  int most_reading = 0;
  bool late_read = false;
  bool overlap = false;
  int workers_alive = 0;
  int most_alive = 0;
  int newest_worker = 0;
  bool stale_read = false;
};

// Writes `frames` as a Motion-JPEG AVI (OpenCV's own encoder, no codec
// library needed) at `file`. Throws std::runtime_error on failure.
void write_video(const std::filesystem::path& file, const std::vector<cv::Mat>& frames);

// Opens `video` for every start; the camera plays it in a loop. With a
// witness, every camera reports to it and obeys its faults.
distance::CameraOpener looping_video_opener(std::string video,
                                            std::shared_ptr<CameraWitness> witness = nullptr);

}  // namespace vantiro::test
