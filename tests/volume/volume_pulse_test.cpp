// The libpulse backend against a real, private PulseAudio server, with pactl
// as the independent witness of what our calls did.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/environment.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/unix_sockets.h"
#include "process/wait_until.h"
#include "pulse/private_pulse.h"
#include "tests/volume/conversion_cases.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {
namespace cases {
// Each case by its reason, so that the test's name stays the same from one
// build to the next (the default printout holds the reason's address).
void PrintTo(const ArgumentToPercent& c, std::ostream* out) { *out << c.why; }
}  // namespace cases

namespace {

using test::NoPulseServer;
using test::PrivatePulse;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t NORM = 65536;  // PA_VOLUME_NORM

// The raw level our set writes for a whole percent.
std::uint32_t raw_level(int pct) {
  return static_cast<std::uint32_t>(
      std::lround(static_cast<double>(percent_to_scalar(pct)) * NORM));
}

::testing::AssertionResult throws_volume_error(void (*call)(), const std::string& expected) {
  try {
    call();
  } catch (const VolumeError& error) {
    if (std::string(error.what()).find(expected) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "message \"" << error.what() << "\" lacks \"" << expected << "\"";
  }
  return ::testing::AssertionFailure() << "did not throw";
}

void call_get() { static_cast<void>(get_system_volume()); }
void call_set() { set_system_volume(50); }
void call_read_level() { static_cast<void>(read_system_level()); }

class VolumeOnPrivateServer : public ::testing::Test {
 protected:
  PrivatePulse pulse;
};

TEST_F(VolumeOnPrivateServer, EveryWholePercentSetReadsBackTheSame) {
  for (int pct = 0; pct <= 100; ++pct) {
    set_system_volume(pct);
    EXPECT_EQ(get_system_volume(), pct) << "percent " << pct;
    EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{pct, pct})) << "percent " << pct;
  }
}

class SetArgument : public ::testing::TestWithParam<cases::ArgumentToPercent> {
 protected:
  PrivatePulse pulse;
};

TEST_P(SetArgument, IsTruncatedThenClamped) {
  const auto& c = GetParam();
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "50%"});
  set_system_volume(c.pct);
  const std::uint32_t expected = raw_level(c.percent);
  EXPECT_EQ(pulse.sink_volumes(), (std::vector<std::uint32_t>{expected, expected}))
      << "pct " << c.pct << ": " << c.why;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetArgument, ::testing::ValuesIn(cases::ARGUMENT_TO_PERCENT));

class NonFiniteArgument : public ::testing::TestWithParam<double> {};

TEST_P(NonFiniteArgument, ThrowsAndLeavesTheSinkAlone) {
  PrivatePulse pulse;
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "42%"});
  EXPECT_THROW(set_system_volume(GetParam()), VolumeError) << "pct " << GetParam();
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{42, 42})) << "pct " << GetParam();
}

TEST_P(NonFiniteArgument, IsRejectedBeforeTheServerIsAsked) {
  NoPulseServer nothing;
  try {
    set_system_volume(GetParam());
    FAIL() << "pct " << GetParam() << " did not throw";
  } catch (const VolumeError& error) {
    EXPECT_NE(std::string(error.what()).find("finite"), std::string::npos)
        << "pct " << GetParam() << ": " << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Values, NonFiniteArgument,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

TEST_F(VolumeOnPrivateServer, KeepsTheBalanceOfUnequalChannels) {
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "30%", "60%"});
  EXPECT_EQ(get_system_volume(), 60) << "the loudest channel is the level";
  const auto before = pulse.sink_volumes();
  ASSERT_EQ(before.size(), 2U);

  set_system_volume(80);
  const auto after = pulse.sink_volumes();
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[1], raw_level(80));
  // Scaling in whole volume units may lose at most one unit per channel.
  EXPECT_NEAR(static_cast<double>(after[0]) / after[1], static_cast<double>(before[0]) / before[1],
              1.0 / after[1]);
  EXPECT_EQ(get_system_volume(), 80);
}

TEST_F(VolumeOnPrivateServer, SinkSilentOnEveryChannelGetsTheLevelOnEveryChannel) {
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "0%"});
  set_system_volume(40);
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{40, 40}));
  set_system_volume(55);
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{55, 55}));
}

TEST_F(VolumeOnPrivateServer, MutedSinkStaysMutedAndReportsItsLevel) {
  pulse.pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"});
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "35%"});

  EXPECT_EQ(get_system_volume(), 35);
  set_system_volume(25);
  EXPECT_TRUE(pulse.sink_muted());
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{25, 25}));
}

TEST_F(VolumeOnPrivateServer, AmplifiedSinkReadsAboveHundred) {
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "150%"});
  EXPECT_EQ(get_system_volume(), 150);
}

// The raw levels a run found, put back by restore_level: exactly, unless the
// user changed the sink meanwhile. Every case starts from a non-round,
// unbalanced level and makes a few sets, as a run of monitoring does.
struct LevelRestoreCase {
  const char* name;
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> user_sets;  // after the sets; empty for none
  Over over;
  bool restored;
  std::vector<std::uint32_t> after;
  // Put back over anything just before the restore under test, after the
  // sets and the user's change; empty for none.
  std::vector<std::uint32_t> restored_before = {};
};

void PrintTo(const LevelRestoreCase& c, std::ostream* out) { *out << c.name; }

class LevelRestore : public ::testing::TestWithParam<LevelRestoreCase> {
 protected:
  PrivatePulse pulse;
};

