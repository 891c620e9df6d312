#pragma once

// The master volume of the system's default audio output device, as a whole
// percent: the value the desktop's own volume control shows.
//
// Threads: any thread may call any operation at any time, in any order, with
// no set-up or tear-down call. Calls from two threads may overlap; the device
// keeps whichever level is written last.
//
// Errors: every failure (no default output device, sound server unreachable,
// a call refused, no answer within CALL_TIMEOUT) throws VolumeError, whose
// what() says which of these happened. No failure is sticky: once the device
// or server is back, the next call works.
//
// The default output device is looked up afresh on every call, so a change of
// default takes effect at the next call. The mute state is never changed.
//
// Windows (Core Audio) keeps no COM object between calls, only per device
// the level our last write left. Linux (libpulse) keeps one connection to
// the sound server, shared by all threads, replaced after a server restart
// or any broken connection and kept, waiting, while the server does not
// answer, and per sink the balance the user last set and our own last few
// writes; pulse_connection.h says why.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantiro::volume {

class VolumeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long one call may wait for the sound server before it throws (Linux;
// Core Audio on Windows answers in-process and needs no bound of ours).
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{1000};

// The current master volume of the default output device as a whole percent,
// not clamped: 0..100, except that a Linux sink amplified above its nominal
// level reads above 100.
int get_system_volume();

// One output device's volume exactly as the sound system holds it, so that it
// can be put back on that device later without the rounding of a percent.
struct DeviceLevel {
  // The device's own name: the sink's name on Linux, the endpoint id on
  // Windows. Stable while the device exists, whatever the default is.
  std::string device;
  // Every channel's raw level: libpulse volume units on Linux; on Windows the
  // bits of the master scalar (Core Audio keeps the balance itself).
  std::vector<std::uint32_t> channels;
  // What get_system_volume reads for it.
  int percent = 0;
  bool operator==(const DeviceLevel&) const = default;
};

// The default output device's volume, raw. Throws VolumeError.
DeviceLevel read_system_level();

// Sets the master volume of the default output device. `pct` is truncated
// toward zero and clamped to 0..100; a value that is not finite throws before
// the sound system is touched. The level is written even when unchanged. The
// loudest channel gets the new level and the others keep the balance the user
// set, exactly, however many sets follow; a balance the user changes in the
// meantime is the one kept from then on. Returns the device's volume as the
// set found it, from the read the set makes just before its write.
DeviceLevel set_system_volume(double pct);

// What a restore may write over.
enum class Over {
  anything,
  // Only a volume our own last sets or restores left there: a restore made
  // after the user took the volume back (a late worker's, a retry, the
  // program's end) leaves alone a volume the user has set meanwhile.
  our_own_write,
};

// Puts `level` back on its own device, default or not: every channel exactly
// as read, when the device still has the balance it had then (our sets keep
// it); the loudest channel's level with the user's new balance when the user
// changed the balance since. False when there is nothing to put back: the
// device is gone, or holds what `over` leaves alone. Throws VolumeError like
// a set.
bool restore_level(const DeviceLevel& level, Over over = Over::anything);

}  // namespace vantiro::volume
