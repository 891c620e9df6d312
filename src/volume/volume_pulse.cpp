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
// One connection is kept between calls, because the worker sets the volume up
// to 20 times a second and connecting is most of what a call would otherwise
// cost (bench/volume_bench.cpp measures a set over the kept connection against
// a pactl process per change, and the bare libpulse floor). Keeping it stays
// correct because:
// - it is one object behind a lock, so calls from two threads take turns,
//   and the wait for the lock counts against the caller's time bound;
// - every call pumps the connection's pending events first, so a server that
//   went away since the last call is noticed and a new connection is made;
//   a kept connection that breaks during a call is replaced once and the call
//   repeated (both reading and setting an absolute level are repeatable);
// - every wait is bounded by CALL_TIMEOUT from the start of the call; on a
//   timeout or any broken connection the connection is dropped, so nothing
//   is sticky and the next call starts clean;
// - a connection older than CONNECTION_RENEWAL is replaced before the next
//   call: pipewire-pulse 0.3 keeps a view of the default sink per client and,
//   now and then, leaves a long-lived client's view behind after a change of
//   default while a fresh client sees it at once (seen on Debian 12 with
//   several servers starting under load). Left alone, the worker would set
//   the old sink until the program ends; renewed, it follows within seconds,
//   for a connect every hundred ticks or so;
// - it is a pa_mainloop iterated only by the thread holding the lock, never a
//   threaded mainloop, so libpulse callbacks run inside our own waits and only
//   copy data into plain structs.
// The object is created on first use and deliberately never destroyed: a
// detached worker thread may still be inside a call while the process exits,
// and the operating system closes the socket anyway.
//
// The same object remembers the channel balance the user set. A set scales
// the channels so that the loudest gets the new level; scaling the rounded
// result of our own previous set instead would lose up to a step on the
// quieter channels every time (pa_cvolume_scale truncates), and a glide of a
// few thousand sets would take 100/50 to 40/17. So every set is derived from
// the last volume we found on the sink that was not our own write: a change
// the user makes meanwhile, balance included, becomes the reference from then
// on, and no number of our own sets moves the ratio.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {
namespace {

using Clock = std::chrono::steady_clock;

// A failure after which the connection cannot be used again. `repeatable`
// says that the call may go on over a fresh connection (the old one broke);
// a timeout is not repeatable, the time is spent.
class BrokenConnection : public VolumeError {
 public:
  BrokenConnection(const std::string& what, bool repeatable)
      : VolumeError(what), _repeatable(repeatable) {}
  bool repeatable() const { return _repeatable; }

 private:
  bool _repeatable;
};

struct MainloopFree {
  void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
using MainloopHolder = std::unique_ptr<pa_mainloop, MainloopFree>;

struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
using ContextHolder = std::unique_ptr<pa_context, ContextRelease>;

// Owns one pa_operation. One still running when its owner gives up is
// cancelled, so its callback can never write into a struct that is gone.
class Operation {
 public:
  explicit Operation(pa_operation* operation) : _operation(operation) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() {
    if (_operation == nullptr) return;
    if (pa_operation_get_state(_operation) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(_operation);
    }
    pa_operation_unref(_operation);
  }
  explicit operator bool() const { return _operation != nullptr; }
  bool running() const { return pa_operation_get_state(_operation) == PA_OPERATION_RUNNING; }