TEST_P(LevelRestore, GivesBackTheChannelsReadUnlessTheUserChangedThem) {
  const auto& c = GetParam();
  pulse.set_sink_volumes("@DEFAULT_SINK@", c.start);
  const DeviceLevel level = read_system_level();
  EXPECT_EQ(level.device, "vantiro_test_sink") << c.name;
  EXPECT_EQ(level.channels, c.start) << c.name;
  for (const int pct : {95, 63, 41}) set_system_volume(pct);
  if (!c.user_sets.empty()) pulse.set_sink_volumes("@DEFAULT_SINK@", c.user_sets);
  if (!c.restored_before.empty()) {
    ASSERT_TRUE(restore_level(DeviceLevel{level.device, c.restored_before, 0})) << c.name;
  }

  EXPECT_EQ(restore_level(level, c.over), c.restored) << c.name;
  EXPECT_EQ(pulse.sink_volumes(), c.after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelRestore,
    ::testing::Values(
        // 63.4 % and 45.8 %: a whole percent would bring back 41288 / 29823.
        LevelRestoreCase{"Untouched", {41550, 30012}, {}, Over::anything, true, {41550, 30012}},
        LevelRestoreCase{
            "AmplifiedUnbalanced", {98304, 49153}, {}, Over::anything, true, {98304, 49153}},
        LevelRestoreCase{
            "OverOurOwnWriteOnly", {41550, 30012}, {}, Over::our_own_write, true, {41550, 30012}},
        // The user's new balance stays, at the loudest level read at start.
        LevelRestoreCase{"UserChangedTheBalance",
                         {41550, 30012},
                         {20000, 40000},
                         Over::anything,
                         true,
                         {20775, 41550}},
        // A restore's own write is ours too: a later try over our own
        // write only (a retry, a late worker's) may write over it.
        LevelRestoreCase{"OverOurOwnEarlierRestore",
                         {41550, 30012},
                         {},
                         Over::our_own_write,
                         true,
                         {41550, 30012},
                         {20775, 15006}},
        LevelRestoreCase{"UserChangedItBeforeALaterTry",
                         {41550, 30012},
                         {20000, 40000},
                         Over::our_own_write,
                         false,
                         {20000, 40000}}),
    [](const ::testing::TestParamInfo<LevelRestoreCase>& row) { return row.param.name; });

// A sink removed and made again under the same name (a USB headset plugged
// back in) is a new device: a level the user gives it is the user's, even
// when it equals what our last write left on the old one.
TEST_F(VolumeOnPrivateServer, ASinkRebuiltUnderTheSameNameIsNotTakenForTheOneWeWrote) {
  const std::vector<std::string> load = pulse.null_sink_module("rebuilt");
  const std::string first_module = pulse.pactl(load);
  ASSERT_TRUE(test::wait_until([&] { return pulse.sink_volumes("rebuilt").size() == 2; }));
  const std::vector<std::uint32_t> ours{30000, 30000};
  ASSERT_TRUE(restore_level(DeviceLevel{"rebuilt", ours, 46}));
  ASSERT_EQ(pulse.sink_volumes("rebuilt"), ours);

  pulse.pactl({"unload-module", first_module.substr(0, first_module.find('\n'))});
  pulse.pactl(load);
  ASSERT_TRUE(test::wait_until([&] { return pulse.sink_volumes("rebuilt").size() == 2; }));
  pulse.set_sink_volumes("rebuilt", ours);
  EXPECT_FALSE(restore_level(DeviceLevel{"rebuilt", {50000, 50000}, 76}, Over::our_own_write));
  EXPECT_EQ(pulse.sink_volumes("rebuilt"), ours);
}

// The user's own sound client (the desktop's slider, say): in this process,
// but on a connection and a loop of its own. A change it makes is answered
// to it, and the call of ours that follows reaches the server within
// microseconds, where a pactl run would still be ending for milliseconds.
class UserClient {
 public:
  UserClient() : _mainloop(pa_mainloop_new()) {
    if (_mainloop == nullptr) throw std::runtime_error("the user's client: out of memory");
    _context = pa_context_new(pa_mainloop_get_api(_mainloop), "the user's slider");
    if (_context == nullptr ||
        pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      _release();
      throw std::runtime_error("the user's client could not connect");
    }
    _run_until([this] { return !PA_CONTEXT_IS_GOOD(_state()) || _state() == PA_CONTEXT_READY; });
    if (_state() != PA_CONTEXT_READY) {
      _release();
      throw std::runtime_error("the user's client was refused");
    }
  }
  ~UserClient() { _release(); }
  UserClient(const UserClient&) = delete;
  UserClient& operator=(const UserClient&) = delete;

  // Returns once the server has answered the change.
  void set_sink_volumes(const std::string& sink, const std::vector<std::uint32_t>& volumes) {
    pa_cvolume volume{};
    volume.channels = static_cast<std::uint8_t>(volumes.size());
    std::copy(volumes.begin(), volumes.end(), volume.values);
    struct Answer {
      bool answered = false;
      bool success = false;
    } answer;
    pa_operation* operation = pa_context_set_sink_volume_by_name(
        _context, sink.c_str(), &volume,
        [](pa_context*, int success, void* userdata) {
          auto* out = static_cast<Answer*>(userdata);
          out->answered = true;
          out->success = success != 0;
        },
        &answer);
    if (operation == nullptr) throw std::runtime_error("the user's client lost the server");
    try {
      _run_until([&answer] { return answer.answered; });
    } catch (...) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
      throw;
    }
    pa_operation_unref(operation);
    if (!answer.success) throw std::runtime_error("the server refused the user's change");
  }

 private:
  pa_context_state_t _state() const { return pa_context_get_state(_context); }

  template <typename Done>
  void _run_until(Done done) {
    const auto give_up_at = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() > give_up_at) throw std::runtime_error("the server never answered the user");
      if (pa_mainloop_prepare(_mainloop, 100000) < 0 || pa_mainloop_poll(_mainloop) < 0 ||
          pa_mainloop_dispatch(_mainloop) < 0) {
        throw std::runtime_error("the user's client's loop failed");
      }
    }
  }

  void _release() {
    if (_context != nullptr) {
      pa_context_disconnect(_context);
      pa_context_unref(_context);
      _context = nullptr;
    }
    if (_mainloop != nullptr) pa_mainloop_free(_mainloop);
    _mainloop = nullptr;
  }

  pa_mainloop* _mainloop;
  pa_context* _context = nullptr;
};

