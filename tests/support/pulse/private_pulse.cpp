#include "pulse/private_pulse.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process/environment.h"
#include "process/made_outside.h"
#include "process/own_home.h"
#include "process/subprocess.h"
#include "process/wait_until.h"

namespace vantiro::test {
namespace {

// Generous: a session manager restarted on a loaded machine has been seen
// to take over 10 s.
constexpr auto START_TIMEOUT = std::chrono::seconds(20);
constexpr auto PACTL_TIMEOUT = std::chrono::seconds(10);
constexpr auto POLL_STEP = std::chrono::milliseconds(10);

// Client-side settings every libpulse user in the test process picks up:
// our server, no autospawn of a real one, and no reading or writing of the
// user's own cookie or client.conf.
constexpr const char* CLIENT_VARIABLES[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE"};

// What a daemon of ours must not inherit: anything that would lead it to the
// user's own session, display, sound server or PipeWire instance.
const std::vector<std::string> SESSION_PREFIXES = {
    "PULSE_", "DBUS_", "DISPLAY=", "WAYLAND_", "XDG_", "PIPEWIRE_", "WIREPLUMBER_", "SPA_"};

std::filesystem::path make_temp_dir(const char* prefix) {
  // Unix socket paths are limited to about 100 bytes, so stay in /tmp rather
  // than a possibly deep TMPDIR.
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Couldn't create a temporary directory: " +
                             std::string(std::strerror(errno)));
  }
  note_made_outside(pattern);
  return pattern;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("Couldn't write " + path.string());
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The channel layout of a sink with this many channels, in PulseAudio's and
// in PipeWire's names; empty for a count without a usual layout.
std::string pulse_channel_map(int channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 2:
      return "front-left,front-right";
    case 6:
      return "front-left,front-right,front-center,lfe,rear-left,rear-right";
    default:
      return "";
  }
}

std::string pipewire_positions(int channels) {
  switch (channels) {
    case 1:
      return "[ MONO ]";
    case 2:
      return "[ FL FR ]";
    case 6:
      return "[ FL FR FC LFE RL RR ]";
    default:
      return "";
  }
}

// PipeWire 1.4 gives a null sink that has never processed audio a volume
// change only once a stream plays into it (0.3 applies it at once), so the
// fixture's sinks process always, as one that plays does; an idle one (see
// add_idle_sink) is made without it, as a desktop's virtual sink would be.
constexpr const char* ALWAYS_PROCESS = "node.always-process";

std::string null_sink_arguments(SoundServer kind, const std::string& name, int channels,
                                bool idle) {
  std::string arguments = "sink_name=" + name + " channels=" + std::to_string(channels);
  const std::string map = pulse_channel_map(channels);
  if (!map.empty()) arguments += " channel_map=" + map;
  if (kind == SoundServer::pipewire && !idle) {
    arguments += std::string(" sink_properties=") + ALWAYS_PROCESS + "=true";
  }
  return arguments;
}

struct Channel {
  std::uint32_t raw;
  int percent;
};

// Reads "Volume: front-left: 24248 /  37% / -25.91 dB,   front-right: ..."
// as one (raw, percent) pair per channel.
std::vector<Channel> parse_channels(const std::string& text) {
  std::vector<Channel> channels;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t percent_sign = text.find('%'); percent_sign != std::string::npos;
       percent_sign = text.find('%', percent_sign + 1)) {
    std::size_t at = percent_sign;
    while (at > 0 && is_digit(text[at - 1])) --at;
    const std::string percent = text.substr(at, percent_sign - at);
    while (at > 0 && text[at - 1] == ' ') --at;
    if (percent.empty() || at == 0 || text[at - 1] != '/') continue;
    --at;
    while (at > 0 && text[at - 1] == ' ') --at;
    const std::size_t raw_end = at;
    while (at > 0 && is_digit(text[at - 1])) --at;
    if (at == raw_end) continue;
    channels.push_back({static_cast<std::uint32_t>(std::stoul(text.substr(at, raw_end - at))),
                        std::stoi(percent)});
  }
  if (channels.empty()) throw std::runtime_error("Unexpected pactl output: " + text);
  return channels;
}

