// The subprocess helper that every test uses to start servers and programs:
// what reaches the child, and that its signals reach only the child and what
// the child started, never a pid it no longer owns.

#include "process/subprocess.h"
#include "process/scratch_folder.h"
#include "process/wait_until.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// One recorded kill() call. The target is kept as passed, so a group signal shows up as the
// negated pid of the group's leader.
struct Sent {
  pid_t target;
  int number;
  // The pid (or group leader) was a child of this process, not yet reaped,
  // when the signal went: its pid could not belong to anyone else.
  bool unreaped;
  bool operator==(const Sent&) const = default;
};

std::mutex sent_lock;
// Filled by the kill() below and emptied by take_sent(), both under sent_lock.
std::vector<Sent> sent;

// Hands over the record and leaves it empty, so each call covers only the signals sent since the
// one before.
std::vector<Sent> take_sent() {
  std::lock_guard guard(sent_lock);
  return std::exchange(sent, {});
}

}  // namespace

// Every kill() of this program, the helper's included, comes here: it is
// recorded, and one that would reach every process (0, -1, 1) is refused
// rather than passed on, so a faulty helper fails a test, not the machine.
extern "C" int kill(pid_t pid, int number) noexcept {
  siginfo_t info{};
  // Asked before the signal goes out, because afterwards the answer could differ. WNOHANG makes
  // this succeed for a child that still runs, and WNOWAIT leaves an ended one for the helper to
  // reap. It fails once the child is reaped or if it was never ours. For a group target such as
  // -500, the leader 500 is checked.
  const bool unreaped = ::waitid(P_PID, static_cast<id_t>(pid < 0 ? -pid : pid), &info,
                                 WEXITED | WNOHANG | WNOWAIT) == 0;
  {
    std::lock_guard guard(sent_lock);
    sent.push_back({pid, number, unreaped});
  }
  if (pid >= -1 && pid <= 1) {
    errno = EPERM;
    return -1;
  }
  // The raw system call is needed because ::kill here would call this same function again without
  // end.
  return static_cast<int>(::syscall(SYS_kill, pid, number));
}

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class SubprocessTest : public ::testing::Test {
 protected:
  SubprocessTest() {
    // Orphans of the children come to this process, so a test can see
    // whether a grandchild ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Drops whatever earlier tests in this process recorded.
    take_sent();
  }

  // The pid a shell child wrote to `file`.
  pid_t written_pid(const fs::path& file) {
    pid_t pid = -1;
    // The shell creates the file before it writes the pid, so a missing or still empty file counts
    // as not ready and is read again. If no pid ever comes, the result is not above 1, which the
    // callers assert against.
    wait_until([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid);
    });
    return pid;
  }

  // Whether the grandchild `pid` ends: reaped here once it is an orphan
  // (this process is its subreaper), or by its own parent.
  static bool grandchild_ends(pid_t pid) {
    return wait_until(
        [pid] {
          // Returns 0 while an adopted grandchild still runs and -1 while it belongs to another
          // parent; in both cases /proc decides.
          if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          // The line starts like "123 (sleep) S", so the third word is the state. Splitting at
          // blanks works because the name of the sleep command holds none.
          std::string number, name, state;
          // Gone, or a zombie its parent has yet to reap.
          return !(stat >> number >> name >> state) || state == "Z";
        },
        std::chrono::seconds(10));
  }

  // Must stay declared before dir, which refers to the path stored inside it.
  const ScratchFolder scratch{"vantiro-subprocess-"};
  const fs::path& dir = scratch.path();
};

TEST_F(SubprocessTest, AProgramThatCannotBeExecutedEndsWithStatus127) {
  // The exec fails only after the fork, so the constructor succeeds and the failure shows up as an
  // exit status.
  Subprocess child({"/nonexistent/vantiro-no-such-program"});
  const auto status = child.wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 127);
}

TEST_F(SubprocessTest, TheEnvironmentIsTheParentsWithTheChangesAsked) {
  ::setenv("VANTIRO_TEST_KEPT", "kept", 1);
  ::setenv("VANTIRO_TEST_DROPPED", "dropped", 1);
  ::setenv("VANTIRO_TEST_REPLACED", "old", 1);
  SpawnOptions options;
  options.set_env = {"VANTIRO_TEST_REPLACED=new", "VANTIRO_TEST_ADDED=added"};
  // The trailing "=" limits the prefix to this one name; without it, longer names with the same
  // start would be dropped too.
  options.drop_env = {"VANTIRO_TEST_DROPPED="};
  const auto result = run_command({"env"}, options);
  ASSERT_TRUE(result.succeeded()) << result.errors;
  // Matches whole lines only, either after a newline or at the very start of the output, where no
  // newline comes before.
  const auto has = [&](const std::string& line) {
    return result.output.find("\n" + line + "\n") != std::string::npos ||
           result.output.rfind(line + "\n", 0) == 0;
  };
  EXPECT_TRUE(has("VANTIRO_TEST_KEPT=kept")) << result.output;
  EXPECT_TRUE(has("VANTIRO_TEST_REPLACED=new")) << result.output;
  EXPECT_TRUE(has("VANTIRO_TEST_ADDED=added")) << result.output;
  EXPECT_FALSE(has("VANTIRO_TEST_REPLACED=old")) << result.output;
  EXPECT_EQ(result.output.find("VANTIRO_TEST_DROPPED"), std::string::npos) << result.output;
}

