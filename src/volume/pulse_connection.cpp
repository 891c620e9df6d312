#include "volume/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>

#include <algorithm>
#include <thread>

namespace vantiro::volume {

namespace {

// The rest of what the callbacks copy out of libpulse (SinkInfo is in the
// header).
struct SourceMute {
  bool found = false;
  bool muted = false;
};

struct ServerName {
  bool answered = false;
  std::string name;
  std::uint32_t cookie = 0;
};

struct Acknowledgement {
  bool answered = false;
  bool success = false;
};

void copy_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* out = static_cast<SinkInfo*>(userdata);
  if (eol != 0 || info == nullptr) return;
  out->found = true;
  out->name = info->name == nullptr ? "" : info->name;
  out->index = info->index;
  out->volume = info->volume;
  out->monitor = info->monitor_source_name == nullptr ? "" : info->monitor_source_name;
}

void copy_source_mute(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* out = static_cast<SourceMute*>(userdata);
  if (eol != 0 || info == nullptr) return;
  out->found = true;
  out->muted = info->mute != 0;
}

void copy_server_name(pa_context*, const pa_server_info* info, void* userdata) {
  auto* out = static_cast<ServerName*>(userdata);
  out->answered = true;
  out->name = info == nullptr || info->server_name == nullptr ? "" : info->server_name;
  out->cookie = info == nullptr ? 0 : info->cookie;
}

void copy_success(pa_context*, int success, void* userdata) {
  auto* out = static_cast<Acknowledgement*>(userdata);
  out->answered = true;
  out->success = success != 0;
}

std::string error_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

}  // namespace

pa_cvolume PulseConnection::balanced_volume(const SinkInfo& sink, pa_volume_t loudest) {
  return scaled(_note_seen(sink).reference, loudest);
}

pa_cvolume PulseConnection::restored_volume(const SinkInfo& sink, const pa_cvolume& saved) {
  const SinkMemory& memory = _note_seen(sink);
  if (pa_cvolume_equal(&memory.reference, &saved) != 0) return saved;
  return scaled(memory.reference, pa_cvolume_max(&saved));
}

void PulseConnection::remember_written(const SinkInfo& sink, const pa_cvolume& volume) {
  SinkMemory& memory = _memory[sink.name];
  memory.written[memory.next_written] = volume;
  memory.next_written = (memory.next_written + 1) % memory.written.size();
  memory.found_by_last_write = sink.volume;
  // A write of what the sink shows leaves nothing new waiting there.
  memory.last_write_unseen = pa_cvolume_equal(&volume, &sink.volume) == 0;
}

void PulseConnection::write_volume(const SinkInfo& sink, const pa_cvolume& volume,
                                   Clock::time_point deadline) {
  const auto memory = _memory.find(sink.name);
  const bool may_wait = memory != _memory.end() && memory->second.last_write_unseen &&
                        pa_cvolume_equal(&volume, &sink.volume) != 0;
  if (may_wait) {
    pa_cvolume step_off = volume;
    pa_volume_t& first = step_off.values[0];
    first = first == PA_VOLUME_MUTED ? first + 1 : first - 1;
    remember_written(sink, step_off);
    set_sink_volume(sink, step_off, deadline);
  }
  remember_written(sink, volume);
  set_sink_volume(sink, volume, deadline);
}

SinkInfo PulseConnection::default_sink(Clock::time_point deadline) {
  // The server resolves its own default here, in the same round trip that
  // reads the sink: a change of default takes effect at the next call, and
  // a tick costs one question less than asking for the name first.
  SinkInfo sink = sink_named("@DEFAULT_SINK@", deadline);
  if (!sink.found) throw VolumeError("The sound server has no default output device");
  return sink;
}

