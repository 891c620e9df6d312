#pragma once

// Internal to the volume module: the two conversions between the device's
// volume scalar and a percent (shared by the backends, checked directly by
// the tests) and the write each backend provides. Callers outside the module
// use volume.h.

#include <chrono>

#include "volume/volume.h"

namespace vantiro::volume {

// libpulse backend: the age at which the kept connection to the sound server
// is replaced before the next call (pulse_connection.h says why).
inline constexpr std::chrono::seconds CONNECTION_RENEWAL{5};

// libpulse backend: how long a connection the server has stopped answering
// is kept, waiting, before the next call replaces it (the bound libpulse
// itself sets on a connection's handshake), and how long the first call
// after such a silence waits once the server answers again, before it reads
// or writes anything (pulse_connection.h says why).
inline constexpr std::chrono::seconds SILENT_CONNECTION_KEPT{30};
inline constexpr std::chrono::milliseconds AFTER_SILENCE_WAIT{500};

// The device's 32-bit volume scalar (0.0..1.0) as a whole percent: widened to
// double before multiplying, halves to even. Never forms the product in 32-bit
// arithmetic, which would turn near-halves into exact halves.
int scalar_to_percent(float scalar);

// A whole percent as the nearest 32-bit scalar (pct / 100.0, then narrowed).
float percent_to_scalar(int pct);

// Writes a whole percent, 0..100 as set_system_volume clamped it, to the
// default output device. Returns the device's volume as found before the
// write. Throws VolumeError.
DeviceLevel write_system_volume(int pct);

}  // namespace vantiro::volume
