#include "program/single_instance.h"
#include "process/text_file.h"

#include "process/environment.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/unix_sockets.h"
#include "process/wait_until.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vantiro::app::SingleInstance;
using vantiro::test::connect_unix_socket;
using vantiro::test::get_env;
using vantiro::test::listening_unix_sockets;
using vantiro::test::put_env;
using vantiro::test::read_text;
using vantiro::test::ScratchFolder;
using vantiro::test::Subprocess;
using vantiro::test::wait_until;

// Display names no private display of another test uses.
std::string display(int n) { return ":" + std::to_string(700000 + (::getpid() % 100000) * 2 + n); }

void set_session(const std::optional<std::string>& x11, const std::optional<std::string>& wayland) {
  put_env("DISPLAY", x11);
  put_env("WAYLAND_DISPLAY", wayland);
}

// Where a copy may keep its lock: its own runtime directory, or none at all.
enum class Place { runtime_dir, nowhere };

// The session and runtime directory of this process (and what it starts)
// for one test, given back as they were after it.
class SessionEnvironment {
 public:
  explicit SessionEnvironment(Place place) {
    fs::create_directory(_run);
    fs::permissions(_run, fs::perms::owner_all, fs::perm_options::replace);
    put_env("XDG_RUNTIME_DIR",
            place == Place::runtime_dir ? std::optional(_run.string()) : std::nullopt);
    set_session(display(0), std::nullopt);
  }
  ~SessionEnvironment() {
    for (const auto& [name, value] : _saved) put_env(name, value);
    fs::current_path(_work_dir);
  }
  SessionEnvironment(const SessionEnvironment&) = delete;
  SessionEnvironment& operator=(const SessionEnvironment&) = delete;

  const fs::path& home() const { return _scratch.path(); }
  const fs::path& run() const { return _run; }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> _saved{
      {"XDG_RUNTIME_DIR", get_env("XDG_RUNTIME_DIR")},
      {"DISPLAY", get_env("DISPLAY")},
      {"WAYLAND_DISPLAY", get_env("WAYLAND_DISPLAY")}};
  const fs::path _work_dir = fs::current_path();
  const ScratchFolder _scratch{"vantiro-lock-env-"};
  const fs::path _run = _scratch.path() / "run";
};

const char* place_name(Place place) { return place == Place::runtime_dir ? "RuntimeDir" : "None"; }
void PrintTo(Place place, std::ostream* out) { *out << place_name(place); }

struct Sessions {
  const char* name;
  std::optional<std::string> first_display;
  std::optional<std::string> second_display;
  std::optional<std::string> wayland;
  // Whether the second copy finds the first one's lock.
  bool same_session;
};

// By name: the default printout holds addresses, which change from build to build.
void PrintTo(const Sessions& c, std::ostream* out) { *out << c.name; }

class SessionLock : public ::testing::TestWithParam<std::tuple<Sessions, Place>> {};

TEST_P(SessionLock, ALaterCopyDefersOnlyToOneOfItsOwnSession) {
  const auto& [sessions, place] = GetParam();
  const SessionEnvironment environment(place);
  set_session(sessions.first_display, sessions.wayland);
  const SingleInstance first;
  ASSERT_TRUE(first.first());
  set_session(sessions.second_display, sessions.wayland);
  const SingleInstance second;
  EXPECT_EQ(second.first(), !sessions.same_session);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionLock,
    ::testing::Combine(
        ::testing::Values(
            Sessions{"SameDisplay", display(0), display(0), std::nullopt, true},
            Sessions{"SameDisplayOtherScreen", display(0), display(0) + ".0", std::nullopt, true},
            // The local socket by name is the same display.
            Sessions{"UnixSocketDisplay", "unix" + display(0), display(0), std::nullopt, true},
            Sessions{"UnixSocketDisplayOtherScreen", display(0) + ".0", "unix" + display(0),
                     std::nullopt, true},
            Sessions{"OtherDisplay", display(0), display(1), std::nullopt, false},
            Sessions{"UnixSocketOtherDisplay", "unix" + display(0), display(1), std::nullopt,
                     false},
            // Nothing to share, and a copy that cannot run must say why rather
            // than defer to another that cannot run either.
            Sessions{"NoDisplay", std::nullopt, std::nullopt, std::nullopt, false},
            Sessions{"SameWayland", std::nullopt, std::nullopt,
                     "/tmp/vantiro-lock-test-" + std::to_string(::getpid()), true}),
        ::testing::Values(Place::runtime_dir, Place::nowhere)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + "_" +
             place_name(std::get<1>(param_info.param));
    });

