#include "program/single_instance.h"

#include "platform/private_runtime_dir_linux_internal.h"
#include "process/environment.h"
#include "process/no_session_bus.h"
#include "process/private_run.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/unix_sockets.h"
#include "process/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vantiro::program::SingleInstance;
using vantiro::test::connect_unix_socket;
using vantiro::test::get_env;
using vantiro::test::listening_unix_sockets;
using vantiro::test::PrivateRun;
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

// Where a copy may keep its lock: the runtime directory its variable names,
// the login manager's /run/user/<uid> (no variable), or none at all.
enum class Place { runtime_dir, login_folder, nowhere };

const fs::path MACHINES_LOGIN_FOLDER =
    fs::path(vantiro::platform::LOGIN_RUNTIME_ROOT) / std::to_string(::getuid());

// Why `place` cannot be had here, or nothing. The login folder is the
// test's own only behind a private /run; without one, a copy with no
// folder would find the machine's own, if there is one.
std::optional<std::string> cannot_have(Place place) {
  if (PrivateRun::possible() || place == Place::runtime_dir) return std::nullopt;
  if (place == Place::login_folder) return "needs root for a /run of the test's own";
  if (fs::exists(MACHINES_LOGIN_FOLDER))
    return "needs root to hide " + MACHINES_LOGIN_FOLDER.string();
  return std::nullopt;
}

// The session and runtime directory of this process (and what it starts)
// for one test, given back as they were after it. Behind a /run of the
// test's own where it can have one.
class SessionEnvironment {
 public:
  explicit SessionEnvironment(Place place) {
    fs::create_directory(_run);
    fs::permissions(_run, fs::perms::owner_all, fs::perm_options::replace);
    if (PrivateRun::possible()) _private_run.emplace(_scratch.path() / "private-run");
    if (place == Place::login_folder) _lock_folder = _private_run->make_login_folder(::getuid());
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
  // Where the place's lock lives (for Place::nowhere, a private folder
  // that no variable names).
  const fs::path& run() const { return _lock_folder; }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> _saved{
      {"XDG_RUNTIME_DIR", get_env("XDG_RUNTIME_DIR")},
      {"DISPLAY", get_env("DISPLAY")},
      {"WAYLAND_DISPLAY", get_env("WAYLAND_DISPLAY")}};
  const fs::path _work_dir = fs::current_path();
  const ScratchFolder _scratch{"vantiro-lock-env-"};
  const fs::path _run = _scratch.path() / "run";
  std::optional<PrivateRun> _private_run;
  fs::path _lock_folder = _run;
};

const char* place_name(Place place) {
  switch (place) {
    case Place::runtime_dir:
      return "RuntimeDir";
    case Place::login_folder:
      return "LoginFolder";
    case Place::nowhere:
      break;
  }
  return "None";
}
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
  if (const auto why = cannot_have(place)) GTEST_SKIP() << *why;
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
            // A display on a host keeps its number, however many dots the
            // host's name holds; and it is not the local display.
            Sessions{"HostDisplayOtherScreen", "h.vantiro.test" + display(0),
                     "h.vantiro.test" + display(0) + ".0", std::nullopt, true},
            Sessions{"HostOtherDisplay", "h.vantiro.test" + display(0),
                     "h.vantiro.test" + display(1), std::nullopt, false},
            Sessions{"HostAndLocalDisplay", "h.vantiro.test" + display(0), display(0), std::nullopt,
                     false},
            // Nothing to share, and a copy that cannot run must say why rather
            // than defer to another that cannot run either.
            Sessions{"NoDisplay", std::nullopt, std::nullopt, std::nullopt, false},
            Sessions{"SameWayland", std::nullopt, std::nullopt,
                     "/tmp/vantiro-lock-test-" + std::to_string(::getpid()), true}),
        ::testing::Values(Place::runtime_dir, Place::login_folder, Place::nowhere)),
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
  if (const auto why = cannot_have(GetParam())) GTEST_SKIP() << *why;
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

const auto ALL_PLACES = ::testing::Values(Place::runtime_dir, Place::login_folder, Place::nowhere);

INSTANTIATE_TEST_SUITE_P(Places, ReleasedLock, ALL_PLACES,
                         [](const auto& param_info) { return place_name(param_info.param); });