TEST_F(SubprocessTest, RunCommandKeepsOutputAndErrorsApart) {
  const auto result = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(WEXITSTATUS(*result.status), 3);
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.errors, "err\n");
}

TEST_F(SubprocessTest, RunCommandEndsWithTheCommandNotWithWhatItLeftHoldingItsOutput) {
  SpawnOptions options;
  // With a group of its own, the shell's reaping also kills the sleep, so it does not linger after
  // the test.
  options.own_group = true;
  // The background sleep keeps the pipe open long after the shell's exit.
  const auto result =
      run_command({"sh", "-c", "sleep 600 & echo started"}, options, std::chrono::seconds(60));
  // Waiting for the pipe to close would run into the 60 s limit, and a command killed at its limit
  // has no status, so succeeded() would be false.
  ASSERT_TRUE(result.succeeded()) << "waited for the background process";
  EXPECT_EQ(result.output, "started\n");
}

TEST_F(SubprocessTest, RunCommandKillsACommandThatRunsTooLong) {
  const auto result = run_command({"sleep", "600"}, {}, milliseconds(200));
  EXPECT_FALSE(result.status.has_value());
}

TEST_F(SubprocessTest, NothingIsSignalledOnceTheChildIsReaped) {
  for (const bool own_group : {false, true}) {
    SpawnOptions options;
    options.own_group = own_group;
    std::optional<Subprocess> child(std::in_place, std::vector<std::string>{"true"}, options);
    ASSERT_TRUE(child->wait_exit().has_value()) << "own_group " << own_group;
    // Reaping a group leader itself sends SIGKILL to the group, which must not count against the
    // calls below.
    take_sent();
    child->signal(SIGTERM);
    if (own_group) child->signal_group(SIGTERM);
    child->terminate();
    child->kill();
    EXPECT_FALSE(child->alive());
    // The moved-from object holds no pid and the new one takes over the reaped state, so neither
    // may send anything, nor may the destructor that reset() runs.
    Subprocess moved = std::move(*child);
    child->signal(SIGTERM);
    child->terminate();
    child.reset();
    moved.signal(SIGTERM);
    EXPECT_TRUE(take_sent().empty()) << "own_group " << own_group;
  }
}

// One way to end a child; the name is used in failure messages and in the generated test name.
struct EndCase {
  const char* name;
  std::vector<std::string> argv;
  std::function<void(Subprocess&)> end;
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.name; }

class SignalTargets : public SubprocessTest,
                      public ::testing::WithParamInterface<std::tuple<EndCase, bool>> {};

TEST_P(SignalTargets, EverySignalGoesToTheUnreapedChildOrItsOwnGroup) {
  const auto& [c, own_group] = GetParam();
  const std::string name = std::string(c.name) + (own_group ? " (own group)" : "");
  SpawnOptions options;
  options.own_group = own_group;
  pid_t pid = -1;
  {
    // The inner scope runs the destructor before the checks, which is all that ends the child in
    // the "destructor" case.
    Subprocess child(c.argv, options);
    pid = child.pid();
    c.end(child);
  }
  siginfo_t info{};
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0)
      << name << ": the child was left unreaped";
  const auto signals = take_sent();
  // Without a recorded signal the loop below would check nothing and pass.
  EXPECT_FALSE(signals.empty()) << name;
  for (const auto& signal : signals) {
    EXPECT_TRUE(signal.target == pid || (own_group && signal.target == -pid))
        << name << ": signal " << signal.number << " sent to " << signal.target;
    EXPECT_TRUE(signal.unreaped) << name << ": signal " << signal.number << " sent to "
                                 << signal.target << " after the child was reaped";
  }
}

const std::vector<std::string> SLEEPER = {"sleep", "600"};
// Ignores SIGTERM, so that terminate() must go on to SIGKILL.
const std::vector<std::string> STUBBORN = {"sh", "-c", "trap '' TERM; while :; do sleep 1; done"};