SpawnOptions daemon_options(SoundServer kind, const std::filesystem::path& dir,
                            const std::string& log_name) {
  SpawnOptions options;
  // A server of its own: no session bus, display or user configuration but
  // its own.
  options.drop_env = SESSION_PREFIXES;
  options.set_env = own_home_env(dir);
  options.set_env.push_back("PULSE_CLIENTCONFIG=" + (dir / "client.conf").string());
  if (kind == SoundServer::pulseaudio) {
    options.set_env.push_back("PULSE_RUNTIME_PATH=" + (dir / "runtime" / "pulse").string());
    options.set_env.push_back("PULSE_STATE_PATH=" + (dir / "state").string());
  } else {
    options.set_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "bus").string());
    // Nowhere: the machine's system bus is not ours to use (PipeWire would
    // ask it for realtime scheduling).
    options.set_env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                              (dir / "no-system-bus").string());
  }
  options.stdout_file = dir / log_name;
  options.stderr_file = dir / log_name;
  options.death_signal = SIGKILL;
  return options;
}

// Runs a PulseAudio client (pactl, pacat) against this server.
CommandResult run_client(const char* program, const std::string& server,
                         const std::filesystem::path& dir,
                         const std::vector<std::string>& client_args) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), client_args.begin(), client_args.end());
  // Always this server, also before PULSE_SERVER names it and whatever the
  // test process's own environment says.
  SpawnOptions options;
  options.drop_env = {"PULSE_"};
  options.set_env = {
      "PULSE_SERVER=" + server, "PULSE_CLIENTCONFIG=" + (dir / "client.conf").string(),
      "PULSE_COOKIE=" + (dir / "cookie").string(), "HOME=" + (dir / "home").string(), "LC_ALL=C"};
  return run_command(args, options, PACTL_TIMEOUT);
}

CommandResult run_pactl(const std::string& server, const std::filesystem::path& dir,
                        const std::vector<std::string>& pactl_args) {
  return run_client("pactl", server, dir, pactl_args);
}

// What a pactl call answered, for a wait's message.
std::string answer_of(const CommandResult& result) {
  if (!result.status) return "no answer within " + std::to_string(PACTL_TIMEOUT.count()) + " s";
  std::string text = result.output + result.errors;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (result.succeeded()) return text.empty() ? "ok" : text;
  return "failed: " + text;
}

struct Version {
  int major = 0;
  int minor = 0;
  bool at_least(int wanted_major, int wanted_minor) const {
    return major != wanted_major ? major > wanted_major : minor >= wanted_minor;
  }
};

// The installed WirePlumber's version as it reports it ("Linked with
// libwireplumber 0.5.8"), asked once: 0.5 reads only SPA-JSON fragments and
// refuses Lua configuration files, 0.4 reads only Lua.
Version wireplumber_version() {
  static const Version version = [] {
    const CommandResult result = run_command({"wireplumber", "--version"});
    const std::string marker = "libwireplumber ";
    const std::size_t at = result.output.rfind(marker);
    Version found;
    char dot = 0;
    std::istringstream text(at == std::string::npos ? ""
                                                    : result.output.substr(at + marker.size()));
    if (!result.succeeded() || !(text >> found.major >> dot >> found.minor) || dot != '.') {
      throw std::runtime_error("Couldn't tell the version of wireplumber: " + answer_of(result));
    }
    return found;
  }();
  return version;
}

}  // namespace

SoundServer sound_server_under_test() {
  const std::optional<std::string> name = get_env("VANTIRO_TEST_SOUND_SERVER");
  if (!name || name->empty() || *name == "pulseaudio") return SoundServer::pulseaudio;
  if (*name == "pipewire") return SoundServer::pipewire;
  throw std::runtime_error("VANTIRO_TEST_SOUND_SERVER=" + *name +
                           ": expected \"pulseaudio\" or \"pipewire\"");
}