SinkInfo PulseConnection::sink_named(const std::string& name, Clock::time_point deadline) {
  SinkInfo sink;
  Operation operation(
      pa_context_get_sink_info_by_name(_context.get(), name.c_str(), copy_sink_info, &sink));
  // On pipewire-pulse the sink's monitor is read in the same round trip,
  // for the next call's catching up (see pulse_connection.h).
  SourceMute monitor;
  std::string monitor_name;
  std::unique_ptr<Operation> monitor_read;
  if (_pipewire) {
    monitor_name = name == "@DEFAULT_SINK@" ? "@DEFAULT_MONITOR@" : name + ".monitor";
    monitor_read = std::make_unique<Operation>(pa_context_get_source_info_by_name(
        _context.get(), monitor_name.c_str(), copy_source_mute, &monitor));
  }
  _wait_for(operation, deadline, "reading an output device");
  if (!pa_cvolume_valid(&sink.volume)) sink.found = false;
  if (monitor_read) {
    _wait_for(*monitor_read, deadline, "reading an output device");
    // By name on the next call, and only the monitor that was read here.
    const bool same = name == "@DEFAULT_SINK@" || sink.monitor == monitor_name;
    _known_monitor.reset();
    if (monitor.found && sink.found && same && !sink.monitor.empty()) {
      _known_monitor = KnownMonitor{sink.monitor, monitor.muted};
    }
  }
  return sink;
}

void PulseConnection::catch_up(Clock::time_point deadline) {
  if (!_pipewire || !_known_monitor) return;
  Acknowledgement ack;
  Operation operation(
      pa_context_set_source_mute_by_name(_context.get(), _known_monitor->name.c_str(),
                                         _known_monitor->muted ? 1 : 0, copy_success, &ack));
  // Refused (the monitor is gone with its sink): the read goes ahead as it
  // would have without the question.
  _wait_for(operation, deadline, "waiting for the sound server to catch up");
}

SinkInfo PulseConnection::set_default_volume(pa_volume_t loudest, Clock::time_point deadline) {
  catch_up(deadline);
  const SinkInfo sink = default_sink(deadline);
  write_volume(sink, balanced_volume(sink, loudest), deadline);
  return sink;
}

void PulseConnection::set_sink_volume(const SinkInfo& sink, const pa_cvolume& volume,
                                      Clock::time_point deadline) {
  Acknowledgement ack;
  Operation operation(
      pa_context_set_sink_volume_by_index(_context.get(), sink.index, &volume, copy_success, &ack));
  _wait_for(operation, deadline, "setting the volume");
  if (!ack.answered || !ack.success) {
    throw VolumeError("The sound server refused to set the volume: " + error_text(_context.get()));
  }
}

void PulseConnection::_renew_or_replace() {
  if (!_context) return;
  const auto now = Clock::now();
  if (_silent_since ? now - *_silent_since >= SILENT_CONNECTION_KEPT
                    : _identified && now - _connected_at >= CONNECTION_RENEWAL) {
    _disconnect();
  }
}

bool PulseConnection::_still_connected() {
  if (!_context) return false;
  for (int round = 0; round < 8; ++round) {
    if (pa_mainloop_iterate(_mainloop.get(), 0, nullptr) <= 0) break;
  }
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(_context.get()))) return true;
  _disconnect();
  return false;
}

void PulseConnection::_open() {
  MainloopHolder mainloop(pa_mainloop_new());
  if (!mainloop) throw VolumeError("Couldn't reach the sound server: out of memory");
  ContextHolder context(pa_context_new(pa_mainloop_get_api(mainloop.get()), "Vantiro"));
  if (!context) throw VolumeError("Couldn't reach the sound server: out of memory");
  // No autospawn: starting a sound server is the desktop's business.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw VolumeError("Couldn't reach the sound server: " + error_text(context.get()));
  }
  _mainloop = std::move(mainloop);
  _context = std::move(context);
}