// A runtime directory that another account could reach into, or that is not
// this user's, holds no lock, also when a link names it: the copy keeps its
// lock as if it had none, and leaves nothing there.
struct UnsafeRuntimeDir {
  const char* name;
  // Turns the private folder into the unsafe one; returns what
  // XDG_RUNTIME_DIR is to name.
  fs::path (*make)(const fs::path& run);
  bool needs_root = false;
};

void PrintTo(const UnsafeRuntimeDir& c, std::ostream* out) { *out << c.name; }

fs::path give_to_nobody(const fs::path& folder) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    ADD_FAILURE() << "could not give the folder to nobody";
  }
  return folder;
}

class UnsafeRuntimeDirLock : public ::testing::TestWithParam<UnsafeRuntimeDir> {};

TEST_P(UnsafeRuntimeDirLock, IsNotUsedAndTheSessionIsStillGuarded) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give it away";
  if (const auto why = cannot_have(Place::nowhere)) GTEST_SKIP() << *why;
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
        UnsafeRuntimeDir{"ALinkToItOpenToOthers",
                         [](const fs::path& run) {
                           fs::permissions(run, fs::perms::owner_all | fs::perms::others_exec);
                           const fs::path link = run.parent_path() / "run-link";
                           fs::create_directory_symlink(run, link);
                           return link;
                         }},
        UnsafeRuntimeDir{"AFile",
                         [](const fs::path& run) {
                           const fs::path file = run.parent_path() / "run-file";
                           vantiro::test::write_text(file, "");
                           return file;
                         }},
        UnsafeRuntimeDir{"Relative",
                         [](const fs::path& run) {
                           fs::current_path(run.parent_path());
                           return run.filename();
                         }},
        UnsafeRuntimeDir{"AnotherAccounts", give_to_nobody, true},
        // Judged by the folder it names, not by the link (which is ours).
        UnsafeRuntimeDir{"ALinkToAnotherAccounts",
                         [](const fs::path& run) {
                           const fs::path link = run.parent_path() / "run-link";
                           fs::create_directory_symlink(give_to_nobody(run), link);
                           return link;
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
  if (const auto why = cannot_have(GetParam())) GTEST_SKIP() << *why;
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
  if (const auto why = cannot_have(place)) GTEST_SKIP() << *why;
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

INSTANTIATE_TEST_SUITE_P(Places, MuteFirstCopy, ::testing::Combine(ALL_PLACES, ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(place_name(std::get<0>(param_info.param))) +
                                  (std::get<1>(param_info.param) ? "_FullBacklog" : "_FreeBacklog");
                         });

INSTANTIATE_TEST_SUITE_P(Places, CopiesAtOnce, ALL_PLACES,
                         [](const auto& param_info) { return place_name(param_info.param); });

// Which folder the lookup settles on, from the variable's value and the
// login manager's folders, for every way of naming (or not naming) one.
enum class Named { run, run_slash, run_link, open, open_link, relative_run, file, nothing };
enum class Login { missing, private_folder, open_folder, link_to_run };

struct Lookup {
  const char* name;
  Named variable;
  Login login;
  // Looked up for another user than the owner of every folder here.
  bool other_user;
  // Under the scratch folder ("login": the login manager's folder of
  // the user looked up); empty: none.
  const char* expected;
};

void PrintTo(const Lookup& c, std::ostream* out) { *out << c.name; }

class RuntimeFolderLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(RuntimeFolderLookup, SettlesOnTheResolvedPrivateFolder) {
  const Lookup& lookup = GetParam();
  const ScratchFolder scratch{"vantiro-runtime-lookup-"};
  const fs::path home = fs::canonical(scratch.path());
  const uid_t uid = ::getuid() + (lookup.other_user ? 1 : 0);
  for (const char* folder : {"run", "open", "login"}) fs::create_directory(home / folder);
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(home / "open", fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_directory_symlink(home / "run", home / "run-link");
  fs::create_directory_symlink(home / "open", home / "open-link");
  vantiro::test::write_text(home / "file", "");
  const fs::path login = home / "login" / std::to_string(uid);
  switch (lookup.login) {
    case Login::missing:
      break;
    case Login::private_folder:
    case Login::open_folder:
      fs::create_directory(login);
      fs::permissions(login,
                      lookup.login == Login::open_folder
                          ? fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all
                          : fs::perms::owner_all,
                      fs::perm_options::replace);
      break;
    case Login::link_to_run:
      fs::create_directory_symlink(home / "run", login);
      break;
  }
  const std::vector<std::pair<Named, std::string>> values{
      {Named::run, (home / "run").string()},
      {Named::run_slash, (home / "run").string() + "/"},
      {Named::run_link, (home / "run-link").string()},
      {Named::open, (home / "open").string()},
      {Named::open_link, (home / "open-link").string()},
      {Named::relative_run, "run"},
      {Named::file, (home / "file").string()}};
  const auto named = std::find_if(values.begin(), values.end(), [&](const auto& entry) {
    return entry.first == lookup.variable;
  });
  const fs::path work_dir = fs::current_path();
  fs::current_path(home);
  const auto found = vantiro::platform::private_runtime_dir(
      named == values.end() ? nullptr : named->second.c_str(), (home / "login").string(), uid);
  fs::current_path(work_dir);
  if (*lookup.expected == '\0') {
    EXPECT_FALSE(found.has_value()) << *found;
  } else {
    const fs::path expected =
        std::string(lookup.expected) == "login" ? login : home / lookup.expected;
    EXPECT_EQ(found, std::optional(expected.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, RuntimeFolderLookup,
    ::testing::Values(
        Lookup{"TheVariablesFolder", Named::run, Login::private_folder, false, "run"},
        Lookup{"WithATrailingSlash", Named::run_slash, Login::missing, false, "run"},
        Lookup{"ThroughALink", Named::run_link, Login::missing, false, "run"},
        Lookup{"NoVariable", Named::nothing, Login::private_folder, false, "login"},
        Lookup{"NoVariableNoLoginFolder", Named::nothing, Login::missing, false, ""},
        Lookup{"AnOpenFolderNamed", Named::open, Login::private_folder, false, "login"},
        Lookup{"ALinkToAnOpenFolder", Named::open_link, Login::missing, false, ""},
        Lookup{"ARelativeName", Named::relative_run, Login::private_folder, false, "login"},
        Lookup{"AFileNamed", Named::file, Login::missing, false, ""},
        Lookup{"AnOpenLoginFolder", Named::nothing, Login::open_folder, false, ""},
        Lookup{"ALoginFolderThatIsALink", Named::nothing, Login::link_to_run, false, "run"},
        Lookup{"AnotherUsersFolders", Named::run, Login::private_folder, true, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// However a copy's environment names the user's runtime folder (as the
// session does, through a link, with a trailing slash, not at all, or as a
// folder that cannot serve), copies of one session find one lock, there.
enum class Spelling { variable, trailing_slash, link, no_variable, open_folder };

struct Spellings {
  const char* name;
  Spelling first;
  Spelling later;
};

void PrintTo(const Spellings& c, std::ostream* out) { *out << c.name; }

bool needs_login_folder(Spelling spelling) {
  return spelling == Spelling::no_variable || spelling == Spelling::open_folder;
}

// XDG_RUNTIME_DIR for a copy that names `folder` so.
std::optional<std::string> spelt(Spelling spelling, const fs::path& folder, const fs::path& home) {
  switch (spelling) {
    case Spelling::variable:
      return folder.string();
    case Spelling::trailing_slash:
      return folder.string() + "/";
    case Spelling::link:
      if (!fs::exists(home / "run-link")) fs::create_directory_symlink(folder, home / "run-link");
      return (home / "run-link").string();
    case Spelling::no_variable:
      break;
    case Spelling::open_folder:
      fs::create_directories(home / "open");
      fs::permissions(home / "open", fs::perms::owner_all | fs::perms::others_exec,
                      fs::perm_options::replace);
      return (home / "open").string();
  }
  return std::nullopt;
}

std::vector<std::string> locks_in(const fs::path& folder) {
  std::vector<std::string> locks;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".lock") locks.push_back(entry.path().filename());
  }
  return locks;
}

class RuntimeFolderSpellings : public ::testing::TestWithParam<Spellings> {};

TEST_P(RuntimeFolderSpellings, FindOneLockInTheFolder) {
  const Spellings& spellings = GetParam();
  // The folder is the login manager's where a copy relies on it, and a
  // private folder of the test's otherwise (so that a spelling refused
  // finds no folder to fall back on).
  const bool login = needs_login_folder(spellings.first) || needs_login_folder(spellings.later);
  const Place place = login ? Place::login_folder : Place::runtime_dir;
  if (const auto why = cannot_have(place)) GTEST_SKIP() << *why;
  const SessionEnvironment environment(place);
  const fs::path& folder = environment.run();
  {
    put_env("XDG_RUNTIME_DIR", spelt(spellings.first, folder, environment.home()));
    const SingleInstance first;
    ASSERT_TRUE(first.first());
    put_env("XDG_RUNTIME_DIR", spelt(spellings.later, folder, environment.home()));
    const SingleInstance later;
    EXPECT_FALSE(later.first()) << "two copies of one session";
    EXPECT_EQ(locks_in(folder).size(), 1U) << "the lock is not in " << folder;
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RuntimeFolderSpellings,
    ::testing::Values(
        Spellings{"VariableThenNone", Spelling::variable, Spelling::no_variable},
        Spellings{"NoneThenVariable", Spelling::no_variable, Spelling::variable},
        Spellings{"VariableThenALink", Spelling::variable, Spelling::link},
        Spellings{"ALinkThenNone", Spelling::link, Spelling::no_variable},
        Spellings{"VariableThenATrailingSlash", Spelling::variable, Spelling::trailing_slash},
        Spellings{"ATrailingSlashThenALink", Spelling::trailing_slash, Spelling::link},
        Spellings{"VariableThenAnOpenFolder", Spelling::variable, Spelling::open_folder}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A Wayland display's name is per runtime folder: one name in two folders
// is two sessions, one folder however named is one. Where only the key
// tells sessions apart: the folders here cannot serve (others may reach
// in), so both copies' locks meet in the login folder, or in the abstract
// namespace.
enum class Folder { first, first_link, first_slash, second };

struct WaylandCopy {
  Folder folder;
  const char* display;
  // The display's name is absolute, in the first folder.
  bool absolute = false;
};

struct WaylandSessions {
  const char* name;
  WaylandCopy first;
  WaylandCopy later;
  bool same_session;
};

void PrintTo(const WaylandSessions& c, std::ostream* out) { *out << c.name; }

class WaylandSessionLock : public ::testing::TestWithParam<std::tuple<WaylandSessions, Place>> {};

TEST_P(WaylandSessionLock, IsKeyedWithItsRuntimeFolder) {
  const auto& [sessions, place] = GetParam();
  if (const auto why = cannot_have(place)) GTEST_SKIP() << *why;
  const SessionEnvironment environment(place);
  const fs::path one = environment.home() / "wayland-run-1";
  const fs::path two = environment.home() / "wayland-run-2";
  for (const fs::path& folder : {one, two}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
  }
  fs::create_directory_symlink(one, environment.home() / "wayland-run-link");
  const auto enter = [&](const WaylandCopy& copy) {
    const std::vector<std::pair<Folder, std::string>> folders{
        {Folder::first, one.string()},
        {Folder::first_link, (environment.home() / "wayland-run-link").string()},
        {Folder::first_slash, one.string() + "/"},
        {Folder::second, two.string()}};
    for (const auto& [folder, value] : folders) {
      if (folder == copy.folder) put_env("XDG_RUNTIME_DIR", value);
    }
    set_session(std::nullopt, copy.absolute ? (one / copy.display).string() : copy.display);
  };
  enter(sessions.first);
  const SingleInstance first;
  ASSERT_TRUE(first.first());
  enter(sessions.later);
  const SingleInstance later;
  EXPECT_EQ(later.first(), !sessions.same_session);
  EXPECT_TRUE(fs::is_empty(one) && fs::is_empty(two)) << "a lock where others may reach";
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, WaylandSessionLock,
    ::testing::Combine(
        ::testing::Values(WaylandSessions{"OneNameInTwoFolders",
                                          {Folder::first, "wayland-0"},
                                          {Folder::second, "wayland-0"},
                                          false},
                          WaylandSessions{"TwoNamesInOneFolder",
                                          {Folder::first, "wayland-0"},
                                          {Folder::first, "wayland-1"},
                                          false},
                          WaylandSessions{"OneFolderThroughALink",
                                          {Folder::first, "wayland-0"},
                                          {Folder::first_link, "wayland-0"},
                                          true},
                          WaylandSessions{"OneFolderWithATrailingSlash",
                                          {Folder::first_slash, "wayland-0"},
                                          {Folder::first, "wayland-0"},
                                          true},
                          // An absolute name holds its folder; the variable does not count.
                          WaylandSessions{"AnAbsoluteName",
                                          {Folder::first, "wayland-0"},
                                          {Folder::second, "wayland-0", true},
                                          true}),
        ::testing::Values(Place::login_folder, Place::nowhere)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + "_" +
             place_name(std::get<1>(param_info.param));
    });

// A first copy that serves its lock, in a process of its own.
class ServedLock : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (const auto why = cannot_have(GetParam())) GTEST_SKIP() << *why;
    // serve() also takes a name on the session bus: never the user's.
    vantiro::test::use_no_session_bus();
    environment.emplace(GetParam());
  }

  // Starts the holder in `mode`; its socket's address once it serves.
  std::string serve(const char* mode, const char* ready) {
    holder.emplace(environment->home() / "holder.out", std::vector<std::string>{mode});
    const bool up = wait_until([&] { return holder->said().find(ready) != std::string::npos; },
                               std::chrono::seconds(10));
    EXPECT_TRUE(up) << holder->said();
    const auto addresses = listening_unix_sockets(holder->process().pid());
    EXPECT_EQ(addresses.size(), 1U);
    return up && addresses.size() == 1 ? addresses.front() : std::string();
  }

  std::optional<SessionEnvironment> environment;
  std::optional<Holder> holder;
};

// A connection made, its backlog full for a moment or not; -1 if none in time.
int connect_within_a_while(const std::string& address) {
  int fd = -1;
  wait_until([&] { return (fd = connect_unix_socket(address)) >= 0 || errno != EAGAIN; },
             std::chrono::seconds(5));
  return fd;
}

// The other end has hung up: end of file, and nothing was sent before it.
bool hung_up(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The first copy serves eight later ones at once; a ninth that says nothing
// is let go at once rather than held like them for its second to ask.
TEST_P(ServedLock, LetsGoOfTheNinthSilentPeerAtOnce) {
  const std::string address = serve("serve", "first\n");
  ASSERT_FALSE(address.empty());
  std::vector<int> peers;
  for (int i = 0; i < 9; ++i) {
    const int fd = connect_within_a_while(address);
    ASSERT_GE(fd, 0) << "peer " << i;
    peers.push_back(fd);
  }
  const auto hung = [&] {
    std::vector<int> which;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (hung_up(peers[i])) which.push_back(static_cast<int>(i));
    }
    return which;
  };
  ASSERT_TRUE(wait_until([&] { return !hung().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(hung(), std::vector<int>{8}) << "the peers let go first";
  EXPECT_TRUE(wait_until([&] { return hung().size() == peers.size(); }, std::chrono::seconds(5)))
      << "silent peers held past their second";
  for (const int fd : peers) ::close(fd);
}

// Out of descriptors, the first copy cannot take a waiting peer in: its
// listener stays readable, and trying again at once would spin the tray
// thread. It rests instead (a few wakeups of its event loop in each 50 ms,
// not thousands), and serves the peer once descriptors are back.
TEST_P(ServedLock, OutOfDescriptorsRestsAndServesOnceTheyAreBack) {
  const std::string address = serve("serve-starved", "full\n");
  ASSERT_FALSE(address.empty());
  const int peer = connect_within_a_while(address);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "r", 1, MSG_NOSIGNAL), 1);
  const auto ticks = [&] {
    std::vector<long> counts;
    std::istringstream lines(holder->said());
    std::string word;
    long count = 0;
    while (lines >> word) {
      if (word == "freed") break;
      if (word == "wakeups" && lines >> count) counts.push_back(count);
    }
    return counts;
  };
  // The tick under way when the peer came may hold wakeups from before.
  const std::size_t from = ticks().size() + 1;
  ASSERT_TRUE(wait_until([&] { return holder->said().find("freed") != std::string::npos; },
                         std::chrono::seconds(20)))
      << holder->said();
  const std::vector<long> counts = ticks();
  ASSERT_GE(counts.size(), from + 10) << "too few ticks with the peer waiting\n" << holder->said();
  const long most = *std::max_element(counts.begin() + static_cast<long>(from), counts.end());
  EXPECT_LE(most, 10) << "wakeups per tick with the peer waiting\n" << holder->said();
  pollfd entry{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1) << "the peer was never served";
  char byte = 0;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
  ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Places, ServedLock, ::testing::Values(Place::runtime_dir, Place::nowhere),
                         [](const auto& param_info) { return place_name(param_info.param); });

}  // namespace