PrivatePulse::PrivatePulse(std::vector<std::string> sink_names) : _kind(sound_server_under_test()) {
  for (auto& name : sink_names) _sinks.push_back({std::move(name), 2, false});
  if (!_sinks.empty()) _default_sink = _sinks.front().name;
  _dir = make_temp_dir("vantiro-pulse");
  // pipewire-pulse serves $XDG_RUNTIME_DIR/pulse/native; pulseaudio is told
  // its socket.
  _socket = _kind == SoundServer::pipewire ? _dir / "runtime" / "pulse" / "native"
                                           : _dir / "runtime" / "native";
  _server = "unix:" + _socket.string();
  try {
    own_home(_dir);
    write_file(_dir / "client.conf", "autospawn = no\n");
    _start();
  } catch (...) {
    kill();
    if (_session_bus) _session_bus->kill();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
    throw;
  }
  for (const char* name : CLIENT_VARIABLES) _previous_env.emplace_back(name, get_env(name));
  ::setenv("PULSE_SERVER", _server.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (_dir / "client.conf").c_str(), 1);
  ::setenv("PULSE_COOKIE", (_dir / "cookie").c_str(), 1);
}

PrivatePulse::~PrivatePulse() {
  kill();
  if (_session_bus) _session_bus->kill();
  for (const auto& [name, value] : _previous_env) put_env(name.c_str(), value);
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

std::optional<pid_t> PrivatePulse::pid() const {
  if (_daemons.empty() || _daemons.back().status()) return std::nullopt;
  return _daemons.back().pid();
}

void PrivatePulse::_start() {
  // Sockets of a killed server; the next one makes its own.
  std::error_code ignored;
  std::filesystem::remove(_socket, ignored);
  std::filesystem::remove(_dir / "runtime" / "pipewire-0", ignored);
  if (_kind == SoundServer::pipewire) {
    _start_pipewire();
  } else {
    _start_pulseaudio();
  }
  if (_default_sink.empty() && _kind == SoundServer::pipewire) {
    // Without a sink of ours, pipewire-pulse makes "auto_null", and the
    // session manager makes it the default a moment later.
    _wait_for("choosing a default sink of its own", [this](Answers& seen) {
      const CommandResult result = run_pactl(_server, _dir, {"get-default-sink"});
      seen.saw("get-default-sink: " + answer_of(result));
      return result.succeeded() && result.output.rfind("@DEFAULT_SINK@", 0) != 0;
    });
  }
  if (!_default_sink.empty()) _hold_default_sink("choosing the default sink");
}

void PrivatePulse::_hold_default_sink(const char* what) {
  // Asked until it holds: PipeWire's session manager may come up after
  // pipewire-pulse, and choose a default of its own first; until it has made
  // its metadata, pipewire-pulse refuses the change ("Not supported").
  // A restarted session manager that chose another default while ours was
  // already stored can stay on its choice however often the same value is
  // stored again (every set accepted, a thousand times over), as if only
  // changes reached it. Storing the one it chose first makes ours a change
  // again.
  _wait_for(what, [this](Answers& seen) {
    const CommandResult result = run_pactl(_server, _dir, {"get-default-sink"});
    if (result.succeeded() && result.output == _default_sink + "\n") return true;
    const std::string chosen =
        result.succeeded() && !result.output.empty() ? answer_of(result) : "";
    std::string answer = "get-default-sink: " + answer_of(result);
    if (!chosen.empty() && chosen.front() != '@') {
      answer += "; set-default-sink " + chosen + ": " +
                answer_of(run_pactl(_server, _dir, {"set-default-sink", chosen}));
    }
    const CommandResult set = run_pactl(_server, _dir, {"set-default-sink", _default_sink});
    seen.saw(answer + "; set-default-sink " + _default_sink + ": " + answer_of(set));
    return false;
  });
}

void PrivatePulse::_start_pulseaudio() {
  std::vector<std::string> args = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--system=no",
      "--realtime=no",
      "--high-priority=no",
      "--log-target=stderr",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + _socket.string()};
  for (const auto& sink : _sinks) {
    args.push_back("--load=module-null-sink " +
                   null_sink_arguments(_kind, sink.name, sink.channels, sink.idle));
  }
  _start_daemon(args, "pulseaudio.log");
  _wait_for("starting pulseaudio", [this](Answers& seen) {
    return std::filesystem::exists(_socket) && _pactl_info(seen);
  });
}

