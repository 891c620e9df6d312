#pragma once

// The master volume of the system's default audio output device, as a whole
// percent. Any thread may call any operation at any time; no set-up needed.
// Every failure throws VolumeError.

#include <stdexcept>
#include <string>

namespace vantiro::volume {

class VolumeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current master volume of the default output device, 0..100.
int get_system_volume();

// Sets the master volume of the default output device. `pct` is truncated
// toward zero and clamped to 0..100; a value that is not finite throws before
// the sound system is touched. The mute state is never changed.
void set_system_volume(double pct);

// Whether the default output device is muted.
bool is_muted();

// The device's 32-bit volume scalar (0.0..1.0) as a whole percent: widened to
// double before multiplying, halves to even.
int _scalar_to_percent(float scalar);

// A whole percent as the nearest 32-bit scalar.
float _percent_to_scalar(int pct);

}  // namespace vantiro::volume
