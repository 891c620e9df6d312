#include "distance/distance.h"

#include <gtest/gtest.h>

namespace vantiro::distance {
namespace {

TEST(VolumeForDistance, Placeholder) { EXPECT_DOUBLE_EQ(volume_for_distance(70), 0.7); }

}  // namespace
}  // namespace vantiro::distance