// Until the shell ignores SIGTERM: a signal before its trap would end it.
void wait_for_trap(Subprocess& child) {
  wait_until([&] {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "SigIgn:") {
        std::string mask;
        // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM is 15, so its bit is 14 and
        // the mask contains 4000.
        status >> mask;
        return (std::stoull(mask, nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
      }
    }
    return false;
  });
}

// Five ways to end a child, each with and without a group of its own, make ten tests.
INSTANTIATE_TEST_SUITE_P(
    Ends, SignalTargets,
    ::testing::Combine(::testing::Values(EndCase{"terminate", SLEEPER,
                                                 [](Subprocess& child) { child.terminate(); }},
                                         EndCase{"terminate escalating to kill", STUBBORN,
                                                 [](Subprocess& child) {
                                                   wait_for_trap(child);
                                                   // A short grace, since this child never obeys
                                                   // SIGTERM and the whole grace is spent waiting.
                                                   child.terminate(milliseconds(200));
                                                 }},
                                         EndCase{"kill", SLEEPER,
                                                 [](Subprocess& child) { child.kill(); }},
                                         EndCase{"signal then wait", SLEEPER,
                                                 [](Subprocess& child) {
                                                   child.signal(SIGTERM);
                                                   child.wait_exit();
                                                 }},
                                         EndCase{"destructor", SLEEPER, [](Subprocess&) {}}),
                       ::testing::Bool()),
    [](const auto& test_info) {
      // GoogleTest accepts only letters, digits and underscores here, so "signal then wait"
      // becomes "signal_then_wait", with "_OwnGroup" added for the group variant.
      std::string name = std::get<0>(test_info.param).name;
      for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name + (std::get<1>(test_info.param) ? "_OwnGroup" : "");
    });

TEST_F(SubprocessTest, TerminateEndsWhatAGroupLeaderStarted) {
  const fs::path file = dir / "grandchild";
  SpawnOptions options;
  options.own_group = true;
  // The final wait keeps the shell alive, so the leader is still running when terminate() signals
  // the group.
  Subprocess child({"sh", "-c", "sleep 600 & echo $! > " + file.string() + "; wait"}, options);
  const pid_t grandchild = written_pid(file);
  // Also keeps -1 out of grandchild_ends(), where waitpid would take it to mean any child.
  ASSERT_GT(grandchild, 1);
  child.terminate();
  EXPECT_TRUE(grandchild_ends(grandchild)) << "the grandchild outlived terminate()";
}

TEST_F(SubprocessTest, SignalGroupReachesAGrandchild) {
  const fs::path file = dir / "grandchild";
  SpawnOptions options;
  options.own_group = true;
  Subprocess child({"sh", "-c", "sleep 600 & echo $! > " + file.string() + "; wait"}, options);
  const pid_t grandchild = written_pid(file);
  ASSERT_GT(grandchild, 1);
  // The shell is in the group as well, so this ends it too and the wait below returns.
  child.signal_group(SIGKILL);
  ASSERT_TRUE(child.wait_exit().has_value());
  EXPECT_TRUE(grandchild_ends(grandchild)) << "the group signal missed the grandchild";
}

TEST_F(SubprocessTest, AGroupLeaderThatEndsByItselfTakesItsGroupAlong) {
  const fs::path file = dir / "grandchild";
  SpawnOptions options;
  options.own_group = true;
  // Without a final wait the shell exits right after writing the pid, while the sleep still runs.
  // No signal is asked for here: the SIGKILL to the group comes from the reaping in wait_exit().
  Subprocess child({"sh", "-c", "sleep 600 & echo $! > " + file.string()}, options);
  ASSERT_TRUE(child.wait_exit().has_value());
  const pid_t grandchild = written_pid(file);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(grandchild_ends(grandchild)) << "the grandchild outlived its group's leader";
}

TEST_F(SubprocessTest, AChildEndsOnSigtermThatTheParentBlocksOrIgnores) {
  // Both a blocked and an ignored signal are inherited through fork and exec, so each is tried in
  // turn.
  for (const bool blocked : {true, false}) {
    const char* how = blocked ? "blocked" : "ignored";
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous_mask;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_action {};
    if (blocked) {
      ::pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
    } else {
      ::sigaction(SIGTERM, &ignore, &previous_action);
    }
    // Started while the parent's setting is in force; the setting is undone straight afterwards,
    // before any assertion can leave the test early.
    Subprocess child({"sleep", "600"});
    if (blocked) {
      ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    } else {
      ::sigaction(SIGTERM, &previous_action, nullptr);
    }
    child.signal(SIGTERM);
    const auto status = child.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "SIGTERM stayed " << how << " in the child";
    // Death by SIGTERM itself is required, as any other ending would not show that the signal was
    // delivered.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << how;
  }
}

}  // namespace
}  // namespace vantiro::test
