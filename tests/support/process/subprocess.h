#pragma once

// The one way the tests start other programs: servers, tray hosts, the
// program under test and one-shot tools like pactl.
//
// Everything the child needs (argument vector, whole environment, file
// names) is built before fork(), so the child runs only async-signal-safe
// calls until exec. A failed fork throws. The child starts with no blocked
// and no ignored signals and no descriptor of the parent's beyond its
// standard three (and `keep_fd`), and dies with the test (PR_SET_PDEATHSIG;
// Linux sends that when the thread that started the child ends, so start
// long-lived children from the test's main thread). When asked, it leads a
// process group of its own.
//
// Signals go only to the child's own pid or to its own group, and only
// while the child is unreaped, so that its pid cannot belong to another
// process yet. A group leader that has ended takes what is left of its
// group with it before it is reaped.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::test {

// Every member has a default, so designated initializers may name only
// what they change.
struct SpawnOptions {
  // NAME=value entries put in place of (or beside) the inherited ones.
  std::vector<std::string> set_env{};
  // Inherited entries whose name starts with one of these prefixes are
  // dropped ("PULSE_", "DISPLAY=" for exactly DISPLAY).
  std::vector<std::string> drop_env{};
  // When set, the child's environment is only `set_env`.
  bool clean_env = false;
  // Empty: /dev/null. Both may name the same file; output is appended. A
  // file that cannot be opened ends the child with status 127.
  std::filesystem::path stdout_file{};
  std::filesystem::path stderr_file{};
  // A descriptor of the parent's (for example a pipe's write end) that the
  // child gets as its stdout, or -1.
  int stdout_fd = -1;
  // Likewise for its stderr, or -1.
  int stderr_fd = -1;
  // The child's stderr goes wherever its stdout goes.
  bool stderr_to_stdout = false;
  // A descriptor the child keeps across exec (for example Xvfb's -displayfd),
  // or -1.
  int keep_fd = -1;
  // The child leads a new process group, so signal_group reaches what it
  // starts in turn.
  bool own_group = false;
  // Sent to the child when the test process ends. Linux sends it when the
  // thread that started the child ends, so start long-lived children from a
  // thread that lives as long as they should.
  int death_signal = SIGTERM;
  // Working directory of the child; empty: the parent's. One that does not
  // exist ends the child with status 127.
  std::filesystem::path work_dir{};
};

class Subprocess {
 public:
  // Starts `argv` (looked up on PATH). Throws std::runtime_error when the
  // fork fails; a program that cannot be executed ends with status 127.
  explicit Subprocess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  // Ends the child (terminate) if it still runs.
  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return _pid; }
  // Reaps the child if it has ended.
  bool alive();
  // The raw wait status once the child has ended and was reaped.
  std::optional<int> status() const { return _status; }

  // Nothing happens once the child has been reaped.
  void signal(int number);
  // The child's own group; only for children started with own_group.
  void signal_group(int number);

  // Waits at most `limit` for the child to end; its wait status, if it did.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // SIGTERM (to the group for own_group children), then SIGKILL after
  // `grace`; reaps the child.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL (to the group for own_group children) and reap.
  void kill();

 private:
  friend struct CommandRunner;
  // Whether the child has ended, waiting at most `limit`; does not reap.
  bool _ended_within(std::chrono::milliseconds limit);
  bool _ended_now();
  void _reap();
  void _send(int number, bool to_group);
  void _close_pidfd();

  pid_t _pid = -1;
  // Readable once the child has ended: an exact wait without polling.
  // -1 where the kernel has no pidfd_open.
  int _pidfd = -1;
  bool _own_group = false;
  bool _reaped = false;
  std::optional<int> _status;
};

struct CommandResult {
  // The wait status; absent when the command was killed for running too long.
  std::optional<int> status;
  // Its standard output (with its stderr interleaved when the options ask
  // for stderr_to_stdout).
  std::string output;
  // Its standard error, unless that went to `output`.
  std::string errors;
  // Exited by itself with status 0.
  bool succeeded() const;
};

// Runs a command to its end with its output captured, killing it after
// `limit`. The options' stdout settings are replaced by the capture. Output
// written by what the command left running after its own exit is not
// waited for.
CommandResult run_command(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vantiro::test