// What a set at `pct` writes on a sink whose user balance is `balance`.
std::vector<std::uint32_t> balanced_at(const std::vector<std::uint32_t>& balance, int pct) {
  const std::uint64_t loudest = *std::max_element(balance.begin(), balance.end());
  std::vector<std::uint32_t> volumes;
  for (const std::uint64_t channel : balance) {
    volumes.push_back(
        static_cast<std::uint32_t>((channel * raw_level(pct) + loudest / 2) / loudest));
  }
  return volumes;
}

// Right after the user's change is answered, the next call of ours may be
// answered from a view of the sink that still shows our own last write
// (pipewire-pulse's copy of the graph for our connection follows a moment
// behind). Every round gives the user another balance, so a set that writes
// from the view it had, or a restore that takes the user's change for our
// write, shows in the round itself.
constexpr int USER_ROUNDS = 400;
const std::vector<std::uint32_t> USER_BALANCES[2] = {{65536, 32768}, {21845, 65536}};

TEST_F(VolumeOnPrivateServer, ASetRightAfterTheUsersChangeTakesTheUsersBalance) {
  UserClient user;
  int wrong = 0;
  std::string first;
  for (int round = 0; round < USER_ROUNDS; ++round) {
    set_system_volume(60);
    const auto& balance = USER_BALANCES[round % 2];
    user.set_sink_volumes("vantiro_test_sink", balance);
    set_system_volume(50);
    const auto volumes = pulse.sink_volumes();
    if (volumes != balanced_at(balance, 50) && wrong++ == 0) {
      first = "round " + std::to_string(round) + ": " + ::testing::PrintToString(volumes);
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << USER_ROUNDS << " rounds; the first, " << first;
}

TEST_F(VolumeOnPrivateServer, ARestoreRightAfterTheUsersChangeLeavesItAlone) {
  pulse.set_sink_volumes("@DEFAULT_SINK@", {41550, 30012});
  const DeviceLevel level = read_system_level();
  UserClient user;
  int wrong = 0;
  std::string first;
  for (int round = 0; round < USER_ROUNDS; ++round) {
    set_system_volume(60);
    const auto by_hand = balanced_at(USER_BALANCES[round % 2], 90 + round % 7);
    user.set_sink_volumes("vantiro_test_sink", by_hand);
    const bool restored = restore_level(level, Over::our_own_write);
    const auto volumes = pulse.sink_volumes();
    if ((restored || volumes != by_hand) && wrong++ == 0) {
      first = "round " + std::to_string(round) + ": " + (restored ? "restored, " : "") +
              ::testing::PrintToString(volumes);
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << USER_ROUNDS << " rounds; the first, " << first;
}

// The question that makes pipewire-pulse catch up before a read is the
// mute the sink's monitor already has: sets and restores leave it as found.
class MonitorMute : public ::testing::TestWithParam<bool> {
 protected:
  PrivatePulse pulse;
};

TEST_P(MonitorMute, StaysAsItWasThroughSetsAndARestore) {
  const std::string mute = GetParam() ? "1" : "0";
  const std::string expected = std::string("Mute: ") + (GetParam() ? "yes" : "no") + "\n";
  pulse.pactl({"set-source-mute", "vantiro_test_sink.monitor", mute});
  const DeviceLevel level = read_system_level();
  // After every call: a question that flipped the mute would flip it back
  // at the next one, so an even number of calls alone would hide it.
  for (const int pct : {95, 63, 41}) {
    set_system_volume(pct);
    EXPECT_EQ(pulse.pactl({"get-source-mute", "vantiro_test_sink.monitor"}), expected)
        << "after the set at " << pct << " %";
  }
  EXPECT_TRUE(restore_level(level, Over::our_own_write));
  EXPECT_EQ(pulse.pactl({"get-source-mute", "vantiro_test_sink.monitor"}), expected)
      << "after the restore";
}

INSTANTIATE_TEST_SUITE_P(Monitor, MonitorMute, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "Muted" : "Unmuted";
                         });

// A sink that takes a volume change only once audio flows (on PipeWire 1.4
// a virtual sink that has never played: the change is acknowledged, reads
// back as the level before, and lands when a stream plays). What the sink
// ends up with is the restore, whether the stop writes over anything or a
// late restore only over our own write: our set still waiting there is
// ours, not the user's level come back.
struct IdleSinkCase {
  const char* name;
  std::vector<int> sets;
  Over over;
  // Audio flows before the restore too: our last set has landed by then.
  bool played_before_restore;
};

void PrintTo(const IdleSinkCase& c, std::ostream* out) { *out << c.name; }

// Within one step (1/65536) on every channel: pipewire-pulse sends on no
// change equal to the level it shows, so where our set still waits, the
// restore's exact level cannot follow the one a step off that displaced it.
bool within_a_step(const std::vector<std::uint32_t>& seen,
                   const std::vector<std::uint32_t>& wanted) {
  if (seen.size() != wanted.size()) return false;
  for (std::size_t channel = 0; channel < seen.size(); ++channel) {
    if (std::max(seen[channel], wanted[channel]) - std::min(seen[channel], wanted[channel]) > 1) {
      return false;
    }
  }
  return true;
}

class IdleSink : public ::testing::TestWithParam<IdleSinkCase> {
 protected:
  PrivatePulse pulse;
};

TEST_P(IdleSink, EndsWithTheRestoredLevelOnceAudioFlows) {
  pulse.add_idle_sink("idle");
  pulse.set_default_sink("idle");
  const DeviceLevel level = read_system_level();
  for (const int pct : GetParam().sets) set_system_volume(pct);
  if (GetParam().played_before_restore) pulse.play_silence("idle");
  EXPECT_TRUE(restore_level(level, GetParam().over));
  pulse.play_silence("idle");
  std::vector<std::uint32_t> seen;
  EXPECT_TRUE(test::wait_until(
      [&] {
        seen = pulse.sink_volumes("idle");
        return within_a_step(seen, level.channels);
      },
      std::chrono::seconds(2)))
      << "the sink ended with " << ::testing::PrintToString(seen) << ", not "
      << ::testing::PrintToString(level.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Restores, IdleSink,
    ::testing::Values(IdleSinkCase{"OneSetThenTheStop", {40}, Over::anything, false},
                      IdleSinkCase{"OneSetThenALateRestore", {40}, Over::our_own_write, false},
                      IdleSinkCase{"AGlideThenALateRestore",
                                   {90, 75, 60, 52, 47, 40, 33},
                                   Over::our_own_write,
                                   false},
                      IdleSinkCase{"AGlideThatLandedThenALateRestore",
                                   {90, 75, 60, 52, 47, 40, 33},
                                   Over::our_own_write,
                                   true}),
    [](const ::testing::TestParamInfo<IdleSinkCase>& row) { return row.param.name; });

// A restarted server numbers its sinks afresh: the same name may come back
// with the same index, and what the user gives it is still the user's.
TEST_F(VolumeOnPrivateServer, ASinkOfARestartedServerIsNotTakenForTheOneWeWrote) {
  set_system_volume(40);
  const std::vector<std::uint32_t> ours = pulse.sink_volumes();
  pulse.restart();
  pulse.set_sink_volumes("@DEFAULT_SINK@", ours);
  EXPECT_FALSE(
      restore_level(DeviceLevel{"vantiro_test_sink", {50000, 50000}, 76}, Over::our_own_write));
  EXPECT_EQ(pulse.sink_volumes(), ours);
}

TEST_F(VolumeOnPrivateServer, ASetReportsTheLevelItFound) {
  pulse.pactl({"set-sink-volume", "@DEFAULT_SINK@", "41550", "30012"});
  EXPECT_EQ(set_system_volume(80), (DeviceLevel{"vantiro_test_sink", {41550, 30012}, 63}));
  EXPECT_EQ(set_system_volume(50).percent, 80);
}

TEST(VolumeLevels, EachSinkGetsItsOwnBackByNameWhateverTheDefault) {
  PrivatePulse pulse({"first", "second"});
  pulse.pactl({"set-sink-volume", "first", "41550", "30012"});
  pulse.pactl({"set-sink-volume", "second", "29491", "45001"});
  const DeviceLevel first = read_system_level();
  set_system_volume(20);
  pulse.set_default_sink("second");
  DeviceLevel second;
  ASSERT_TRUE(test::wait_until(
      [&] {
        second = set_system_volume(70);
        return second.device == "second";
      },
      std::chrono::seconds(8)))
      << "the new default was never set";
  EXPECT_EQ(second.channels, (std::vector<std::uint32_t>{29491, 45001}));

  EXPECT_TRUE(restore_level(first));
  EXPECT_TRUE(restore_level(second));
  EXPECT_EQ(pulse.sink_volumes("first"), (std::vector<std::uint32_t>{41550, 30012}));
  EXPECT_EQ(pulse.sink_volumes("second"), (std::vector<std::uint32_t>{29491, 45001}));
  EXPECT_FALSE(restore_level(DeviceLevel{"unplugged", {30000, 30000}, 46}))
      << "a sink that is gone has nothing to put back";
}

// The balance of a sink whose channels differ, followed along the glide that
// the worker makes as the user moves: the loudest channel at the level, every
// other channel the nearest step to the user's exact ratio, after any number
// of sets.
struct BalanceCase {
  const char* name;
  int channels;
  std::vector<std::uint32_t> balance;  // as the user set it, in volume units
  std::vector<std::uint32_t> changed;  // the user's new balance half-way
};

void PrintTo(const BalanceCase& c, std::ostream* out) { *out << c.name; }

class ChannelBalance : public ::testing::TestWithParam<BalanceCase> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    if (c.channels != 2) {
      pulse.add_sink("vantiro_balance_sink", c.channels);
      pulse.set_default_sink("vantiro_balance_sink");
    }
    pulse.set_sink_volumes("@DEFAULT_SINK@", c.balance);
  }

  // A glide of `sets` sets down from 100 % to 40 % and back up, one percent a
  // set, checked through pactl every 50 sets against `balance`.
  void glide(int sets, const std::vector<std::uint32_t>& balance) {
    for (int i = 1; i <= sets; ++i) {
      const int phase = i % 120;
      const int pct = 100 - (phase <= 60 ? phase : 120 - phase);
      set_system_volume(pct);
      if (i % 50 == 0) expect_balance(balance, pct, "set " + std::to_string(i));
    }
  }

  void expect_balance(const std::vector<std::uint32_t>& balance, int pct, const std::string& when) {
    const auto volumes = pulse.sink_volumes();
    ASSERT_EQ(volumes.size(), balance.size()) << GetParam().name << ", " << when;
    const double loudest = *std::max_element(balance.begin(), balance.end());
    const double level = raw_level(pct);
    for (std::size_t channel = 0; channel < balance.size(); ++channel) {
      const double exact = balance[channel] / loudest * level;
      EXPECT_LE(std::abs(volumes[channel] - exact), 0.5)
          << GetParam().name << ", " << when << " at " << pct << " %: channel " << channel << " is "
          << volumes[channel] << ", the user's balance gives " << exact;
    }
  }

  PrivatePulse pulse;
};

TEST_P(ChannelBalance, TwoThousandSetsAlongAGlideKeepTheUsersRatioExactly) {
  const auto& c = GetParam();
  glide(2000, c.balance);
  set_system_volume(40);
  expect_balance(c.balance, 40, "at the end");
  set_system_volume(100);
  EXPECT_EQ(pulse.sink_volumes(), c.balance) << c.name << ": back at 100 %";
}

TEST_P(ChannelBalance, ABalanceTheUserChangesMidwayIsKeptFromThenOn) {
  const auto& c = GetParam();
  glide(1000, c.balance);
  pulse.set_sink_volumes("@DEFAULT_SINK@", c.changed);
  glide(1000, c.changed);
  set_system_volume(100);
  EXPECT_EQ(pulse.sink_volumes(), c.changed) << c.name << ": back at 100 %";
}

// Between this process and the server, a relay that can misbehave on
// demand, while the user's pactl talks to the server directly:
// - delayed: everything the server sends reaches us DELAY late, in order. So
//   the change event for the user's new balance is still on its way when our
//   next set begins, as on a loaded machine, where the server sends it from a
//   deferred callback after answering the user;
// - cut: the next request on a connection already made (or the next request
//   to set a sink's volume) ends that connection instead of reaching the
//   server, as a server restarted mid-call does.
// While it exists, this process's libpulse clients connect through it,
// without shared memory (whose descriptors a byte copy cannot pass on).
class ServerRelay {
 public:
  // Longer than a pactl run takes from its change to its end, short enough
  // for a call's two round trips within its bound.
  static constexpr auto DELAY = std::chrono::milliseconds(300);

  explicit ServerRelay(const std::string& server) : _server(server.substr(5)) {
    _path = _server.substr(0, _server.rfind('/')) + "/late-replies";
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", _path.c_str());
    if (_listener < 0 ||
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 8) != 0 || ::pipe2(_wake, O_CLOEXEC) != 0) {
      throw std::runtime_error("couldn't make the delaying socket");
    }
    _thread = std::thread([this] { _forward(); });
    const std::string dir = _path.substr(0, _path.rfind('/'));
    const std::string config = dir + "/late-replies.conf";
    test::write_text(config, "autospawn = no\nenable-shm = no\n");
    const std::vector<std::pair<const char*, std::string>> env{{"PULSE_SERVER", "unix:" + _path},
                                                               {"PULSE_CLIENTCONFIG", config}};
    for (const auto& [name, value] : env) {
      _previous.emplace_back(name, test::get_env(name));
      test::put_env(name, value);
    }
  }
  // From now on; the connection is made before, at full speed.
  void delay() { _delayed = true; }
  void cut_at_next_request() { _cut = Cut::any_request; }
  // From now on the connections made so far get no more answers (the
  // server's half of them is dropped); later ones are served as before.
  void silence_connections_so_far() { _silence = true; }
  void cut_at_next_volume_write() { _cut = Cut::volume_write; }
  // Whether a cut asked for has been made.
  bool cut_made() const { return _cut == Cut::none; }

  ~ServerRelay() {
    for (const auto& [name, value] : _previous) test::put_env(name, value);
    [[maybe_unused]] const auto written = ::write(_wake[1], "x", 1);
    _thread.join();
    for (const int fd : {_listener, _wake[0], _wake[1]}) ::close(fd);
    ::unlink(_path.c_str());
  }

 private:
  struct Pair {
    int client;
    int server;
    std::deque<std::pair<Clock::time_point, std::string>> to_client;
    bool dead = false;
    bool silenced = false;
  };

  void _forward() {
    std::vector<Pair> pairs;
    for (;;) {
      if (_silence.exchange(false)) {
        for (auto& pair : pairs) pair.silenced = true;
      }
      std::vector<pollfd> polled{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
      int timeout = -1;
      for (const auto& pair : pairs) {
        polled.push_back({pair.client, POLLIN, 0});
        polled.push_back({pair.server, POLLIN, 0});
        if (!pair.to_client.empty()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                pair.to_client.front().first - Clock::now())
                                .count();
          const int wait = static_cast<int>(std::max<long long>(left, 0) + 1);
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
      if (polled[0].revents != 0) break;
      char buffer[65536];
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& pair = pairs[i];
        if ((polled[2 + 2 * i].revents & (POLLIN | POLLHUP)) != 0) {
          const ssize_t got = ::read(pair.client, buffer, sizeof buffer);
          pair.dead = got <= 0 || _cuts(buffer, got) ||
                      ::write(pair.server, buffer, static_cast<size_t>(got)) != got;
        }
        if ((polled[3 + 2 * i].revents & (POLLIN | POLLHUP)) != 0) {
          const ssize_t got = ::read(pair.server, buffer, sizeof buffer);
          if (got <= 0) pair.dead = true;
          if (got > 0 && !pair.silenced) {
            pair.to_client.emplace_back(Clock::now() + (_delayed ? DELAY : Clock::duration{}),
                                        std::string(buffer, static_cast<size_t>(got)));
          }
        }
        while (!pair.dead && !pair.to_client.empty() &&
               pair.to_client.front().first <= Clock::now()) {
          const std::string& bytes = pair.to_client.front().second;
          pair.dead = ::write(pair.client, bytes.data(), bytes.size()) !=
                      static_cast<ssize_t>(bytes.size());
          pair.to_client.pop_front();
        }
      }
      for (auto& pair : pairs) {
        if (pair.dead) _close(pair);
      }
      std::erase_if(pairs, [](const Pair& pair) { return pair.dead; });
      // Only now: the loop above went by the descriptors polled.
      if ((polled[1].revents & POLLIN) != 0) _accept(pairs);
    }
    for (auto& pair : pairs) _close(pair);
  }

  // Whether the request in `bytes`, the client's latest, is to be cut.
  // A request is a 20-byte frame header, then its command as a tagged
  // big-endian number ('L'); 36 sets a sink's volume. A call of ours sends
  // its write alone, once the read before it is answered.
  bool _cuts(const char* bytes, ssize_t size) {
    Cut wanted = _cut.load();
    if (wanted == Cut::volume_write) {
      constexpr unsigned char SET_SINK_VOLUME = 36;
      const auto* raw = reinterpret_cast<const unsigned char*>(bytes);
      if (size < 25 || raw[20] != 'L' || raw[21] != 0 || raw[22] != 0 || raw[23] != 0 ||
          raw[24] != SET_SINK_VOLUME) {
        return false;
      }
    }
    return wanted != Cut::none && _cut.compare_exchange_strong(wanted, Cut::none);
  }

  static void _close(const Pair& pair) {
    ::close(pair.client);
    ::close(pair.server);
  }

  void _accept(std::vector<Pair>& pairs) const {
    const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", _server.c_str());
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pairs.push_back({client, server, {}, false, false});
  }

  std::string _server;
  std::string _path;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  std::atomic<bool> _delayed{false};
  std::atomic<bool> _silence{false};
  enum class Cut { none, any_request, volume_write };
  std::atomic<Cut> _cut{Cut::none};
  std::thread _thread;
  std::vector<std::pair<const char*, std::optional<std::string>>> _previous;
};

// The user's change is answered to the user before its event reaches us; a
// set made at once must read it, not write the old balance from what it knew
// and then take the late event for its own write's.
TEST_P(ChannelBalance, ABalanceTheUserChangesIsKeptWhenItsEventComesLate) {
  const auto& c = GetParam();
  ServerRelay relay(pulse.server());
  set_system_volume(80);
  relay.delay();
  set_system_volume(81);
  pulse.set_sink_volumes("@DEFAULT_SINK@", c.changed);
  set_system_volume(82);
  set_system_volume(83);
  set_system_volume(100);
  EXPECT_EQ(pulse.sink_volumes(), c.changed) << c.name << ": back at 100 %";
}

// The kept connection goes in the middle of a call (the server restarted,
// say): the call is made again, once, on a fresh connection, and succeeds.
TEST(VolumeKeptConnection, ACallWhoseConnectionBreaksMidwayIsRepeatedOnAFreshOne) {
  PrivatePulse pulse;
  ServerRelay relay(pulse.server());
  set_system_volume(30);
  relay.cut_at_next_request();
  EXPECT_NO_THROW(set_system_volume(70));
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{70, 70}));
}

