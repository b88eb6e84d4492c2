#include "odometry/imu_anomaly_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace odometry {
namespace {

// Readings are x-axis values added at times 0, 1, 2, ...; after each add the test drains the
// filter and records the times that came out. This catches a filter that lets an isolated spike
// through, loses the readings of a real jump, or releases readings out of order.
TEST(ImuAnomalyFilter, HoldsBackIsolatedSpikesAndPassesRealJumps) {
  struct Case {
    const char* name;
    uint64_t bufferSize;
    double level;
    std::vector<double> values;
    std::vector<std::vector<double>> releasedAfterEachAdd;
  };
  const Case cases[] = {
      {"first reading is accepted whatever its value", 2, 0.5, {7.0, 7.2}, {{0}, {1}}},
      {"single spike disappears", 2, 0.5, {0, 0, 1, 0, 0}, {{0}, {1}, {}, {3}, {4}}},
      {"two spikes in a row disappear", 2, 0.5, {0, 1, 1, 0}, {{0}, {}, {}, {3}}},
      {"three in a row are a real jump, released in order",
       2,
       0.5,
       {0, 1, 1, 1, 1},
       {{0}, {}, {}, {1, 2, 3}, {4}}},
      {"the reference stays while readings are suspect",
       2,
       0.5,
       {0, 1, 1.4, 0.3},
       {{0}, {}, {}, {3}}},
      {"a distance equal to the level is normal", 2, 0.5, {0, 0.5, 1.0}, {{0}, {1}, {2}}},
      {"buffer size 0 passes every reading", 0, 0.5, {0, 1, 0, 1}, {{0}, {1}, {2}, {3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = buildImuAnomalyFilter(c.bufferSize, c.level);
    ASSERT_EQ(c.values.size(), c.releasedAfterEachAdd.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      const Eigen::Vector3d value(c.values[i], 0, 0);
      filter->add(value, static_cast<double>(i));
      std::vector<double> released;
      double time = -1;
      Eigen::Vector3d out;
      while (filter->poll(time, out)) {
        released.push_back(time);
        EXPECT_EQ(out.x(), c.values[static_cast<size_t>(time)]) << "value of reading " << time;
      }
      EXPECT_EQ(released, c.releasedAfterEachAdd[i]) << "after add " << i;
    }
  }
}

TEST(ImuAnomalyFilter, PollLeavesArgumentsAloneWhenNothingIsReady) {
  const auto filter = buildImuAnomalyFilter(2, 0.5);
  double time = 42;
  Eigen::Vector3d value(1, 2, 3);
  EXPECT_FALSE(filter->poll(time, value));
  EXPECT_EQ(time, 42);
  EXPECT_EQ(value, Eigen::Vector3d(1, 2, 3));
}

}  // namespace
}  // namespace odometry
