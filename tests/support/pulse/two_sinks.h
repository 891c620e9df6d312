#pragma once

// The private sound server's two test sinks, each started at its own
// unbalanced raw level, and whether both have it back.

#include "pulse/private_pulse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantiro::test {

using Volumes = std::vector<std::uint32_t>;

inline constexpr const char* FIRST = "vantiro_test_sink";
inline constexpr const char* SECOND = "vantiro_second";
// 63.4 % / 45.8 % and 45.0 % / 68.7 %: a whole percent or a recomputed
// balance would not give them back.
inline const Volumes FIRST_START{41550, 30012};
inline const Volumes SECOND_START{29491, 45001};

// Sets both sinks (the server made with both) to their start levels.
inline void set_start_levels(const PrivatePulse& pulse) {
  pulse.set_sink_volumes(FIRST, FIRST_START);
  pulse.set_sink_volumes(SECOND, SECOND_START);
}

// Adds the second sink and sets both to their start levels.
inline void start_two_sinks(PrivatePulse& pulse) {
  pulse.add_sink(SECOND);
  set_start_levels(pulse);
}

inline bool both_back(const PrivatePulse& pulse) {
  return pulse.sink_volumes(FIRST) == FIRST_START && pulse.sink_volumes(SECOND) == SECOND_START;
}

// Both sinks' raw levels, for a failure's message.
inline std::string both(const PrivatePulse& pulse) {
  return ::testing::PrintToString(pulse.sink_volumes(FIRST)) + " and " +
         ::testing::PrintToString(pulse.sink_volumes(SECOND));
}

}  // namespace vantiro::test