// A copy that ends leaves the user's runtime directory as it found it, and
// the lock to the next copy.
TEST(RuntimeDirLock, IsGoneWithTheCopyThatHeldIt) {
  const SessionEnvironment environment(Place::runtime_dir);
  {
    const SingleInstance first;
    ASSERT_TRUE(first.first());
    const SingleInstance later;
    ASSERT_FALSE(later.first());
  }
  EXPECT_TRUE(fs::is_empty(environment.run()));
  const SingleInstance next;
  EXPECT_TRUE(next.first());
}

// A first copy that lets go (its icon gone, a last restore still to
// finish) lets the next copy run, in either place.
class ReleasedLock : public ::testing::TestWithParam<Place> {};

TEST_P(ReleasedLock, LetsTheNextCopyRun) {
  const SessionEnvironment environment(GetParam());
  SingleInstance first;
  ASSERT_TRUE(first.first());
  {
    const SingleInstance later;
    ASSERT_FALSE(later.first());
  }
  first.release();
  EXPECT_TRUE(fs::is_empty(environment.run()));
  const SingleInstance next;
  EXPECT_TRUE(next.first());
  const SingleInstance after_next;
  EXPECT_FALSE(after_next.first()) << "the next copy holds no lock";
}

INSTANTIATE_TEST_SUITE_P(Places, ReleasedLock,
                         ::testing::Values(Place::runtime_dir, Place::nowhere),
                         [](const auto& param_info) { return place_name(param_info.param); });

// A runtime directory that another account could reach into, or that is not
// this user's, holds no lock: the copy keeps its lock as if it had none, and
// leaves nothing there.
struct UnsafeRuntimeDir {
  const char* name;
  // Turns the private folder into the unsafe one; returns what
  // XDG_RUNTIME_DIR is to name.
  fs::path (*make)(const fs::path& run);
  bool needs_root = false;
};

void PrintTo(const UnsafeRuntimeDir& c, std::ostream* out) { *out << c.name; }

class UnsafeRuntimeDirLock : public ::testing::TestWithParam<UnsafeRuntimeDir> {};

