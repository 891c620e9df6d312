#pragma once

// The one witness of the tests' fake cameras (the scripted ones of the
// controller tests, the looping videos of the reliability tests). One
// witness is shared by every camera its opener makes, so a test sees the
// whole history across starts and can check the controller's promises: who
// read the camera and when, whether a read came after the release or
// overlapped it, how many cameras were held and how many workers were
// alive at once.
//
// Cameras report through the calls in the second group; tests read the
// snapshots. Thread-safe.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace vantiro::test {

class CameraWitness : public std::enable_shared_from_this<CameraWitness> {
 public:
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
  // newer one has read, so "1" means the workers followed one another. Only
  // cameras that call note_worker() count.
  int most_workers_alive() const;
  // A worker read after a newer worker had read.
  bool older_worker_read() const;

  // A camera was opened; the number it reports under from now on.
  int opened();
  // A read begins on `camera`: its index, counted across all cameras, or
  // nothing (and a read after release on record) when that camera has been
  // released; the camera then fails the read.
  std::optional<int> read_begins(int camera);
  // A read that began has returned (or is about to throw).
  void read_returns();
  // `camera` was released; only its first release counts.
  void released(int camera);
  // The calling thread is a monitoring worker, from now until it ends.
  // Needs the witness to be owned by a shared_ptr.
  void note_worker();

 private:
  friend struct WorkerMark;
  mutable std::mutex _lock;
  std::condition_variable _changed;
  int _opened = 0;
  int _released = 0;
  std::set<int> _released_cameras;
  int _most_held = 0;
  int _begun = 0;
  int _returned = 0;
  int _reading_now = 0;
  int _most_reading = 0;
  bool _late_read = false;
  bool _overlap = false;
  int _workers_alive = 0;
  int _most_alive = 0;
  int _newest_worker = 0;
  bool _stale_read = false;
};

}  // namespace vantiro::test