void PrivatePulse::_start_pipewire() {
  if (!_session_bus || !_session_bus->alive()) {
    const std::filesystem::path bus = _dir / "bus";
    _session_bus = std::make_unique<Subprocess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + bus.string()},
        daemon_options(_kind, _dir, "dbus.log"));
    _wait_for("starting dbus-daemon", [&bus](Answers& seen) {
      seen.saw("no socket at " + bus.string());
      return std::filesystem::exists(bus);
    });
  }
  _write_pipewire_config();
  // In the order a desktop session starts them: the graph, its session
  // manager, then the PulseAudio server on top.
  _start_daemon({"pipewire"}, "pipewire.log");
  _wait_for("starting pipewire", [this](Answers& seen) {
    seen.saw("no socket at " + (_dir / "runtime" / "pipewire-0").string());
    return std::filesystem::exists(_dir / "runtime" / "pipewire-0");
  });
  _start_daemon({"wireplumber"}, "wireplumber.log");
  _start_daemon({"pipewire-pulse"}, "pipewire-pulse.log");
  _wait_for("starting pipewire-pulse", [this](Answers& seen) { return _pactl_info(seen); });
}

void PrivatePulse::_write_pipewire_config() const {
  // Null sinks made by PipeWire itself, so that a restart brings back every
  // sink, those added later through pactl included.
  std::ostringstream objects;
  objects << "context.objects = [\n";
  for (const auto& sink : _sinks) {
    const std::string positions = pipewire_positions(sink.channels);
    objects << "  { factory = adapter\n"
            << "    args = {\n"
            << "      factory.name = support.null-audio-sink\n"
            << "      node.name = \"" << sink.name << "\"\n"
            << "      node.description = \"" << sink.name << "\"\n"
            << "      media.class = Audio/Sink\n"
            << (positions.empty() ? "      audio.channels = " + std::to_string(sink.channels)
                                  : "      audio.position = " + positions)
            << (sink.idle ? "" : std::string("\n      ") + ALWAYS_PROCESS + " = true")
            << "\n    }\n  }\n";
  }
  objects << "]\n";
  write_file(_dir / "config" / "pipewire" / "pipewire.conf.d" / "50-vantiro-sinks.conf",
             objects.str());
  // No real hardware: WirePlumber's device monitors stay off, each version
  // told in the only format it reads.
  const std::filesystem::path config = _dir / "config" / "wireplumber";
  if (wireplumber_version().at_least(0, 5)) {
    // The hardware features of the main profile, which pull in the monitors.
    write_file(config / "wireplumber.conf.d" / "51-vantiro-no-devices.conf",
               "wireplumber.profiles = {\n"
               "  main = {\n"
               "    hardware.audio = disabled\n"
               "    hardware.bluetooth = disabled\n"
               "    hardware.video-capture = disabled\n"
               "  }\n"
               "}\n");
  } else {
    // The names sort after the stock 50-*-config.lua that enable them and
    // before the 90-enable-all.lua that starts them.
    write_file(config / "main.lua.d" / "51-vantiro-no-devices.lua",
               "alsa_monitor.enabled = false\n"
               "v4l2_monitor.enabled = false\n"
               "libcamera_monitor.enabled = false\n");
    write_file(config / "bluetooth.lua.d" / "51-vantiro-no-devices.lua",
               "bluez_monitor.enabled = false\n");
  }
}

