#pragma once

// A copy that quits while the sound server has not yet taken its restore
// finishes that restore after its icon and its single-instance lock are
// gone, so that the user may start a new copy meanwhile. The new copy must
// not take the level the quitting copy left on a device for the user's, nor
// write over it before the quitting copy has put the user's back (that copy
// writes only over its own last write). So the quitting copy holds a
// FinishingRestore while it tries, and a new copy touches no device while
// another_copy_finishing() says so. One implementation per platform: per
// user on Linux (a lock file in the user's private runtime folder, as the
// sound server is the user's), per desktop session on Windows (a `Local\`
// name).

namespace vantiro::app {

class FinishingRestore {
 public:
  // Announces this copy's finishing restore until destroyed (or the process
  // ends, however). Never throws: where there is no place for the mark, it
  // announces nothing, and a new copy behaves as without it.
  FinishingRestore();
  ~FinishingRestore();
  FinishingRestore(const FinishingRestore&) = delete;
  FinishingRestore& operator=(const FinishingRestore&) = delete;

  // Whether a copy of this user's session is finishing its restore now.
  // Cheap (a few system calls); any thread. A mark that nobody holds any
  // more (its copy was killed meanwhile) is removed on the way.
  static bool another_copy_finishing();

 private:
  // The platform's handle of the mark: a descriptor or a HANDLE's bits.
  long long _held = -1;
};

}  // namespace vantiro::app