// A server that answers others but no longer our connection (a stuck
// client slot) does not keep us for good: the silent connection is replaced
// once it has been silent for 30 s, and not before (a stalled server's
// queue would fill with the replacements). Literal bounds, so that another
// span fails here.
TEST(VolumeKeptConnection, ALongSilentConnectionIsReplacedAfterHalfAMinute) {
  PrivatePulse pulse;
  ServerRelay relay(pulse.server());
  set_system_volume(30);
  relay.silence_connections_so_far();
  const auto silent_from = Clock::now();
  std::optional<Clock::duration> answered_after;
  while (!answered_after && Clock::now() - silent_from < std::chrono::seconds(40)) {
    try {
      set_system_volume(70);
      answered_after = Clock::now() - silent_from;
    } catch (const VolumeError& error) {
      ASSERT_NE(std::string(error.what()).find("did not answer"), std::string::npos)
          << error.what();
    }
  }
  ASSERT_TRUE(answered_after.has_value()) << "never replaced";
  EXPECT_GE(*answered_after, std::chrono::seconds(29)) << "replaced early";
  EXPECT_LE(*answered_after, std::chrono::seconds(33)) << "replaced late";
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{70, 70}));
}

// A set whose write is lost with its connection is made again on a fresh
// connection, and that one's read shows the write before, ours as well: the
// last of our writes is not the only one that may still be on the sink.
// Taken for the user's, this one would put a balance on the sink that 1 %
// has rounded: the quiet channel, 40 units at 100 %, is 0 there.
TEST(VolumeOurWrites, AReadThatStillShowsAnEarlierWriteOfOursIsTakenAsOurs) {
  PrivatePulse pulse;
  const std::vector<std::uint32_t> balance{65536, 40};
  pulse.set_sink_volumes("@DEFAULT_SINK@", balance);
  ServerRelay relay(pulse.server());
  set_system_volume(1);
  ASSERT_EQ(pulse.sink_volumes(), (std::vector<std::uint32_t>{raw_level(1), 0}));
  relay.cut_at_next_volume_write();
  EXPECT_NO_THROW(set_system_volume(2));
  ASSERT_TRUE(relay.cut_made()) << "no write of ours was lost";
  for (const int pct : {30, 70, 100}) set_system_volume(pct);
  EXPECT_EQ(pulse.sink_volumes(), balance);
}

