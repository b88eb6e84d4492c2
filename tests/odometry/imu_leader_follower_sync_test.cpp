#include "odometry/imu_leader_follower_sync.hpp"

#include "codegen/odometry_input_parameters.hpp"
#include "odometry/sample_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace odometry {
namespace {

OdometryInputParameters withLag(unsigned lag) {
  OdometryInputParameters parameters;
  parameters.sampleSyncLag = lag;
  return parameters;
}

// Accelerometer readings carry their time as the value's x, so a pair shows which reading it got.
void addAcc(ImuLeaderFollowerSync& sync, double time) {
  sync.addFollower(Eigen::Vector3d(time, 0, 0), time);
}

// The nearest accelerometer reading is chosen without interpolation, ties going to the older one,
// and the older reading of a bracket stays for the next gyroscope reading. Times are binary
// fractions so that ties are exact.
TEST(ImuLeaderFollowerSync, PairsEachGyroscopeReadingWithTheNearestAccelerometerReading) {
  struct Case {
    const char* name;
    std::vector<double> accTimes;
    std::vector<double> gyroTimes;
    std::vector<double> expectedAccTimes;
  };
  const Case cases[] = {
      {"nearer older, tie, nearer newer", {0.0, 1.0}, {0.25, 0.5, 0.75}, {0.0, 0.0, 1.0}},
      {"readings older than the bracket are passed",
       {0.0, 0.125, 0.25, 0.5},
       {0.375, 0.4375},
       {0.25, 0.5}},
      {"gyroscope at an accelerometer time", {0.0, 0.5, 1.0}, {0.5, 1.0}, {0.5, 1.0}},
      {"gyroscope before every accelerometer reading", {0.5, 1.0}, {0.25}, {0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OdometryInputParameters parameters = withLag(1);
    const auto sync = buildImuLeaderFollowerSync(parameters);
    for (double t : c.accTimes) {
      addAcc(*sync, t);
    }
    std::vector<double> accTimes;
    for (double t : c.gyroTimes) {
      sync->addLeader(Eigen::Vector3d(t, 0, 0), t);
      ImuSample sample;
      while (sync->pollSynced(sample)) {
        EXPECT_EQ(sample.time, t);
        EXPECT_EQ(sample.gyro.x(), t);
        EXPECT_EQ(sample.acc.x(), sample.accTime) << "the reading belongs to its time";
        accTimes.push_back(sample.accTime);
      }
    }
    EXPECT_EQ(accTimes, c.expectedAccTimes);
  }
}

// Pairing too early would hand out gyroscope readings that an out-of-order later one should have
// preceded; pairing without the accelerometer stream would pick a stale reading.
TEST(ImuLeaderFollowerSync, WaitsForTheLagAndForTheAccelerometerStream) {
  const OdometryInputParameters parameters = withLag(15);
  const auto sync = buildImuLeaderFollowerSync(parameters);
  addAcc(*sync, 0.0);
  addAcc(*sync, 0.005);
  ImuSample sample;
  for (int i = 0; i < 14; ++i) {
    sync->addLeader(Eigen::Vector3d::Zero(), 0.01 * i);
    EXPECT_FALSE(sync->pollSynced(sample)) << "gyroscope reading " << i;
  }
  sync->addLeader(Eigen::Vector3d::Zero(), 0.14);
  ASSERT_TRUE(sync->pollSynced(sample)) << "15 queued and the accelerometer reached 0.0";
  EXPECT_EQ(sample.time, 0.0);
  // 0.01 is beyond the newest accelerometer time 0.005: the stream has not reached it.
  sync->addLeader(Eigen::Vector3d::Zero(), 0.15);
  EXPECT_FALSE(sync->pollSynced(sample));
  addAcc(*sync, 0.02);
  ASSERT_TRUE(sync->pollSynced(sample));
  EXPECT_EQ(sample.time, 0.01);
  EXPECT_EQ(sample.accTime, 0.005);
}

// At the end of the input the readings held for the lag are paired with what there is: each with
// its nearest accelerometer reading, also when every one is older.
TEST(ImuLeaderFollowerSync, PairsTheRemainingReadingsAtTheEnd) {
  const OdometryInputParameters parameters = withLag(15);
  const auto sync = buildImuLeaderFollowerSync(parameters);
  ImuSample sample;
  EXPECT_FALSE(sync->pollRemaining(sample)) << "nothing queued";
  sync->addLeader(Eigen::Vector3d::Zero(), 0.5);
  EXPECT_FALSE(sync->pollRemaining(sample)) << "no accelerometer reading";
  for (double t : {0.0, 0.25, 0.375}) addAcc(*sync, t);
  for (double t : {0.125, 0.25}) sync->addLeader(Eigen::Vector3d::Zero(), t);
  std::vector<double> times;
  std::vector<double> accTimes;
  while (sync->pollRemaining(sample)) {
    times.push_back(sample.time);
    accTimes.push_back(sample.accTime);
  }
  EXPECT_EQ(times, (std::vector<double>{0.125, 0.25, 0.5}));
  EXPECT_EQ(accTimes, (std::vector<double>{0.0, 0.25, 0.375}));
}

TEST(ImuLeaderFollowerSync, WarnsOnEveryAddOnceAStalledStreamPassesTheLongQueueLength) {
  const OdometryInputParameters parameters = withLag(15);
  const auto sync = buildImuLeaderFollowerSync(parameters);
  for (int i = 0; i < 530; ++i) {
    sync->addLeader(Eigen::Vector3d::Zero(), 0.01 * i);
  }
  testing::internal::CaptureStderr();
  sync->addLeader(Eigen::Vector3d::Zero(), 5.30);
  sync->addLeader(Eigen::Vector3d::Zero(), 5.31);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Long sample sync leader queue 531\n"
            "Quillmere WARN: Long sample sync leader queue 532\n");

  for (int i = 0; i < 530; ++i) {
    addAcc(*sync, 0.01 * i);
  }
  testing::internal::CaptureStderr();
  addAcc(*sync, 5.30);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Long sample sync follower queue 531\n");
}

}  // namespace
}  // namespace odometry