 private:
  pa_operation* _operation;
};

// What the callbacks copy out of libpulse; the logic runs after the wait.
struct SinkInfo {
  bool found = false;
  std::string name;
  uint32_t index = PA_INVALID_INDEX;
  pa_cvolume volume{};
  bool muted = false;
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
  out->muted = info->mute != 0;
}

void copy_success(pa_context*, int success, void* userdata) {
  auto* out = static_cast<Acknowledgement*>(userdata);
  out->answered = true;
  out->success = success != 0;
}

std::string error_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// Mutual exclusion with a deadline. Not std::timed_mutex: its timed lock is a
// pthread call that ThreadSanitizer does not see, which would hide real races
// behind false reports; a flag under a plain mutex is seen.
class DeadlineLock {
 public:
  bool acquire_before(Clock::time_point deadline) {
    std::unique_lock guard(_mutex);
    if (!_free.wait_until(guard, deadline, [this] { return !_held; })) return false;
    _held = true;
    return true;
  }
  void release() {
    {
      std::lock_guard guard(_mutex);
      _held = false;
    }
    _free.notify_one();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _free;
  bool _held = false;
};

class DeadlineGuard {
 public:
  DeadlineGuard(DeadlineLock& lock, Clock::time_point deadline)
      : _lock(lock), _owned(lock.acquire_before(deadline)) {}
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard() {
    if (_owned) _lock.release();
  }
  bool owned() const { return _owned; }

 private:
  DeadlineLock& _lock;
  bool _owned;
};

// The one connection to the sound server, used by one call at a time.
class PulseConnection {
 public:
  // Runs `call(*this, deadline)` over a live connection, within CALL_TIMEOUT
  // of now, including the wait for another thread's call to end.
  template <typename Call>
  auto run(Call call) {
    const auto deadline = Clock::now() + CALL_TIMEOUT;
    const DeadlineGuard guard(_lock, deadline);
    if (!guard.owned()) {
      throw VolumeError("The sound server did not answer in time (another volume call is stuck)");
    }
    for (int attempt = 0;; ++attempt) {
      if (_context && Clock::now() - _connected_at >= CONNECTION_RENEWAL) _disconnect();
      const bool kept = _still_connected();
      if (!kept) _connect(deadline);
      try {
        return call(*this, deadline);
      } catch (const BrokenConnection& error) {
        _disconnect();
        if (!(kept && error.repeatable() && attempt == 0)) throw;
      }
    }
  }

  // The volume that gives `sink` the level `loudest` on its loudest channel
  // and the reference balance on the others (see the top of this file).
  pa_cvolume balanced_volume(const SinkInfo& sink, pa_volume_t loudest) {
    if (!_is_our_write(sink)) {
      _reference = sink.volume;
      _reference_sink = sink.name;
      _reference_index = sink.index;
    }
    pa_cvolume volume = _reference;
    const std::uint64_t reference_max = pa_cvolume_max(&_reference);
    for (unsigned channel = 0; channel < volume.channels; ++channel) {
      // In 64 bits and rounded: each channel lands on the step nearest to the
      // exact ratio, where truncating would put the quieter ones a step low.
      // A sink whose channels were all silent gets the level on every one.
      volume.values[channel] =
          reference_max == PA_VOLUME_MUTED
              ? loudest
              : static_cast<pa_volume_t>(
                    (_reference.values[channel] * std::uint64_t{loudest} + reference_max / 2) /
                    reference_max);
    }
    return volume;
  }

  // After balanced_volume's result was set on the sink it was made for.
  void remember_written(const pa_cvolume& volume) {
    _written = volume;
    _written_valid = true;
  }

  SinkInfo default_sink(Clock::time_point deadline) {
    // The server resolves its own default here, in the same round trip that
    // reads the sink: a change of default takes effect at the next call, and
    // a tick costs one question less than asking for the name first.
    SinkInfo sink;
    Operation operation(
        pa_context_get_sink_info_by_name(_context.get(), "@DEFAULT_SINK@", copy_sink_info, &sink));
    _wait_for(operation, deadline, "reading the default output device");
    if (!sink.found || !pa_cvolume_valid(&sink.volume)) {
      throw VolumeError("The sound server has no default output device");
    }
    return sink;
  }

  void set_sink_volume(const SinkInfo& sink, const pa_cvolume& volume, Clock::time_point deadline) {
    Acknowledgement ack;
    Operation operation(pa_context_set_sink_volume_by_index(_context.get(), sink.index, &volume,
                                                            copy_success, &ack));
    _wait_for(operation, deadline, "setting the volume");
    if (!ack.answered || !ack.success) {
      throw VolumeError("The sound server refused to set the volume: " +
                        error_text(_context.get()));
    }
  }