void PulseConnection::_finish_connect(Clock::time_point deadline) {
  try {
    _iterate_until(
        [this] {
          const pa_context_state_t state = pa_context_get_state(_context.get());
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline, "connecting");
  } catch (const BrokenConnection&) {
    _disconnect();
    throw;
  }
  if (pa_context_get_state(_context.get()) != PA_CONTEXT_READY) {
    const std::string reason = error_text(_context.get());
    _disconnect();
    throw VolumeError("Couldn't reach the sound server: " + reason);
  }
  // Which server answers decides whether a read needs catching up first.
  ServerName server;
  const Operation operation(pa_context_get_server_info(_context.get(), copy_server_name, &server));
  try {
    _wait_for(operation, deadline, "connecting");
  } catch (const BrokenConnection&) {
    _disconnect();
    throw;
  }
  _pipewire = server.name.find("PipeWire") != std::string::npos;
  // A restarted server numbers its sinks afresh, so a sink of the same
  // name may come back with the same index: nothing there is ours.
  if (server.cookie != _server_cookie) _memory.clear();
  _server_cookie = server.cookie;
  _identified = true;
  _connected_at = Clock::now();
  _silent_since.reset();
}

void PulseConnection::_wait_after_silence(bool kept, Clock::time_point deadline) {
  if (kept) {
    // Answered after whatever the silent calls left queued on it.
    ServerName server;
    const Operation operation(
        pa_context_get_server_info(_context.get(), copy_server_name, &server));
    _wait_for(operation, deadline, "waiting for the sound server");
  }
  _silent_since.reset();
  std::this_thread::sleep_until(std::min(Clock::now() + AFTER_SILENCE_WAIT, deadline));
  _after_silence = false;
}

// Forgets the connection. Keep the list whole: every field that belongs
// to one connection is reset here, and a field added to the class that
// belongs to one needs its line, or the next connection inherits it. What
// outlives a connection on purpose: the lock, the sink memory with the
// server's cookie (a reconnection to the same server keeps what is ours),
// the connect time, read only while a connection is identified and set
// when it is, and whether the server has left a call unanswered (a new
// connection waits after that silence all the same).
void PulseConnection::_disconnect() {
  _context.reset();
  _mainloop.reset();
  _identified = false;
  _silent_since.reset();
  _pipewire = false;
  _known_monitor.reset();
}

void PulseConnection::_wait_for(const Operation& operation, Clock::time_point deadline,
                                const char* doing) {
  if (!operation) {
    throw BrokenConnection(
        std::string("Lost the sound server while ") + doing + ": " + error_text(_context.get()),
        true);
  }
  _iterate_until([&operation] { return !operation.running(); }, deadline, doing);
  if (pa_context_get_state(_context.get()) != PA_CONTEXT_READY) {
    throw BrokenConnection(
        std::string("Lost the sound server while ") + doing + ": " + error_text(_context.get()),
        true);
  }
}

const PulseConnection::SinkMemory& PulseConnection::_note_seen(const SinkInfo& sink) {
  SinkMemory& memory = _memory[sink.name];
  if (memory.index != sink.index) {
    // New, or the same name on a restarted server: nothing of ours is there.
    memory = SinkMemory{};
    memory.index = sink.index;
  }
  if (!_is_ours(memory, sink)) memory.reference = sink.volume;
  // Anything else on the sink: our last write has reached it, or the user's
  // came after it.
  if (pa_cvolume_equal(&sink.volume, &memory.found_by_last_write) == 0) {
    memory.last_write_unseen = false;
  }
  return memory;
}

bool PulseConnection::_is_ours(const SinkMemory& memory, const SinkInfo& sink) {
  if (memory.index != sink.index) return false;
  if (memory.last_write_unseen &&
      pa_cvolume_equal(&sink.volume, &memory.found_by_last_write) != 0) {
    return true;
  }
  return std::any_of(
      memory.written.begin(), memory.written.end(), [&sink](const pa_cvolume& written) {
        return written.channels != 0 && pa_cvolume_equal(&sink.volume, &written) != 0;
      });
}

pa_cvolume PulseConnection::scaled(const pa_cvolume& reference, pa_volume_t loudest) {
  pa_cvolume volume = reference;
  const std::uint64_t reference_max = pa_cvolume_max(&reference);
  for (unsigned channel = 0; channel < volume.channels; ++channel) {
    // In 64 bits and rounded: each channel lands on the step nearest to the
    // exact ratio, where truncating would put the quieter ones a step low.
    // A sink whose channels were all silent gets the level on every one.
    volume.values[channel] =
        reference_max == PA_VOLUME_MUTED
            ? loudest
            : static_cast<pa_volume_t>(
                  (reference.values[channel] * std::uint64_t{loudest} + reference_max / 2) /
                  reference_max);
  }
  return volume;
}

PulseConnection& connection() {
  static auto* const shared = new PulseConnection;
  return *shared;
}

}  // namespace vantiro::volume
