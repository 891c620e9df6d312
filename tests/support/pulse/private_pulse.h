#pragma once

// A private sound server for tests, so that no test ever touches the user's
// own: PulseAudio, or PipeWire with its PulseAudio server (the one most Linux
// desktops now run). VANTIRO_TEST_SOUND_SERVER chooses which: "pulseaudio"
// (the default) or "pipewire". Either way the program under test and pactl
// reach it through the PulseAudio protocol.
//
// The server runs as child processes with their own runtime directory,
// socket, home, configuration, state and (PipeWire) session bus under a fresh
// temporary directory, with no real hardware: PulseAudio with no default
// script, only module-native-protocol-unix on the private socket and
// module-null-sink sinks; PipeWire with WirePlumber's device monitors off (in
// the configuration format of the installed WirePlumber: Lua files for 0.4,
// SPA-JSON fragments for 0.5) and null sinks of its own. While a PrivatePulse exists, PULSE_SERVER
// in this process's environment names its socket, so libpulse clients in the test (and every pactl
// run through it) reach this server and nothing else.
//
// Construction throws std::runtime_error if the server cannot be started or
// does not answer; it never falls back to any other server. The destructor
// ends the server, removes the temporary directory and puts PULSE_SERVER back
// as it was. The server also dies with the test process if that crashes.
//
// Not thread-safe: drive one PrivatePulse from one thread, the one that made
// it (the code under test may talk to the server from any number of threads).
// Needs `pulseaudio`, `pactl` and `pacat` on PATH (Debian: pulseaudio,
// pulseaudio-utils), and for PipeWire `pipewire`, `wireplumber`,
// `pipewire-pulse` and `dbus-daemon`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantiro::test {

class Answers;     // process/wait_until.h
class Subprocess;  // process/subprocess.h

enum class SoundServer { pulseaudio, pipewire };

// The server VANTIRO_TEST_SOUND_SERVER names; throws std::runtime_error for
// a name it does not know.
SoundServer sound_server_under_test();

class PrivatePulse {
 public:
  // Starts a server with one null sink per name (stereo), the first of them
  // the default. No names: a server with no sink of ours (pipewire-pulse then
  // makes an "auto_null" sink of its own, and returns once that is the
  // default).
  explicit PrivatePulse(std::vector<std::string> sink_names = {"vantiro_test_sink"});
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  SoundServer kind() const { return _kind; }
  // The server address, as PULSE_SERVER holds it ("unix:/tmp/.../native").
  const std::string& server() const { return _server; }
  // The process id of the process serving the PulseAudio protocol while it
  // runs (pulseaudio, or pipewire-pulse), else nullopt.
  std::optional<pid_t> pid() const;

  // Adds a null sink (1, 2 and 6 channels get the mono, stereo and 5.1
  // layouts); it is recreated by restart(). Returns once the sink is listed.
  // On PipeWire every sink of ours processes audio always, as one that plays
  // does (PipeWire 1.4 gives a sink that never processed a volume change
  // only once audio flows into it).
  void add_sink(const std::string& name, int channels = 2);
  // Adds a stereo null sink as add_sink does, but one that processes only
  // while a stream plays into it, as a desktop's virtual sink: on PipeWire
  // 1.4, until it has played, a volume change is acknowledged and reads back
  // as the level before, and lands once audio flows (see play_silence).
  void add_idle_sink(const std::string& name);
  // The pactl arguments that load a null sink made as add_sink's (or
  // add_idle_sink's) are, for a test that loads and unloads one itself; that
  // one is not recreated by restart().
  std::vector<std::string> null_sink_module(const std::string& name, int channels = 2,
                                            bool idle = false) const;
  // Plays a fifth of a second of silence into `sink` and returns once the
  // stream has ended: an idle sink has then taken its pending volume.
  void play_silence(const std::string& sink) const;
  // Makes `name` the default sink, and returns once the server resolves the
  // default to it; restart() keeps it the default.
  void set_default_sink(const std::string& name);

