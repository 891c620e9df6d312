// The platform-independent half of the volume module: the two conversions and
// the argument handling of set_system_volume.

#include "volume/volume.h"

#include <cmath>

#include "common/rounding.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {

int scalar_to_percent(float scalar) {
  // A float times 100 is exact in double, so the rounding sees the true
  // product; in float, 0.015f * 100 would become exactly 1.5.
  return common::round_half_even(static_cast<double>(scalar) * 100.0);
}

float percent_to_scalar(int pct) { return static_cast<float>(pct / 100.0); }

DeviceLevel set_system_volume(double pct) {
  // Checked before anything else so a bad value never reaches the device.
  if (!std::isfinite(pct)) {
    throw VolumeError("Couldn't set the volume: the level is not a finite number");
  }
  double whole = std::trunc(pct);
  if (whole > 100.0) whole = 100.0;
  if (whole < 0.0) whole = 0.0;
  return write_system_volume(static_cast<int>(whole));
}

}  // namespace vantiro::volume