INSTANTIATE_TEST_SUITE_P(Sinks, ChannelBalance,
                         ::testing::Values(BalanceCase{"stereo", 2, {65536, 32768}, {21845, 65536}},
                                           BalanceCase{"surround51",
                                                       6,
                                                       {32768, 65536, 65536, 32768, 32768, 65536},
                                                       {65536, 43690, 21845, 65536, 43690, 21845}}),
                         [](const ::testing::TestParamInfo<BalanceCase>& row) {
                           return row.param.name;
                         });

// PulseAudio resolves a new default at the very next call. pipewire-pulse
// keeps a view of the default per client, which for a long-lived client may
// lag or now and then stay behind; the module's renewed connection (5 s)
// bounds that, so the witness is our own read coming round within 8 s, a
// literal bound so that a longer renewal fails here. A module that cached
// the sink would never come round. While the session manager restarts, a
// call may also find no default at all for a moment; that is a failed tick,
// not yet the answer.
bool reads_soon(int percent) {
  return test::wait_until(
      [&] {
        try {
          return get_system_volume() == percent;
        } catch (const VolumeError&) {
          return false;
        }
      },
      std::chrono::seconds(8));
}

TEST(VolumeDefaultSink, ASwitchOfDefaultRedirectsTheNextCall) {
  PrivatePulse pulse({"first", "second"});
  set_system_volume(30);
  pulse.set_default_sink("second");
  ASSERT_TRUE(reads_soon(100)) << "the new default is read, not the old one";
  set_system_volume(70);
  EXPECT_EQ(pulse.sink_percents("first"), (std::vector<int>{30, 30}));
  EXPECT_EQ(pulse.sink_percents("second"), (std::vector<int>{70, 70}));

  pulse.set_default_sink("first");
  ASSERT_TRUE(reads_soon(30));
  EXPECT_EQ(read_system_level().device, "first");
}

