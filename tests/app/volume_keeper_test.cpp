// The keeper of the user's levels against devices that a test holds in a
// table: each device's level and whether our own write left it there, a
// sound server that stalls on demand, and a clock the test moves, so that a
// retry window of a minute is checked without a minute's wait.

#include "app/volume_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/wait_until.h"

namespace vantiro::app {
namespace {

using std::chrono::seconds;
using Volumes = std::vector<std::uint32_t>;

const volume::DeviceLevel USERS{"speakers", {41550, 30012}, 63};
const volume::DeviceLevel USERS_LATER{"speakers", {20000, 20000}, 31};
const Volumes APPS{50000, 36117};
const Volumes SET_BY_HAND{98304, 98304};

class Devices {
 public:
  struct Held {
    Volumes channels;
    bool ours = false;
  };

  void app_sets(const std::string& device, const Volumes& channels) {
    std::lock_guard guard(_lock);
    _held[device] = {channels, true};
  }
  void user_sets(const std::string& device, const Volumes& channels) {
    std::lock_guard guard(_lock);
    _held[device] = {channels, false};
  }
  Volumes holds(const std::string& device) {
    std::lock_guard guard(_lock);
    return _held[device].channels;
  }
  std::atomic<bool> stalled{false};

  // What volume::restore_level does, on this table.
  bool restore(const volume::DeviceLevel& level, volume::Over over) {
    if (stalled) throw volume::VolumeError("The sound server did not answer within 1000 ms");
    std::lock_guard guard(_lock);
    auto& held = _held[level.device];
    if (over == volume::Over::our_own_write && !held.ours) return false;
    held = {level.channels, true};
    return true;
  }

 private:
  std::mutex _lock;
  std::map<std::string, Held> _held;
};

class VolumeKeeperTest : public ::testing::Test {
 protected:
  VolumeKeeperTest() { devices.app_sets(USERS.device, APPS); }

  // A stop while the server stalls: the level stays pending.
  void stop_during_a_stall(const volume::DeviceLevel& level = USERS) {
    devices.stalled = true;
    ASSERT_FALSE(keeper->put_back({level}));
    ASSERT_TRUE(keeper->pending());
  }

  Devices devices;
  std::atomic<std::int64_t> moved_ms{0};
  std::shared_ptr<VolumeKeeper> keeper = VolumeKeeper::make(
      [this](const volume::DeviceLevel& level, volume::Over over) {
        return devices.restore(level, over);
      },
      [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(moved_ms); });
};

// A server that answers again within the stated minute gets the level; one
// that stays away past it costs nothing more, the level still pending.
struct RetryCase {
  const char* name;
  seconds stalled_for;
  bool restored;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class RetryWindow : public VolumeKeeperTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryWindow, LastsTheStatedTimeFromTheStop) {
  const auto& c = GetParam();
  stop_during_a_stall();
  // Well inside one retry interval: the retries see the clock jump once.
  moved_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.stalled_for).count();
  std::this_thread::sleep_for(RESTORE_RETRY_INTERVAL * 2);
  devices.stalled = false;
  if (c.restored) {
    EXPECT_TRUE(test::wait_until([&] { return !keeper->pending(); }, seconds(3))) << c.name;
    EXPECT_EQ(devices.holds(USERS.device), USERS.channels) << c.name;
  } else {
    std::this_thread::sleep_for(RESTORE_RETRY_INTERVAL * 4);
    EXPECT_TRUE(keeper->pending()) << c.name;
    EXPECT_EQ(devices.holds(USERS.device), APPS) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, RetryWindow,
    ::testing::Values(RetryCase{"BackAfterFiftyNineSeconds", seconds(59), true},
                      RetryCase{"BackAfterSixtyOneSeconds", seconds(61), false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(VolumeKeeperTest, ALevelTheUserSetsWhileARestoreIsPendingStaysThroughTheRetry) {
  stop_during_a_stall();
  devices.user_sets(USERS.device, SET_BY_HAND);
  devices.stalled = false;
  ASSERT_TRUE(test::wait_until([&] { return !keeper->pending(); }, seconds(3)));
  EXPECT_EQ(devices.holds(USERS.device), SET_BY_HAND);
}

TEST_F(VolumeKeeperTest, ALevelTheUserSetsWhileARestoreIsPendingStaysThroughTheNextStart) {
  stop_during_a_stall();
  devices.user_sets(USERS.device, SET_BY_HAND);
  devices.stalled = false;
  // The start's own try of what is pending, then its originals: none left,
  // so the start reads the user's level itself.
  EXPECT_TRUE(keeper->take_pending().empty());
  EXPECT_EQ(devices.holds(USERS.device), SET_BY_HAND);
}

TEST_F(VolumeKeeperTest, TwoStopsInARowDuringAStallPutBackTheLaterStopsLevel) {
  stop_during_a_stall(USERS);
  stop_during_a_stall(USERS_LATER);
  devices.stalled = false;
  ASSERT_TRUE(test::wait_until([&] { return !keeper->pending(); }, seconds(3)));
  EXPECT_EQ(devices.holds(USERS.device), USERS_LATER.channels);
}

TEST_F(VolumeKeeperTest, ALateRestoreLeavesTheUsersLevelAloneAndAStopsRestoreDoesNot) {
  devices.user_sets(USERS.device, SET_BY_HAND);
  EXPECT_TRUE(keeper->put_back({USERS}, volume::Over::our_own_write));
  EXPECT_EQ(devices.holds(USERS.device), SET_BY_HAND) << "after the stop returned";
  EXPECT_TRUE(keeper->put_back({USERS}));
  EXPECT_EQ(devices.holds(USERS.device), USERS.channels) << "at the stop itself";
}

}  // namespace
}  // namespace vantiro::app