bool PrivatePulse::_pactl_info(Answers& seen) const {
  const CommandResult result = run_pactl(_server, _dir, {"info"});
  seen.saw("info: " + (result.succeeded() ? std::string("ok") : answer_of(result)));
  return result.succeeded();
}

void PrivatePulse::_start_daemon(std::vector<std::string> argv, const std::string& log_name) {
  _daemons.emplace_back(argv, daemon_options(_kind, _dir, log_name));
}

void PrivatePulse::_wait_for(const char* what, const std::function<bool(Answers&)>& done) {
  bool ended = false;
  Answers seen;
  const bool held = wait_until(
      [&] {
        for (auto& daemon : _daemons) ended = ended || !daemon.alive();
        if (_session_bus) ended = ended || !_session_bus->alive();
        return ended || done(seen);
      },
      START_TIMEOUT, {}, POLL_STEP);
  if (ended) {
    throw std::runtime_error(std::string("The private sound server exited while ") + what +
                             "; it answered " + seen.str() + ":\n" + _log_tail());
  }
  if (!held) {
    throw std::runtime_error("The private sound server took over " +
                             std::to_string(START_TIMEOUT.count()) + " s " + what +
                             "; it answered " + seen.str() + ":\n" + _log_tail());
  }
}

std::string PrivatePulse::_log_tail() const {
  std::string tails;
  for (const char* name :
       {"pulseaudio.log", "dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
    std::ifstream in(_dir / name);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    tails += std::string("--- ") + name + "\n" +
             (all.size() > 2000 ? all.substr(all.size() - 2000) : all);
  }
  return tails;
}

std::vector<std::string> PrivatePulse::null_sink_module(const std::string& name, int channels,
                                                        bool idle) const {
  std::vector<std::string> args = {"load-module", "module-null-sink"};
  std::istringstream words(null_sink_arguments(_kind, name, channels, idle));
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

void PrivatePulse::add_sink(const std::string& name, int channels) {
  _add_sink(name, channels, false);
}

void PrivatePulse::add_idle_sink(const std::string& name) { _add_sink(name, 2, true); }

void PrivatePulse::_add_sink(const std::string& name, int channels, bool idle) {
  pactl(null_sink_module(name, channels, idle));
  _sinks.push_back({name, channels, idle});
  // PipeWire may list the sink a moment after the module's load returns.
  Answers seen;
  if (!wait_until(
          [&] {
            const CommandResult result = run_pactl(_server, _dir, {"get-sink-mute", name});
            seen.saw(answer_of(result));
            return result.succeeded();
          },
          START_TIMEOUT, {}, POLL_STEP)) {
    throw std::runtime_error("The sink " + name + " did not appear; get-sink-mute answered " +
                             seen.str());
  }
}

void PrivatePulse::set_default_sink(const std::string& name) {
  pactl({"set-default-sink", name});
  _default_sink = name;
  // pipewire-pulse answers before its session manager has made the change,
  // and for a few milliseconds a call may still reach the old default.
  Answers seen;
  if (!wait_until(
          [&] {
            const std::string now = default_sink();
            seen.saw(now);
            return now == name;
          },
          START_TIMEOUT, {}, POLL_STEP)) {
    throw std::runtime_error("The default sink did not become " + name + "; it was " + seen.str());
  }
}

void PrivatePulse::kill() {
  while (!_daemons.empty()) {
    _daemons.back().kill();
    _daemons.pop_back();
  }
}

void PrivatePulse::restart() {
  kill();
  _start();
}

void PrivatePulse::restart_session_manager() {
  if (_kind != SoundServer::pipewire || _daemons.size() != 3) {
    throw std::logic_error("restart_session_manager needs a running PipeWire");
  }
  // The daemons are kept in their start order: pipewire, wireplumber,
  // pipewire-pulse.
  _daemons[1].kill();
  _daemons[1] = Subprocess({"wireplumber"}, daemon_options(_kind, _dir, "wireplumber.log"));
  _hold_default_sink("restarting the session manager");
}

void PrivatePulse::pause() {
  if (!_daemons.empty()) _daemons.back().signal(SIGSTOP);
}

void PrivatePulse::resume() {
  if (!_daemons.empty()) _daemons.back().signal(SIGCONT);
}

void PrivatePulse::open_to_other_users() const {
  namespace fs = std::filesystem;
  constexpr auto search = fs::perms::group_exec | fs::perms::others_exec;
  for (fs::path dir = _socket.parent_path(); dir != _dir.parent_path(); dir = dir.parent_path()) {
    fs::permissions(dir, search, fs::perm_options::add);
  }
  fs::permissions(
      _socket,
      fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec,
      fs::perm_options::add);
  for (const char* file : {"client.conf", "cookie"}) {
    std::error_code missing;
    fs::permissions(_dir / file, fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add, missing);
  }
}

bool PrivatePulse::session_manager_restores_sink_levels() const {
  return _kind == SoundServer::pipewire && wireplumber_version().at_least(0, 5);
}

void PrivatePulse::play_silence(const std::string& sink) const {
  // A fifth of a second: enough for the sink to run a few cycles.
  const std::filesystem::path silence = _dir / "silence.raw";
  if (!std::filesystem::exists(silence)) {
    write_file(silence, std::string(48000 / 5 * 2 * 2, '\0'));
  }
  const CommandResult result =
      run_client("pacat", _server, _dir,
                 {"--playback", "--device=" + sink, "--raw", "--format=s16le", "--rate=48000",
                  "--channels=2", silence.string()});
  if (!result.succeeded()) {
    throw std::runtime_error("pacat into " + sink + ": " + answer_of(result));
  }
}

std::string PrivatePulse::pactl(const std::vector<std::string>& args) const {
  const CommandResult result = run_pactl(_server, _dir, args);
  const std::string command = "pactl " + joined(args);
  if (!result.status) throw std::runtime_error(command + " took over 10 s");
  if (!result.succeeded())
    throw std::runtime_error(command + " failed: " + result.output + result.errors);
  return result.output;
}

void PrivatePulse::set_sink_volumes(const std::string& sink,
                                    const std::vector<std::uint32_t>& volumes) const {
  std::vector<std::string> args = {"set-sink-volume", sink};
  for (const auto volume : volumes) args.push_back(std::to_string(volume));
  pactl(args);
}

std::vector<std::uint32_t> PrivatePulse::sink_volumes(const std::string& sink) const {
  std::vector<std::uint32_t> volumes;
  for (const auto& channel : parse_channels(pactl({"get-sink-volume", sink}))) {
    volumes.push_back(channel.raw);
  }
  return volumes;
}

std::vector<int> PrivatePulse::sink_percents(const std::string& sink) const {
  std::vector<int> percents;
  for (const auto& channel : parse_channels(pactl({"get-sink-volume", sink}))) {
    percents.push_back(channel.percent);
  }
  return percents;
}

bool PrivatePulse::sink_muted(const std::string& sink) const {
  const std::string text = pactl({"get-sink-mute", sink});
  if (text.find("Mute: yes") != std::string::npos) return true;
  if (text.find("Mute: no") != std::string::npos) return false;
  throw std::runtime_error("Unexpected pactl output: " + text);
}

std::string PrivatePulse::default_sink() const {
  std::string name = pactl({"get-default-sink"});
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

NoPulseServer::NoPulseServer() : _dir(make_temp_dir("vantiro-nopulse")) {
  _previous_pulse_server = get_env("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + (_dir / "native").string()).c_str(), 1);
}

NoPulseServer::~NoPulseServer() {
  put_env("PULSE_SERVER", _previous_pulse_server);
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

}  // namespace vantiro::test