// Without a read of the test's own in between: the set itself must find the
// new default (and the user's own level on it) before it writes.
TEST(VolumeDefaultSink, ASetRightAfterASwitchGoesToTheNewDefault) {
  PrivatePulse pulse({"first", "second"});
  if (pulse.kind() != test::SoundServer::pulseaudio) {
    GTEST_SKIP() << "pipewire-pulse shows a connection the new default a moment later";
  }
  for (int i = 0; i < 20; ++i) set_system_volume(30);
  pulse.pactl({"set-sink-volume", "second", "65536", "32768"});
  pulse.set_default_sink("second");
  set_system_volume(70);
  EXPECT_EQ(pulse.sink_percents("first"), (std::vector<int>{30, 30}));
  EXPECT_EQ(pulse.sink_volumes("second"),
            (std::vector<std::uint32_t>{raw_level(70), (raw_level(70) + 1) / 2}));
  pulse.set_default_sink("first");
  set_system_volume(45);
  EXPECT_EQ(pulse.sink_percents("first"), (std::vector<int>{45, 45}));
}

TEST(VolumeDefaultSink, ASwitchAfterTheSessionManagerRestartedIsFollowed) {
  PrivatePulse pulse({"first", "second"});
  if (pulse.kind() != test::SoundServer::pipewire) {
    GTEST_SKIP() << "PulseAudio has no session manager apart from itself";
  }
  set_system_volume(30);
  pulse.restart_session_manager();
  // WirePlumber 0.5 puts back the level it stored for the sink, which can
  // be the one before our 30 (it stores a moment after a change); 0.4 keeps
  // no sink levels, so there the sink still holds ours.
  const std::vector<int> first_after_restart = pulse.sink_percents("first");
  if (!pulse.session_manager_restores_sink_levels()) {
    EXPECT_EQ(first_after_restart, (std::vector<int>{30, 30}));
  }
  pulse.set_default_sink("second");
  ASSERT_TRUE(reads_soon(100));
  set_system_volume(70);
  EXPECT_EQ(pulse.sink_percents("first"), first_after_restart);
  EXPECT_EQ(pulse.sink_percents("second"), (std::vector<int>{70, 70}));
}

