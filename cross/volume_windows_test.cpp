// Checks the volume module's Windows build: the conversion table every
// platform shares, the argument handling, and the Core Audio operations on
// whatever default output device the machine has (under wine, wine's own).
//
// Usage: volume_windows_test [--require-device] [--set-refused]
// Without a default output device the operations must all throw VolumeError;
// with --require-device that case fails instead. --set-refused is for a device
// that refuses level changes, as wine's endpoint volume does (E_NOTIMPL):
// then a set must throw VolumeError naming the refused call, and reads must go
// on working after it. Prints one line per failure and ends with
// "N passed, N failed".

#include <objbase.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "cross/check.h"
#include "platform/executable_dir.h"
#include "tests/volume/conversion_cases.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace {

using vantiro::cross::check;
using vantiro::cross::report;
using namespace vantiro::volume;

// Runs `call` and tells whether it threw VolumeError (and nothing else).
bool throws_volume_error(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const VolumeError& error) {
    if (message != nullptr) *message = error.what();
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

void check_conversions() {
  for (const auto& c : cases::SCALAR_TO_PERCENT) {
    check(scalar_to_percent(c.scalar) == c.percent,
          "scalar " + std::to_string(static_cast<double>(c.scalar)) + " reads as " +
              std::to_string(c.percent) + " (" + c.why + ")");
  }
  for (int pct = 0; pct <= 100; ++pct) {
    check(scalar_to_percent(percent_to_scalar(pct)) == pct,
          "percent " + std::to_string(pct) + " round-trips");
  }
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string message;
    check(throws_volume_error([bad] { set_system_volume(bad); }, &message) &&
              message.find("finite") != std::string::npos,
          "pct " + std::to_string(bad) + " is rejected before COM");
  }
}

void check_operations_with_device() {
  const int original = get_system_volume();
  for (int pct = 0; pct <= 100; ++pct) {
    set_system_volume(pct);
    check(get_system_volume() == pct, "percent " + std::to_string(pct) + " reads back");
  }
  for (const auto& c : cases::ARGUMENT_TO_PERCENT) {
    set_system_volume(c.pct);
    check(get_system_volume() == c.percent, "pct " + std::to_string(c.pct) + " writes " +
                                                std::to_string(c.percent) + " (" + c.why + ")");
  }
  check(!throws_volume_error([] { static_cast<void>(read_system_level()); }),
        "read_system_level answers");

  // A fresh thread needs no preparation; one already in the multithreaded
  // apartment keeps it and works too.
  bool fresh_thread_ok = false;
  std::thread([&fresh_thread_ok] {
    set_system_volume(21);
    fresh_thread_ok = get_system_volume() == 21;
  }).join();
  check(fresh_thread_ok, "a fresh thread sets and reads");

  bool mta_thread_ok = false;
  std::thread([&mta_thread_ok] {
    static_cast<void>(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    set_system_volume(34);
    static_cast<void>(read_system_level());
    mta_thread_ok = get_system_volume() == 34;
  }).join();
  check(mta_thread_ok, "a thread already in the multithreaded apartment sets and reads");

  // A restore by endpoint id gives back the master scalar's exact bits.
  set_system_volume(63);
  const DeviceLevel level = read_system_level();
  check(!level.device.empty() && level.channels.size() == 1 && level.percent == 63,
        "the level names its device and holds the scalar");
  check(set_system_volume(40) == level, "a set reports the level it found");
  check(restore_level(level), "a restore finds its device by id");
  check(read_system_level() == level, "the restored level reads back to the bit");

  set_system_volume(original);
  check(get_system_volume() == original, "the original level is back");
}

void check_operations_with_refused_set() {
  const int level = get_system_volume();
  check(level >= 0 && level <= 100, "the level reads within 0..100");
  std::string message;
  check(throws_volume_error([] { set_system_volume(40); }, &message) &&
            message.find("Couldn't set the master volume") != std::string::npos,
        "a refused set throws VolumeError naming the call: " + message);
  check(get_system_volume() == level, "reads go on working after a refused set");
  check(!throws_volume_error([] { static_cast<void>(read_system_level()); }),
        "read_system_level answers");
  int thread_level = -1;
  std::thread([&thread_level] { thread_level = get_system_volume(); }).join();
  check(thread_level == level, "a fresh thread reads the level");
}

}  // namespace

int main(int argc, char** argv) {
  bool require_device = false;
  bool set_refused = false;
  for (int i = 1; i < argc; ++i) {
    require_device = require_device || std::strcmp(argv[i], "--require-device") == 0;
    set_refused = set_refused || std::strcmp(argv[i], "--set-refused") == 0;
  }

  check_conversions();
  check(!vantiro::platform::executable_dir().empty(), "executable_dir is known");

  std::string message;
  if (!throws_volume_error([] { static_cast<void>(get_system_volume()); }, &message)) {
    try {
      if (set_refused) {
        check_operations_with_refused_set();
      } else {
        check_operations_with_device();
      }
    } catch (const std::exception& error) {
      check(false, std::string("an operation threw: ") + error.what());
    }
  } else if (require_device) {
    check(false, "a default output device was required: " + message);
  } else {
    std::printf("No default output device (%s): checking that every operation throws\n",
                message.c_str());
    check(throws_volume_error([] { set_system_volume(50); }), "set throws without a device");
    check(throws_volume_error([] { static_cast<void>(read_system_level()); }),
          "read_system_level throws without a device");
  }

  return report();
}
