#pragma once

// One copy of the program per desktop session: two copies would fight over
// the volume, and the one that quits last would put back the other's level.
// The first copy holds a lock that ends with its process; a later copy finds
// it taken, asks the first to tell the user, and ends. Another user or
// another session holds a lock of its own. One implementation per platform.

#include "tray/tray.h"

#include <functional>
#include <memory>

namespace vantiro::program {

class SingleInstance {
 public:
  // Tries to take this session's lock; needs no toolkit. Never throws: a
  // lock that cannot be had for another reason than a running first copy
  // lets this copy run.
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // This copy holds the lock.
  bool first() const;

  // Another copy holds it: asks that copy to tell the user that it runs.
  // Returns once the first copy has taken the request or after a short
  // bound; whether it did.
  bool tell_first();

  // This copy holds the lock: from now on each later copy's request runs
  // `another_started` on the tray thread. Call on the tray thread, with the
  // toolkit's runtime alive, at most once.
  void serve(tray::TrayPost post, std::function<void()> another_started);

  // This copy holds the lock: gives it up for good, before the process
  // ends (its icon has gone and a copy started from now on is to run).
  // Stops serving; call on the thread that called serve, if any.
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace vantiro::program