TEST(VolumeDefaultSink, ANewSinkMadeDefaultIsUsed) {
  PrivatePulse pulse;
  set_system_volume(20);
  pulse.add_sink("headphones", 2);
  pulse.set_default_sink("headphones");
  ASSERT_TRUE(reads_soon(100)) << "a new null sink starts at 100 %";
  set_system_volume(45);
  EXPECT_EQ(pulse.sink_percents("headphones"), (std::vector<int>{45, 45}));
  EXPECT_EQ(pulse.sink_percents("vantiro_test_sink"), (std::vector<int>{20, 20}));
}

TEST(VolumeWithoutServer, EveryOperationThrowsThatTheServerIsUnreachable) {
  NoPulseServer nothing;
  EXPECT_TRUE(throws_volume_error(call_get, "reach the sound server"));
  EXPECT_TRUE(throws_volume_error(call_set, "reach the sound server"));
  EXPECT_TRUE(throws_volume_error(call_read_level, "reach the sound server"));
}

TEST(VolumeWithoutSink, EveryOperationThrowsThatThereIsNoDefaultDevice) {
  PrivatePulse pulse(std::vector<std::string>{});
  if (pulse.kind() == test::SoundServer::pipewire) {
    GTEST_SKIP() << "pipewire-pulse makes an auto_null sink when there is none, so a PipeWire "
                    "desktop always has a default output device";
  }
  EXPECT_TRUE(throws_volume_error(call_get, "no default output device"));
  EXPECT_TRUE(throws_volume_error(call_set, "no default output device"));
  EXPECT_TRUE(throws_volume_error(call_read_level, "no default output device"));

  pulse.add_sink("late", 2);
  pulse.set_default_sink("late");
  set_system_volume(33);
  EXPECT_EQ(pulse.sink_percents("late"), (std::vector<int>{33, 33}));
}

// A hang guard, not a speed check: the call's 1 s bound plus a margin, as a
// literal, so that a longer bound (2 s) fails here.
constexpr auto WELL_WITHIN_BOUND = std::chrono::milliseconds(1800);

TEST_F(VolumeOnPrivateServer, StoppedServerMakesCallsThrowInTimeThenRecovers) {
  EXPECT_EQ(get_system_volume(), 100);  // the connection is now kept
  pulse.pause();

  for (auto* call : {call_set, call_get, call_read_level}) {
    const auto start = Clock::now();
    EXPECT_TRUE(throws_volume_error(call, "did not answer"));
    EXPECT_LT(Clock::now() - start, WELL_WITHIN_BOUND);
  }

  pulse.resume();
  set_system_volume(55);
  EXPECT_EQ(get_system_volume(), 55);
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{55, 55}));
}

TEST_F(VolumeOnPrivateServer, CallsWaitingOnAStuckCallStillKeepTheirBound) {
  EXPECT_EQ(get_system_volume(), 100);
  pulse.pause();
  std::atomic<int> thrown{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&thrown] {
      try {
        set_system_volume(10);
      } catch (const VolumeError&) {
        ++thrown;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(thrown.load(), 3);
  EXPECT_LT(Clock::now() - start, WELL_WITHIN_BOUND);
  pulse.resume();
  // A write already sent when its call gave up may still be carried out once
  // the server runs again; it comes before anything asked afterwards.
  set_system_volume(55);
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{55, 55}));
}