 private:
  // Dispatches whatever already arrived (a hang-up included) without
  // blocking, and tells whether the kept connection is still usable.
  bool _still_connected() {
    if (!_context) return false;
    for (int round = 0; round < 8; ++round) {
      if (pa_mainloop_iterate(_mainloop.get(), 0, nullptr) <= 0) break;
    }
    if (pa_context_get_state(_context.get()) == PA_CONTEXT_READY) return true;
    _disconnect();
    return false;
  }

  void _connect(Clock::time_point deadline) {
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
    _connected_at = Clock::now();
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
  }

  void _disconnect() {
    _context.reset();
    _mainloop.reset();
  }

  void _wait_for(const Operation& operation, Clock::time_point deadline, const char* doing) {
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

  // Runs the loop until `done()`, never past the deadline.
  template <typename Done>
  void _iterate_until(Done done, Clock::time_point deadline, const char* doing) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(_context.get()))) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        throw BrokenConnection(std::string("The sound server did not answer within ") +
                                   std::to_string(CALL_TIMEOUT.count()) + " ms while " + doing,
                               false);
      }
      const int timeout_us = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      if (pa_mainloop_prepare(_mainloop.get(), timeout_us) < 0 ||
          pa_mainloop_poll(_mainloop.get()) < 0 || pa_mainloop_dispatch(_mainloop.get()) < 0) {
        throw BrokenConnection(std::string("The sound client's event loop failed while ") + doing,
                               false);
      }
    }
  }

  // Whether the sink still holds what our last set wrote to it, so that its
  // volume says nothing new about the balance the user wants.
  bool _is_our_write(const SinkInfo& sink) const {
    return _written_valid && sink.name == _reference_sink && sink.index == _reference_index &&
           pa_cvolume_equal(&sink.volume, &_written) != 0;
  }

  DeadlineLock _lock;
  // The balance the user set, and what our last set wrote; both survive a
  // reconnection, so a restarted server's sink is recognised as new by its
  // index or its volume.
  pa_cvolume _reference{};
  std::string _reference_sink;
  uint32_t _reference_index = PA_INVALID_INDEX;
  pa_cvolume _written{};
  bool _written_valid = false;
  Clock::time_point _connected_at{};
  // Declared before the context so that the context is released first.
  MainloopHolder _mainloop;
  ContextHolder _context;
};

// The one shared connection (see the top of this file for why it exists and
// why it is never destroyed).
PulseConnection& connection() {
  static auto* const shared = new PulseConnection;
  return *shared;
}

float loudest_channel_scalar(const pa_cvolume& volume) {
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM);
}

pa_volume_t to_pa_volume(float scalar) {
  // Capped where PulseAudio's volumes end, for a restore of an absurd percent.
  const double raw = std::round(static_cast<double>(scalar) * PA_VOLUME_NORM);
  return raw >= PA_VOLUME_MAX ? PA_VOLUME_MAX : static_cast<pa_volume_t>(raw);
}

}  // namespace

int get_system_volume() {
  return connection().run([](PulseConnection& pulse, Clock::time_point deadline) {
    return scalar_to_percent(loudest_channel_scalar(pulse.default_sink(deadline).volume));
  });
}

bool is_muted() {
  return connection().run([](PulseConnection& pulse, Clock::time_point deadline) {
    return pulse.default_sink(deadline).muted;
  });
}

void write_system_volume(int pct) {
  const pa_volume_t loudest = to_pa_volume(percent_to_scalar(pct));
  connection().run([loudest](PulseConnection& pulse, Clock::time_point deadline) {
    const SinkInfo sink = pulse.default_sink(deadline);
    const pa_cvolume volume = pulse.balanced_volume(sink, loudest);
    pulse.set_sink_volume(sink, volume, deadline);
    pulse.remember_written(volume);
  });
}

// PulseAudio sinks go above their nominal level (the desktop's slider offers
// up to 150 %), so a level read above 100 is written back as it is.
void restore_system_volume(int pct) { write_system_volume(pct < 0 ? 0 : pct); }

}  // namespace vantiro::volume
