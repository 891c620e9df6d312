#include "pulse/private_pulse.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantiro::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr auto PACTL_TIMEOUT = std::chrono::seconds(10);

// Client-side settings every libpulse user in the test process picks up:
// our server, no autospawn of a real one, and no reading or writing of the
// user's own cookie or client.conf.
constexpr const char* CLIENT_VARIABLES[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE"};

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::filesystem::path make_temp_dir(const char* prefix) {
  // Unix socket paths are limited to about 100 bytes, so stay in /tmp rather
  // than a possibly deep TMPDIR.
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Couldn't create a temporary directory: " +
                             std::string(std::strerror(errno)));
  }
  return pattern;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("Couldn't write " + path.string());
}

// The process environment with some variables dropped and others set.
class Environment {
 public:
  Environment(const std::vector<std::string>& drop_prefixes,
              const std::vector<std::pair<std::string, std::string>>& set) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      bool dropped = false;
      for (const auto& prefix : drop_prefixes) {
        dropped = dropped || text.rfind(prefix, 0) == 0;
      }
      for (const auto& [name, value] : set) {
        dropped = dropped || text.rfind(name + "=", 0) == 0;
      }
      if (!dropped) _strings.push_back(text);
    }
    for (const auto& [name, value] : set) _strings.push_back(name + "=" + value);
    for (auto& text : _strings) _pointers.push_back(text.data());
    _pointers.push_back(nullptr);
  }
  char** get() { return _pointers.data(); }

 private:
  std::vector<std::string> _strings;
  std::vector<char*> _pointers;
};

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

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

PrivatePulse::PrivatePulse(std::vector<std::string> sink_names) {
  for (auto& name : sink_names) _sinks.push_back({std::move(name), 2});
  if (!_sinks.empty()) _default_sink = _sinks.front().name;
  _dir = make_temp_dir("vantiro-pulse");
  _socket = _dir / "runtime" / "native";
  _server = "unix:" + _socket.string();
  try {
    for (const char* sub : {"runtime", "home", "config", "state"}) {
      std::filesystem::create_directories(_dir / sub);
    }
    std::filesystem::permissions(_dir / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    write_file(_dir / "client.conf", "autospawn = no\n");
    _start();
  } catch (...) {
    kill();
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
  for (const auto& [name, value] : _previous_env) put_env(name.c_str(), value);
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

std::optional<pid_t> PrivatePulse::pid() const {
  return _pid > 0 ? std::optional<pid_t>(_pid) : std::nullopt;
}

void PrivatePulse::_start() {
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
    args.push_back("--load=module-null-sink sink_name=" + sink.name +
                   " channels=" + std::to_string(sink.channels));
  }
  // A server of its own: no session bus, display or user configuration.
  Environment env({"PULSE_", "DBUS_", "DISPLAY=", "WAYLAND_", "XDG_"},
                  {{"HOME", (_dir / "home").string()},
                   {"XDG_RUNTIME_DIR", (_dir / "runtime").string()},
                   {"XDG_CONFIG_HOME", (_dir / "config").string()},
                   {"XDG_STATE_HOME", (_dir / "state").string()},
                   {"PULSE_RUNTIME_PATH", (_dir / "runtime" / "pulse").string()},
                   {"PULSE_STATE_PATH", (_dir / "state").string()},
                   {"PULSE_CLIENTCONFIG", (_dir / "client.conf").string()}});
  const std::string log = (_dir / "pulseaudio.log").string();
  std::vector<char*> argv = argv_of(args);
  const pid_t parent = ::getpid();

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("Couldn't start pulseaudio: fork failed");
  if (child == 0) {
    // Dies with the test process even if that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::execvpe(argv[0], argv.data(), env.get());
    ::_exit(127);
  }
  _pid = child;
  _wait_until_ready(Clock::now() + START_TIMEOUT);
  if (!_default_sink.empty() && default_sink() != _default_sink) {
    pactl({"set-default-sink", _default_sink});
  }
}

void PrivatePulse::_wait_until_ready(Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      throw std::runtime_error("The private pulseaudio exited at start-up:\n" + _log_tail());
    }
    if (std::filesystem::exists(_socket)) {
      try {
        pactl({"info"});
        return;
      } catch (const std::runtime_error&) {
        // Not answering yet.
      }
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("The private pulseaudio did not answer within 10 s:\n" +
                               _log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string PrivatePulse::_log_tail() const {
  std::ifstream in(_dir / "pulseaudio.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

void PrivatePulse::add_sink(const std::string& name, int channels) {
  pactl({"load-module", "module-null-sink", "sink_name=" + name,
         "channels=" + std::to_string(channels)});
  _sinks.push_back({name, channels});
}

void PrivatePulse::set_default_sink(const std::string& name) {
  pactl({"set-default-sink", name});
  _default_sink = name;
}

void PrivatePulse::kill() {
  if (_pid <= 0) return;
  ::kill(_pid, SIGKILL);
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  _pid = -1;
}

void PrivatePulse::restart() {
  kill();
  _start();
}

void PrivatePulse::pause() {
  if (_pid > 0) ::kill(_pid, SIGSTOP);
}

void PrivatePulse::resume() {
  if (_pid > 0) ::kill(_pid, SIGCONT);
}

std::string PrivatePulse::pactl(const std::vector<std::string>& pactl_args) const {
  std::vector<std::string> args = {"pactl"};
  args.insert(args.end(), pactl_args.begin(), pactl_args.end());
  std::vector<char*> argv = argv_of(args);
  Environment env({"PULSE_"}, {{"PULSE_SERVER", _server},
                               {"PULSE_CLIENTCONFIG", (_dir / "client.conf").string()},
                               {"PULSE_COOKIE", (_dir / "cookie").string()},
                               {"HOME", (_dir / "home").string()},
                               {"LC_ALL", "C"}});

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pactl: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, "pactl", &actions, nullptr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("Couldn't run pactl: " + std::string(std::strerror(spawned)));
  }

  std::string output;
  bool timed_out = false;
  const auto deadline = Clock::now() + PACTL_TIMEOUT;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got == 0) break;
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string command = "pactl";
  for (const auto& arg : pactl_args) command += " " + arg;
  if (timed_out) throw std::runtime_error(command + " took over 10 s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(command + " failed: " + output);
  }
  return output;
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
