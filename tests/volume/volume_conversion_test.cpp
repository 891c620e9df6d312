#include <gtest/gtest.h>

#include <cmath>

#include "tests/volume/conversion_cases.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {
namespace cases {
// Each case by its reason, so that the test's name stays the same from one
// build to the next (the default printout holds the reason's address).
void PrintTo(const ScalarToPercent& c, std::ostream* out) { *out << c.why; }
}  // namespace cases

namespace {

class ScalarToPercent : public ::testing::TestWithParam<cases::ScalarToPercent> {};

TEST_P(ScalarToPercent, RoundsTheExactProductHalvesToEven) {
  const auto& c = GetParam();
  EXPECT_EQ(scalar_to_percent(c.scalar), c.percent)
      << "scalar " << static_cast<double>(c.scalar) << ": " << c.why;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScalarToPercent, ::testing::ValuesIn(cases::SCALAR_TO_PERCENT));

TEST(PercentToScalar, IsTheNearestFloatAndRoundTripsEveryWholePercent) {
  for (int pct = 0; pct <= 100; ++pct) {
    const float scalar = percent_to_scalar(pct);
    EXPECT_EQ(scalar, static_cast<float>(pct / 100.0)) << "percent " << pct;
    EXPECT_EQ(scalar_to_percent(scalar), pct) << "percent " << pct;
  }
  EXPECT_EQ(percent_to_scalar(0), 0.0F);
  EXPECT_EQ(percent_to_scalar(100), 1.0F);
}

}  // namespace
}  // namespace vantiro::volume
