// The volume module on libpulse: PulseAudio, and PipeWire through its
// PulseAudio server.
//
// "The default output device" is the server's default sink, which the server
// resolves afresh for every call (the @DEFAULT_SINK@ name), so a new default
// takes effect at the next call (pipewire-pulse updates each connection's
// view of its default a moment after the change, so there "the next call"
// is one made a moment later). "The scalar" is the sink's loudest channel as a
// fraction of PA_VOLUME_NORM, the figure the desktop's slider and
// `pactl get-sink-volume` show as a percent.
//
// The calls go over one kept connection, pulse_connection.h, which says why
// it is kept and how it follows a change of default and the user's balance.

#include <pulse/volume.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "volume/pulse_connection.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {
namespace {

float loudest_channel_scalar(const pa_cvolume& volume) {
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM);
}

pa_volume_t to_pa_volume(float scalar) {
  // Capped where PulseAudio's volumes end, for a restore of an absurd percent.
  const double raw = std::round(static_cast<double>(scalar) * PA_VOLUME_NORM);
  return raw >= PA_VOLUME_MAX ? PA_VOLUME_MAX : static_cast<pa_volume_t>(raw);
}

DeviceLevel level_of(const SinkInfo& sink) {
  return DeviceLevel{
      sink.name,
      std::vector<std::uint32_t>(sink.volume.values, sink.volume.values + sink.volume.channels),
      scalar_to_percent(loudest_channel_scalar(sink.volume))};
}

}  // namespace

int get_system_volume() {
  return connection().run([](PulseConnection& pulse, Clock::time_point deadline) {
    return scalar_to_percent(loudest_channel_scalar(pulse.default_sink(deadline).volume));
  });
}

DeviceLevel read_system_level() {
  return connection().run([](PulseConnection& pulse, Clock::time_point deadline) {
    return level_of(pulse.default_sink(deadline));
  });
}

DeviceLevel write_system_volume(int pct) {
  const pa_volume_t loudest = to_pa_volume(percent_to_scalar(pct));
  return connection().run([loudest](PulseConnection& pulse, Clock::time_point deadline) {
    return level_of(pulse.set_default_volume(loudest, deadline));
  });
}

bool restore_level(const DeviceLevel& level, Over over) {
  pa_cvolume saved{};
  if (level.channels.empty() || level.channels.size() > PA_CHANNELS_MAX) {
    throw VolumeError("Couldn't put the volume back: no channels were read");
  }
  saved.channels = static_cast<std::uint8_t>(level.channels.size());
  for (std::size_t channel = 0; channel < level.channels.size(); ++channel) {
    saved.values[channel] = std::min<pa_volume_t>(level.channels[channel], PA_VOLUME_MAX);
  }
  return connection().run([&](PulseConnection& pulse, Clock::time_point deadline) {
    pulse.catch_up(deadline);
    const SinkInfo sink = pulse.sink_named(level.device, deadline);
    if (!sink.found) return false;
    if (over == Over::our_own_write && !pulse.holds_our_write(sink)) return false;
    // A sink remade with other channels under the same name takes the level.
    const pa_cvolume volume = sink.volume.channels == saved.channels
                                  ? pulse.restored_volume(sink, saved)
                                  : pulse.balanced_volume(sink, pa_cvolume_max(&saved));
    pulse.write_volume(sink, volume, deadline);
    return true;
  });
}

}  // namespace vantiro::volume
