#pragma once

#include <cfenv>
#include <cmath>

namespace vantiro::common {

// Every rounding to a whole number in Vantiro goes to the nearest integer with
// exact halves to the even neighbour (62.5 -> 62, 63.5 -> 64). std::nearbyint
// does that under the default floating-point rounding mode, which nothing in
// this program changes.
inline int round_half_even(double value) { return static_cast<int>(std::nearbyint(value)); }

}  // namespace vantiro::common