  // Kills the server (SIGKILL; for PipeWire all three daemons) and waits for
  // it: the socket stops answering.
  void kill();
  // Kills the server if it runs, then starts a new one on the same socket
  // with the same sinks and default (volumes and mute back to fresh).
  void restart();
  // SIGSTOP to the process serving the socket: it accepts connections but
  // nothing answers.
  void pause();
  // PipeWire only: ends the session manager and starts a new one, as
  // `systemctl --user restart wireplumber` does on a desktop.
  void restart_session_manager();
  // Whether a session manager that starts puts back sink levels it stored
  // (WirePlumber 0.5 does, for sinks without a device, from a store it
  // writes a moment after each change; 0.4 keeps no sink levels).
  bool session_manager_restores_sink_levels() const;
  // SIGCONT after pause().
  void resume();

  // Lets other users' clients reach the server too (a Wayland session run as
  // another user, since its compositor refuses root): the directories on the
  // way to the socket become searchable, the socket and the client
  // configuration readable by all. Until the next restart().
  void open_to_other_users() const;

  // Runs `pactl ARGS...` against this server and returns its standard
  // output. Throws std::runtime_error if pactl fails or takes over 10 s.
  std::string pactl(const std::vector<std::string>& args) const;
  // Puts `volumes` (in PulseAudio units, one per channel) on `sink`, as the
  // user would with pactl.
  void set_sink_volumes(const std::string& sink, const std::vector<std::uint32_t>& volumes) const;

  // Witnesses read through pactl. `sink` may be "@DEFAULT_SINK@".
  // Per-channel volumes in PulseAudio units (PA_VOLUME_NORM = 65536 is 100 %).
  std::vector<std::uint32_t> sink_volumes(const std::string& sink = "@DEFAULT_SINK@") const;
  // Per-channel volumes as the whole percents pactl prints.
  std::vector<int> sink_percents(const std::string& sink = "@DEFAULT_SINK@") const;
  bool sink_muted(const std::string& sink = "@DEFAULT_SINK@") const;
  std::string default_sink() const;

 private:
  struct Sink {
    std::string name;
    int channels;
    bool idle = false;
  };

  void _add_sink(const std::string& name, int channels, bool idle);

  void _start();
  void _start_pulseaudio();
  void _start_pipewire();
  void _write_pipewire_config() const;
  void _start_daemon(std::vector<std::string> argv, const std::string& log_name);
  // Until `done` holds, which notes each answer it got in its Answers for
  // the message when the bound runs out.
  void _wait_for(const char* what, const std::function<bool(Answers&)>& done);
  // pactl info succeeds; its answer noted.
  bool _pactl_info(Answers& seen) const;
  // Sets the default sink to _default_sink until the server reports it.
  void _hold_default_sink(const char* what);
  std::string _log_tail() const;

  SoundServer _kind;
  std::filesystem::path _dir;
  std::filesystem::path _socket;
  std::string _server;
  std::vector<Sink> _sinks;
  std::string _default_sink;
  // PipeWire's session bus outlives restarts, as a desktop's does.
  std::unique_ptr<Subprocess> _session_bus;
  // Started in this order and killed in the reverse one; only the last (the
  // process serving the PulseAudio protocol) for PulseAudio.
  std::vector<Subprocess> _daemons;
  std::vector<std::pair<std::string, std::optional<std::string>>> _previous_env;
};

// Points PULSE_SERVER at a socket path where no server listens, for tests of
// "no sound server at all"; restores the previous value when destroyed.
class NoPulseServer {
 public:
  NoPulseServer();
  ~NoPulseServer();
  NoPulseServer(const NoPulseServer&) = delete;
  NoPulseServer& operator=(const NoPulseServer&) = delete;

 private:
  std::filesystem::path _dir;
  std::optional<std::string> _previous_pulse_server;
};

}  // namespace vantiro::test