// The user's own command waits out a stall beside a restore of ours whose
// connection, new when the stall began, waits to be accepted just ahead of
// it. Once the server runs again it takes both, and serves them step by step
// side by side: a restore that read the sink at once would find our own
// write still there, and its set would land after the user's. The
// background retries of a Quit's restore stand in for the keeper.
TEST_F(VolumeOnPrivateServer, ARestoreWaitingBesideTheUsersCommandInAStallLeavesTheUsersLevel) {
  const DeviceLevel start = read_system_level();
  set_system_volume(30);
  // The next call renews the connection: its new one is what the stall holds.
  std::this_thread::sleep_for(CONNECTION_RENEWAL + std::chrono::milliseconds(100));
  pulse.pause();
  EXPECT_THROW(restore_level(start, Over::our_own_write), VolumeError);
  const std::string socket = pulse.server().substr(std::string("unix:").size());
  test::Subprocess user({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "150%"});
  ASSERT_TRUE(test::wait_until([&] { return test::waiting_connections(socket).size() >= 2; }))
      << "the user's command is not waiting beside ours";
  std::atomic<bool> answered{false};
  std::thread retries([&] {
    const auto give_up_at = Clock::now() + std::chrono::seconds(20);
    while (!answered && Clock::now() < give_up_at) {
      try {
        static_cast<void>(restore_level(start, Over::our_own_write));
        answered = true;
      } catch (const VolumeError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pulse.resume();
  const auto status = user.wait_exit();
  retries.join();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the user's command failed";
  ASSERT_TRUE(answered) << "the restore was never answered";
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{150, 150}))
      << "the restore wrote over the user's level";
}

// The indices of the server's clients that are this module's connection.
std::vector<int> our_clients(const PrivatePulse& pulse) {
  std::vector<int> ours;
  const std::string listing = pulse.pactl({"list", "clients"});
  for (std::size_t at = listing.find("Client #"); at != std::string::npos;) {
    const std::size_t next = listing.find("Client #", at + 1);
    const std::string client = listing.substr(at, next - at);
    if (client.find("application.name = \"Vantiro\"") != std::string::npos) {
      ours.push_back(std::stoi(client.substr(8)));
    }
    at = next;
  }
  return ours;
}

TEST_F(VolumeOnPrivateServer, TheKeptConnectionIsRenewedWithoutLeavingTheOldOneOpen) {
  EXPECT_EQ(get_system_volume(), 100);
  const std::vector<int> first = our_clients(pulse);
  ASSERT_EQ(first.size(), 1U);
  // The renewal is due after 5 s; a literal bound, so that a later renewal
  // fails here.
  const auto renewed_by = Clock::now() + std::chrono::seconds(7);
  while (Clock::now() < renewed_by) {
    set_system_volume(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::vector<int> later = our_clients(pulse);
  ASSERT_EQ(later.size(), 1U) << "the old connection was left open";
  EXPECT_NE(later.front(), first.front()) << "the connection was kept past its renewal";
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{60, 60}));
}

TEST_F(VolumeOnPrivateServer, RestartedServerIsUsedByTheNextCall) {
  set_system_volume(40);
  pulse.restart();
  EXPECT_EQ(get_system_volume(), 100) << "a fresh server starts at 100 %";
  set_system_volume(60);
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{60, 60}));
}

TEST_F(VolumeOnPrivateServer, KilledServerThrowsUntilItIsBack) {
  set_system_volume(40);
  pulse.kill();
  EXPECT_TRUE(throws_volume_error(call_get, "reach the sound server"));
  EXPECT_TRUE(throws_volume_error(call_set, "reach the sound server"));
  EXPECT_TRUE(throws_volume_error(call_read_level, "reach the sound server"));
  pulse.restart();
  set_system_volume(65);
  EXPECT_EQ(pulse.sink_percents(), (std::vector<int>{65, 65}));
}

// Wrong readings or errors other than a timeout would be the two threads
// sharing the connection badly. A call that ran out of its bound is the
// bound at work on a loaded machine (one was seen in a sanitizer run on two
// busy cores), so a few are allowed; a starved or stuck thread would time
// out again and again.
TEST_F(VolumeOnPrivateServer, TwoThreadsCallingAtOnceBothSucceed) {
  constexpr int CALLS = 300;
  std::mutex lock;
  int timeouts = 0;
  std::vector<std::string> faults;
  auto hammer = [&](int pct) {
    for (int i = 0; i < CALLS; ++i) {
      try {
        set_system_volume(pct);
        const int read = get_system_volume();
        if (read != 20 && read != 80) {
          const std::lock_guard<std::mutex> hold(lock);
          faults.push_back("read " + std::to_string(read));
        }
        const int level = read_system_level().percent;
        if (level != 20 && level != 80) {
          const std::lock_guard<std::mutex> hold(lock);
          faults.push_back("level " + std::to_string(level));
        }
      } catch (const VolumeError& error) {
        const std::lock_guard<std::mutex> hold(lock);
        if (std::string(error.what()).find("did not answer") != std::string::npos) {
          ++timeouts;
        } else {
          faults.emplace_back(error.what());
        }
      }
    }
  };
  std::thread low(hammer, 20);
  std::thread high(hammer, 80);
  low.join();
  high.join();
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " faults, the first: " << (faults.empty() ? "" : faults.front());
  EXPECT_LE(timeouts, CALLS / 30) << "of " << 2 * CALLS << " rounds";
  const int last = pulse.sink_percents()[0];
  EXPECT_TRUE(last == 20 || last == 80) << last;
}

TEST_F(VolumeOnPrivateServer, TheFirstCallOnAFreshThreadWorks) {
  int read = -1;
  std::thread([&read] {
    set_system_volume(12);
    read = get_system_volume();
  }).join();
  EXPECT_EQ(read, 12);
}

}  // namespace
}  // namespace vantiro::volume
