#pragma once

// The libpulse backend's one kept connection to the sound server
// (volume_pulse.cpp makes the module's calls over it). Internal to the
// volume module.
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
// - every wait is bounded by CALL_TIMEOUT from the start of the call; on any
//   broken connection the connection is dropped, so the next call starts
//   clean;
// - a server that does not answer in time (stopped, swapping) keeps the
//   connection it has not answered, whether it was made long ago or is still
//   waiting to be accepted, and the next call waits on that one again: a
//   connection given up before the server accepts it stays in the server's
//   accept queue until the server runs again, and a fresh one per call
//   filled PulseAudio's queue within seconds, so that the user's own
//   pactl was refused. Only a connection silent for SILENT_CONNECTION_KEPT
//   is replaced (libpulse itself gives up a handshake after as long), so
//   nothing stays stuck on a server that answers others;
// - the first call after such a silence, once the server answers again,
//   waits AFTER_SILENCE_WAIT before it reads anything: the clients that
//   waited for the server meanwhile (the user's own command among them) are
//   served then, and a restore that read first would take the level it finds
//   for our own write and put its level over the user's;
// - a connection older than CONNECTION_RENEWAL that answers is replaced
//   before the next call: pipewire-pulse 0.3 keeps a view of the default
//   sink per client and, now and then, leaves a long-lived client's view
//   behind after a change of default while a fresh client sees it at once
//   (seen on Debian 12 with several servers starting under load). Left
//   alone, the worker would set the old sink until the program ends;
//   renewed, it follows within seconds, for a connect every hundred ticks
//   or so;
// - it is a pa_mainloop iterated only by the thread holding the lock, never a
//   threaded mainloop, so libpulse callbacks run inside our own waits and only
//   copy data into plain structs.
// The object is created on first use and deliberately never destroyed: a
// detached worker thread may still be inside a call while the process exits,
// and the operating system closes the socket anyway.
//
// The same object remembers, for each sink it has seen, the channel balance
// the user set there. A set scales
// the channels so that the loudest gets the new level; scaling the rounded
// result of our own previous set instead would lose up to a step on the
// quieter channels every time (pa_cvolume_scale truncates), and a glide of a
// few thousand sets would take 100/50 to 40/17. So every set is derived from
// the last volume we found on the sink that was not our own write: a change
// the user makes meanwhile, balance included, becomes the reference from then
// on, and no number of our own sets moves the ratio. A restore writes back
// the channels it was given exactly while that sink's reference is still
// them, so a level read at the start comes back to the unit, balance and all.
//
// On pipewire-pulse a read is answered at once from the server's own copy of
// the graph for this connection, which follows the daemon a moment behind;
// only an operation that changes something is answered after that copy has
// caught up. So right after another client's change is acknowledged, our read
// can still show our own last write, and a set derived from it would put the
// old balance back over the user's. Before a read that decides a write, the
// connection therefore asks for the mute the sink's monitor source already
// has: no change, but an answer that comes only once our copy has caught up.
// The monitor is one nobody listens to in the usual desktop, and its mute is
// the one we read with the sink itself, by name, so a change of default never
// sends it to another device. PulseAudio answers every read from the sinks
// themselves and gets no such question.
//
// On PipeWire 1.4 a sink that has never processed audio (a virtual sink
// nothing has played into yet) takes a volume change only once a stream
// plays: the set is acknowledged, every read still shows the level before,
// and the last change sent lands when audio flows. pipewire-pulse sends on
// no change equal to the level it shows, so a write of that level alone
// would leave our earlier, waiting one to land. Where our last write is
// still unseen and the level to write is the one the sink shows, the write
// goes out one step (1/65536) off first and then exact: on a sink that
// takes changes the exact level lands; on one that waits, the level one
// step off, where otherwise our earlier write would.
//
// On PulseAudio too every set reads the sink first, in its own round trip:
// the server's change events cannot stand in for that read. PulseAudio sends
// another client's change to us from a deferred callback, after it has
// answered that client, and drops a sink's change event while one for the
// same sink is still queued; so a set made right after the user's change can
// find no event yet, write the old balance from what it knew, and then take
// the late event for the one its own write causes. The read answers from the
// sink itself, so a change the server has answered anyone is in it.

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {

using Clock = std::chrono::steady_clock;

// The server did not answer within the call's time. The connection is kept:
// the server has the call's questions and may answer them still.
class ServerSilent : public VolumeError {
 public:
  using VolumeError::VolumeError;
};

// A failure after which the connection cannot be used again. `repeatable`
// says that the call may go on over a fresh connection (the old one broke);
// a failure of our own event loop is not.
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
  std::string monitor;
};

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
      _renew_or_replace();
      const bool kept = _still_connected() && _identified;
      try {
        if (!_context) _open();
        if (!_identified) _finish_connect(deadline);
        if (_after_silence) _wait_after_silence(kept, deadline);
        return call(*this, deadline);
      } catch (const ServerSilent&) {
        _after_silence = true;
        if (!_silent_since) _silent_since = Clock::now();
        throw;
      } catch (const BrokenConnection& error) {
        _disconnect();
        if (!(kept && error.repeatable() && attempt == 0)) throw;
      }
    }
  }

  // The volume that gives `sink` the level `loudest` on its loudest channel
  // and the reference balance on the others (see the top of this header).
  pa_cvolume balanced_volume(const SinkInfo& sink, pa_volume_t loudest);

  // What a restore of `saved` writes on `sink` (see restore_level in
  // volume.h): `saved` itself while the user's balance is the one it had.
  pa_cvolume restored_volume(const SinkInfo& sink, const pa_cvolume& saved);

  // Whether `sink` shows one of our own writes.
  bool holds_our_write(const SinkInfo& sink) const {
    const auto memory = _memory.find(sink.name);
    return memory != _memory.end() && _is_ours(memory->second, sink);
  }

  // Before a volume made by balanced_volume or restored_volume is set on
  // `sink`: a set that times out may still be carried out once the server
  // answers again, and is ours all the same.
  void remember_written(const SinkInfo& sink, const pa_cvolume& volume);

  // Remembers `volume` as ours and sets it on `sink` (as read just before),
  // so that the sink ends up with it also where our last write is still
  // waiting there (see the top of this header).
  void write_volume(const SinkInfo& sink, const pa_cvolume& volume, Clock::time_point deadline);

  SinkInfo default_sink(Clock::time_point deadline);

  // The sink called `name`; not found when there is none by that name.
  SinkInfo sink_named(const std::string& name, Clock::time_point deadline);

  // On pipewire-pulse, waits until this connection's view of the graph has
  // caught up with every change the daemon had taken when the call began, so
  // that the read that follows is not our own last write standing in for a
  // change another client has just made (see the top of this header). Nothing
  // anywhere changes: the monitor is asked for the mute it was just read
  // with. Without a monitor known from this connection's last read there is
  // no such question; a fresh connection's view is taken after its connect.
  void catch_up(Clock::time_point deadline);

  // Sets the default sink's loudest channel to `loudest` with the reference
  // balance, and returns the sink as the set found it, read just before.
  SinkInfo set_default_volume(pa_volume_t loudest, Clock::time_point deadline);

  void set_sink_volume(const SinkInfo& sink, const pa_cvolume& volume, Clock::time_point deadline);

 private:
  // Drops a connection due for renewal (it answers, and is old) or given up
  // (silent for SILENT_CONNECTION_KEPT).
  void _renew_or_replace();

  // Dispatches whatever already arrived (a hang-up included) without
  // blocking, and tells whether a connection is still there: one that
  // works, or one still waiting for the server to take it.
  bool _still_connected();

  // Starts a new connection; _finish_connect then waits for the server.
  void _open();
  // Waits, within the call's time, for the server to take the connection
  // and tell what it is. A server that does not answer in time keeps the
  // connection waiting (ServerSilent); one that refuses it drops it.
  void _finish_connect(Clock::time_point deadline);

  // After a silence: until the server answers this connection (at once when
  // it has just taken it), then AFTER_SILENCE_WAIT, within the deadline.
  void _wait_after_silence(bool kept, Clock::time_point deadline);

  // Forgets the connection (keep its reset list whole: see the definition).
  void _disconnect();

  void _wait_for(const Operation& operation, Clock::time_point deadline, const char* doing);

  // Runs the loop until `done()`, never past the deadline.
  template <typename Done>
  void _iterate_until(Done done, Clock::time_point deadline, const char* doing) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(_context.get()))) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        throw ServerSilent(std::string("The sound server did not answer within ") +
                           std::to_string(CALL_TIMEOUT.count()) + " ms while " + doing);
      }
      const int timeout_us = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      if (pa_mainloop_prepare(_mainloop.get(), timeout_us) < 0 ||
          pa_mainloop_poll(_mainloop.get()) < 0 || pa_mainloop_dispatch(_mainloop.get()) < 0) {
        throw BrokenConnection(std::string("The sound client's event loop failed while ") + doing,
                               false);
      }
    }
  }

  // What this connection knows of one sink: the balance the user set, and
  // what our last few writes put there. A write is recognised among several
  // because pipewire-pulse acknowledges a set before the sink has taken it,
  // so the next read may still show the write before; taken for the user's,
  // that older write would become the reference and the ratio would drift by
  // its rounding.
  //
  // A sink that takes a change only once audio flows keeps showing what our
  // last write found there until then: while nothing else has shown since,
  // that level is our write waiting, not the user's level come back.
  struct SinkMemory {
    uint32_t index = PA_INVALID_INDEX;
    pa_cvolume reference{};
    std::array<pa_cvolume, 4> written{};
    std::size_t next_written = 0;
    pa_cvolume found_by_last_write{};
    bool last_write_unseen = false;
  };

  // Records what `sink` shows: unless it is one of our own writes, it is the
  // user's, and its balance the reference from now on.
  const SinkMemory& _note_seen(const SinkInfo& sink);

  static bool _is_ours(const SinkMemory& memory, const SinkInfo& sink);

  static pa_cvolume scaled(const pa_cvolume& reference, pa_volume_t loudest);

  DeadlineLock _lock;
  // Per sink name; survives a reconnection to the same server (its random
  // cookie), and a sink rebuilt there is recognised as new by its index.
  std::map<std::string, SinkMemory> _memory;
  std::uint32_t _server_cookie = 0;
  Clock::time_point _connected_at{};
  // Whether the connection is ready and the server known; when the server
  // first left this connection's call unanswered; and whether it has left a
  // call unanswered since it last answered one (of any connection).
  bool _identified = false;
  std::optional<Clock::time_point> _silent_since;
  bool _after_silence = false;
  // What the server is, and the monitor of the sink this connection read
  // last with the mute it had (for catch_up).
  struct KnownMonitor {
    std::string name;
    bool muted = false;
  };
  bool _pipewire = false;
  std::optional<KnownMonitor> _known_monitor;
  // Declared before the context so that the context is released first.
  MainloopHolder _mainloop;
  ContextHolder _context;
};

// The one shared connection (see the top of this header for why it exists
// and why it is never destroyed).
PulseConnection& connection();

}  // namespace vantiro::volume
