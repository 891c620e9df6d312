#pragma once

// What each platform's backend provides besides get_system_volume and
// is_muted. Internal to the volume module.

namespace vantiro::volume {

// Writes a whole percent, already truncated and clamped to 0..100, to the
// default output device. Throws VolumeError.
void _write_system_volume(int pct);

}  // namespace vantiro::volume
