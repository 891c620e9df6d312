#pragma once

// A private PulseAudio server for tests, so that no test ever touches the
// user's own sound server.
//
// The server runs as a child process with its own runtime directory, socket,
// home and configuration under a fresh temporary directory: no default
// script, no real hardware, only module-native-protocol-unix on the private
// socket and module-null-sink sinks. While a PrivatePulse exists, PULSE_SERVER
// in this process's environment names its socket, so libpulse clients in the
// test (and every pactl run through it) reach this server and nothing else.
//
// Construction throws std::runtime_error if the server cannot be started or
// does not answer; it never falls back to any other server. The destructor
// kills the server, removes the temporary directory and puts PULSE_SERVER back
// as it was. The server also dies with the test process if that crashes.
//
// Not thread-safe: drive one PrivatePulse from one thread (the code under test
// may talk to the server from any number of threads). Needs `pulseaudio` and
// `pactl` on PATH (Debian: pulseaudio, pulseaudio-utils).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantiro::test {

class PrivatePulse {
 public:
  // Starts a server with one null sink per name (stereo), the first of them
  // the default. No names: a server with no sink at all.
  explicit PrivatePulse(std::vector<std::string> sink_names = {"vantiro_test_sink"});
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // The server address, as PULSE_SERVER holds it ("unix:/tmp/.../native").
  const std::string& server() const { return _server; }
  // The server's process id while it runs, else nullopt.
  std::optional<pid_t> pid() const;

  // Adds a null sink; it is recreated by restart().
  void add_sink(const std::string& name, int channels = 2);
  // Makes `name` the default sink; restart() keeps it the default.
  void set_default_sink(const std::string& name);

  // Kills the server (SIGKILL) and waits for it: the socket stops answering.
  void kill();
  // Kills the server if it runs, then starts a new one on the same socket
  // with the same sinks and default (volumes and mute back to fresh).
  void restart();
  // SIGSTOP: the socket accepts connections but nothing answers.
  void pause();
  // SIGCONT after pause().
  void resume();

  // Runs `pactl ARGS...` against this server and returns its standard
  // output. Throws std::runtime_error if pactl fails or takes over 10 s.
  std::string pactl(const std::vector<std::string>& args) const;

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
  };

  void _start();
  void _wait_until_ready(std::chrono::steady_clock::time_point deadline);
  std::string _log_tail() const;

  std::filesystem::path _dir;
  std::filesystem::path _socket;
  std::string _server;
  std::vector<Sink> _sinks;
  std::string _default_sink;
  pid_t _pid = -1;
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