TEST_P(UnsafeRuntimeDirLock, IsNotUsedAndTheSessionIsStillGuarded) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give it away";
  const SessionEnvironment environment(Place::runtime_dir);
  const fs::path named = GetParam().make(environment.run());
  ::setenv("XDG_RUNTIME_DIR", named.c_str(), 1);
  const SingleInstance first;
  ASSERT_TRUE(first.first());
  const SingleInstance second;
  EXPECT_FALSE(second.first()) << "the session lost its lock";
  EXPECT_TRUE(fs::is_empty(environment.run())) << "a lock in " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, UnsafeRuntimeDirLock,
    ::testing::Values(
        UnsafeRuntimeDir{"OpenToOthers",
                         [](const fs::path& run) {
                           fs::permissions(run, fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
                           return run;
                         }},
        UnsafeRuntimeDir{"GroupWritable",
                         [](const fs::path& run) {
                           fs::permissions(run, fs::perms::owner_all | fs::perms::group_all);
                           return run;
                         }},
        UnsafeRuntimeDir{"ALinkToIt",
                         [](const fs::path& run) {
                           const fs::path link = run.parent_path() / "run-link";
                           fs::create_directory_symlink(run, link);
                           return link;
                         }},
        UnsafeRuntimeDir{"Relative",
                         [](const fs::path& run) {
                           fs::current_path(run.parent_path());
                           return run.filename();
                         }},
        UnsafeRuntimeDir{"AnotherAccounts",
                         [](const fs::path& run) {
                           const passwd* nobody = ::getpwnam("nobody");
                           if (nobody == nullptr ||
                               ::chown(run.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                             ADD_FAILURE() << "could not give the folder to nobody";
                           }
                           return run;
                         },
                         true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A copy in a process of its own; what it printed: "first", "later" or
// nothing yet.
class Holder {
 public:
  explicit Holder(const fs::path& out, std::vector<std::string> arguments = {})
      : _out(out), _process(with_holder(std::move(arguments)), {.stdout_file = out}) {}
  std::string said() const { return read_text(_out); }
  Subprocess& process() { return _process; }

 private:
  static std::vector<std::string> with_holder(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VANTIRO_LOCK_HOLDER);
    return arguments;
  }

  fs::path _out;
  Subprocess _process;
};

class CopiesAtOnce : public ::testing::TestWithParam<Place> {};

// A copy that crashed left whatever it had (a socket file, say) behind; the
// copies started together after it find exactly one first among them.
TEST_P(CopiesAtOnce, AfterACrashExactlyOneIsFirst) {
  const SessionEnvironment environment(GetParam());
  Holder crashed(environment.home() / "crashed.out");
  ASSERT_TRUE(wait_until([&] { return !crashed.said().empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(crashed.said(), "first\n");
  crashed.process().kill();

  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < 6; ++i) {
    holders.push_back(
        std::make_unique<Holder>(environment.home() / ("holder" + std::to_string(i) + ".out")));
  }
  // A later copy may take up to its bound to give up on a first one that
  // does not answer; these never do.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& holder : holders) {
          if (holder->said().empty()) return false;
        }
        return true;
      },
      std::chrono::seconds(15)));
  int firsts = 0;
  std::string said;
  for (const auto& holder : holders) {
    said += holder->said();
    if (holder->said() == "first\n") ++firsts;
  }
  EXPECT_EQ(firsts, 1) << said;
}

// A first copy that never answers (this one never serves), its backlog
// free or full, keeps a later one waiting no longer than the bounds of its
// connect and of its request.
class MuteFirstCopy : public ::testing::TestWithParam<std::tuple<Place, bool>> {};

TEST_P(MuteFirstCopy, KeepsALaterOneWithinItsBound) {
  const auto& [place, full_backlog] = GetParam();
  const SessionEnvironment environment(place);
  Holder mute(environment.home() / "mute.out");
  ASSERT_TRUE(wait_until([&] { return !mute.said().empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(mute.said(), "first\n");
  std::vector<int> fillers;
  if (full_backlog) {
    const auto addresses = listening_unix_sockets(mute.process().pid());
    ASSERT_FALSE(addresses.empty()) << "the holder listens on nothing";
    for (const auto& address : addresses) {
      for (int i = 0; i < 256; ++i) {
        const int fd = connect_unix_socket(address);
        if (fd < 0) break;
        fillers.push_back(fd);
      }
    }
    ASSERT_LT(fillers.size(), 256U) << "a backlog that never fills";
  }
  const auto start = std::chrono::steady_clock::now();
  SingleInstance later;
  // Without a runtime dir a name that cannot be reached in time may be a
  // stranger's: the later copy runs unguarded rather than not at all.
  EXPECT_EQ(later.first(), place == Place::nowhere && full_backlog);
  EXPECT_FALSE(later.tell_first());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  for (const int fd : fillers) ::close(fd);
}

// A copy started as the first one quits finds the lock held and nobody to
// ask (the first has closed its socket and not yet let the lock go): it
// tries again, and runs once the lock is free.
TEST(RuntimeDirLock, ACopyStartedAsTheFirstEndsRuns) {
  const SessionEnvironment environment(Place::runtime_dir);
  Holder ending(environment.home() / "ending.out", {"1000"});
  ASSERT_TRUE(wait_until([&] { return !ending.said().empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(ending.said(), "first\n");
  // The moment between the two: nothing listens any more.
  for (const auto& address : listening_unix_sockets(ending.process().pid())) {
    ASSERT_EQ(address.front(), '/') << address;
    fs::remove(address);
  }
  const SingleInstance next;
  EXPECT_EQ(ending.said(), "first\nreleased\n");
  EXPECT_TRUE(next.first()) << "a copy started as another quit did not run";
}

INSTANTIATE_TEST_SUITE_P(Places, MuteFirstCopy,
                         ::testing::Combine(::testing::Values(Place::runtime_dir, Place::nowhere),
                                            ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(place_name(std::get<0>(param_info.param))) +
                                  (std::get<1>(param_info.param) ? "_FullBacklog" : "_FreeBacklog");
                         });

INSTANTIATE_TEST_SUITE_P(Places, CopiesAtOnce,
                         ::testing::Values(Place::runtime_dir, Place::nowhere),
                         [](const auto& param_info) { return place_name(param_info.param); });

}  // namespace
